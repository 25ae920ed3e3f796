// archive_fuzz.cpp: feeds arbitrary bytes as a whole archive to the member walk
// with command x, extracting into a scratch directory that is emptied each run.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

char scratch[] = "/tmp/ku-archive-fuzz.XXXXXX";

void remove_scratch() {
    empty_directory();
    if (chdir("/") == 0) rmdir(scratch);
}

}  // namespace

// The scratch directory becomes the working directory, so crash reports are
// pointed at the directory the fuzzer was started in unless a prefix is given.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static char start[4096];
    if (!getcwd(start, sizeof start - 1)) abort();
    bool has_prefix = false;
    for (int k = 1; k < *argc; k++) has_prefix |= strncmp((*argv)[k], "-artifact_prefix=", 17) == 0;
    if (!has_prefix) {
        static std::string prefix = std::string("-artifact_prefix=") + start + "/";
        static std::vector<char*> args((*argv), (*argv) + *argc);
        args.insert(args.begin() + 1, prefix.data());
        args.push_back(nullptr);
        *argc += 1;
        *argv = args.data();
    }
    if (!mkdtemp(scratch) || chdir(scratch) != 0) abort();
    atexit(remove_scratch);
    // A prompt for a new name reads end of input: "Not extracted".
    if (!freopen("/dev/null", "r", stdin)) abort();
    make_crctable();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    error_exit = throw_exit;
    arcfile = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!arcfile) return 0;
    try {
        while (read_header()) {
            // A member may claim up to 4 GiB of output: the walk extracts at
            // most 256 KiB of it, so that the disk does not fill (a file-size
            // limit would also cut the fuzzer's own log short).
            if (origsize > (1u << 18)) origsize = 1u << 18;
            extract(1);
        }
    } catch (const FatalExit&) {
    }
    if (outfile && outfile != stdout) fclose(outfile);
    outfile = nullptr;
    fclose(arcfile);
    arcfile = nullptr;
    empty_directory();
    return 0;
}
