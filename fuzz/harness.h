// harness.h: what ku's fuzz targets share: a scratch working folder, and
// fuzzer arguments made absolute.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace harness {

// A read-only stream over the fuzzer's bytes (any length, 0 included); pos
// counts the bytes taken, exactly when the stream is unbuffered.
struct Span {
    const uint8_t* data;
    size_t size;
    size_t pos;

    static ssize_t read(void* cookie, char* buf, size_t n) {
        Span* s = static_cast<Span*>(cookie);
        size_t k = s->size - s->pos < n ? s->size - s->pos : n;
        memcpy(buf, s->data + s->pos, k);
        s->pos += k;
        return static_cast<ssize_t>(k);
    }
    FILE* open() {
        cookie_io_functions_t io{};
        io.read = read;
        return fopencookie(this, "rb", io);
    }
};

// Removes every file of the working folder.
inline void empty_directory() {
    DIR* d = opendir(".");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlink(e->d_name);
    }
    closedir(d);
}

inline char scratch_name[64];

inline void remove_scratch() {
    empty_directory();
    if (chdir("/") == 0) rmdir(scratch_name);
}

// Makes a fresh folder from the mkdtemp pattern and works in it; at a normal
// end it goes (after a crash it stays, with the failing input's files in it).
inline void enter_scratch(const char* pattern) {
    strncpy(scratch_name, pattern, sizeof scratch_name - 1);
    if (!mkdtemp(scratch_name) || chdir(scratch_name) != 0) abort();
    atexit(remove_scratch);
}

// Every path the fuzzer is given relative to the start folder (corpus folders,
// crash prefix, dictionary) is made absolute, since the target works in its
// scratch folder; crash reports go to the start folder unless a prefix is given.
// (The program's own path cannot be changed here: start the fuzzer by an
// absolute path when it is to start itself again, for -jobs or -merge.)
inline void absolute_arguments(int* argc, char*** argv) {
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
}

}  // namespace harness
