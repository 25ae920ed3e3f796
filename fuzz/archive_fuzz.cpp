// archive_fuzz.cpp: feeds arbitrary bytes as a whole archive to the member walk
// with command x, extracting into a scratch directory that is emptied each run.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ku.h"

namespace {

struct FatalExit {};

[[noreturn]] void throw_exit(int) { throw FatalExit{}; }

void empty_directory() {
    DIR* d = opendir(".");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlink(e->d_name);
    }
    closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char dir[] = "/tmp/ku-archive-fuzz.XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) abort();
    // A prompt for a new name reads end of input: "Not extracted".
    if (!freopen("/dev/null", "r", stdin)) abort();
    // A member may claim up to 4 GiB of output: extracted files stop at 1 MiB,
    // where the write fails ("Unable to write") instead of filling the disk.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    make_crctable();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    error_exit = throw_exit;
    arcfile = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!arcfile) return 0;
    try {
        while (read_header()) extract(1);
    } catch (const FatalExit&) {
    }
    if (outfile && outfile != stdout) fclose(outfile);
    outfile = nullptr;
    fclose(arcfile);
    arcfile = nullptr;
    empty_directory();
    return 0;
}
