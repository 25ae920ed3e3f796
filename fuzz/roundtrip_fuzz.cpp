// roundtrip_fuzz.cpp: bytes in, through the adding path into an archive and
// back out through the extracting path: the bytes out must equal the bytes in.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ku.h"

namespace {

struct FatalExit {};

[[noreturn]] void throw_exit(int) { throw FatalExit{}; }

constexpr size_t kMaxFile = 1 << 16;  // a repeated input stops growing here

void put_file(const char* name, const std::string& data) {
    FILE* f = fopen(name, "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) abort();
}

std::string get_file(const char* name) {
    std::string data;
    FILE* f = fopen(name, "rb");
    if (!f) abort();
    char block[8192];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0) data.append(block, n);
    fclose(f);
    return data;
}

void empty_directory() {
    DIR* d = opendir(".");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlink(e->d_name);
    }
    closedir(d);
}

char scratch[] = "/tmp/ku-roundtrip-fuzz.XXXXXX";

// At a normal end the scratch folder goes (after a crash it stays, with the
// files of the failing input in it).
void remove_scratch() {
    empty_directory();
    if (chdir("/") == 0) rmdir(scratch);
}

}  // namespace

// The scratch directory becomes the working directory on the first input (so
// that a -jobs parent, which runs none, starts its jobs from where it was
// started); every path the fuzzer is given relative to the start folder
// (corpus folders, crash prefix, dictionary) is made absolute first. Crash
// reports go to the start folder unless a prefix is given.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static char start[4096];
    if (!getcwd(start, sizeof start - 1)) abort();
    static std::vector<std::string> texts;
    bool has_prefix = false;
    for (int k = 1; k < *argc; k++) {
        std::string a = (*argv)[k];
        size_t value = 0;
        for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict="}) {
            if (a.rfind(flag, 0) == 0) value = strlen(flag);
        }
        has_prefix |= a.rfind("-artifact_prefix=", 0) == 0;
        if (a[0] == '-' && value == 0) {
            texts.push_back(a);
            continue;
        }
        if (a.size() > value && a[value] != '/') a.insert(value, std::string(start) + "/");
        texts.push_back(a);
    }
    if (!has_prefix) texts.push_back(std::string("-artifact_prefix=") + start + "/");
    static std::vector<char*> args = {(*argv)[0]};
    for (auto& t : texts) args.push_back(t.data());
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    make_crctable();
    return 0;
}

// Input: one control byte, then the file's bytes. The control byte's low 3
// bits repeat the bytes 2^k times (up to 64 KiB), so that long inputs with
// long matches, many blocks and window wrap-around are cheap to reach; its top
// bit splits them into two files, added as two members of one archive (the
// encoder's window then carries over from the first member to the second).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool in_scratch = false;
    if (!in_scratch) {
        if (!mkdtemp(scratch) || chdir(scratch) != 0) abort();
        atexit(remove_scratch);
        in_scratch = true;
    }
    if (size == 0) return 0;
    error_exit = throw_exit;
    const uint8_t control = data[0];
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string content = body;
    for (int k = 0; k < (control & 7) && !body.empty() && content.size() * 2 <= kMaxFile; k++) content += content;

    std::vector<std::string> files;
    if (control & 0x80) {
        files.push_back(content.substr(0, content.size() / 2));
        files.push_back(content.substr(content.size() / 2));
    } else {
        files.push_back(content);
    }
    const char* names[] = {"F0", "F1"};

    try {
        outfile = fopen("T.KUH", "w+b");
        if (!outfile) abort();
        for (size_t m = 0; m < files.size(); m++) {
            put_file(names[m], files[m]);
            strcpy(reinterpret_cast<char*>(header + 20), names[m]);
            add_typed_name = names[m];
            run_status = 0;
            if (add(0) != 1 || run_status != 0) abort();
        }
        putc(0, outfile);
        if (fflush(outfile) != 0 || ferror(outfile)) abort();
        fclose(outfile);
        outfile = nullptr;
        for (const char* n : names) unlink(n);

        arcfile = fopen("T.KUH", "rb");
        if (!arcfile) abort();
        for (size_t m = 0; m < files.size(); m++) {
            if (read_header() != 1) abort();
            if (strcmp(reinterpret_cast<const char*>(header + 20), names[m]) != 0) abort();
            extract(1);
            if (run_status != 0) abort();  // a CRC error
            if (get_file(names[m]) != files[m]) abort();
        }
        if (read_header() != 0) abort();
        fclose(arcfile);
        arcfile = nullptr;
    } catch (const FatalExit&) {
        abort();  // the round trip never meets a fatal error
    }
    empty_directory();
    return 0;
}
