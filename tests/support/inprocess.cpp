// inprocess.cpp: working in a folder, whole streams and extracted files for the
// tests that call the platform layer directly.
#include "inprocess.h"

#include <time.h>
#include <unistd.h>

#include <stdexcept>

#include "files.h"

namespace kutest {

WorkingFolder::WorkingFolder(const std::string& path) {
    char buf[4096];
    if (getcwd(buf, sizeof buf) == nullptr || chdir(path.c_str()) != 0)
        throw std::runtime_error("cannot work in " + path);
    old_ = buf;
}

WorkingFolder::~WorkingFolder() {
    if (chdir(old_.c_str()) != 0) {
        // The test's own folder has gone: nothing to go back to.
    }
}

std::string contents(FILE* f) {
    if (f == nullptr) return "<null>";
    std::string s;
    int c;
    while ((c = getc(f)) != EOF) s += static_cast<char>(c);
    fclose(f);
    return s;
}

bool put_and_commit(FILE* f, const std::string& s) {
    if (f == nullptr) return false;
    fwrite(s.data(), 1, s.size(), f);
    return commit_extracted(f);
}

void next_tick() {
    timespec t{0, 20 * 1000 * 1000};
    nanosleep(&t, nullptr);
}

}  // namespace kutest
