// inprocess.cpp: working in a folder, whole streams, extracted files and runs of
// ku_main for the tests that call the program's code directly.
#include "inprocess.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "files.h"
#include "ku.h"

namespace kutest {

namespace {

struct FatalEnd {};
[[noreturn]] void throw_fatal_end(int) { throw FatalEnd{}; }

}  // namespace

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

int run_ku_main(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    error_exit = throw_fatal_end;
    int status = -1;
    try {
        status = ku_main(static_cast<int>(args.size()), argv.data());
    } catch (const FatalEnd&) {
        if (arcfile != nullptr) fclose(arcfile);
        arcfile = nullptr;
        exitfunc();
    }
    error_exit = exit;
    return status;
}

}  // namespace kutest
