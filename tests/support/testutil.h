// testutil.h: helpers shared by ku's tests: scratch directories, whole-file
// reads and writes, and running the built ku program with captured streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kutest {

using Bytes = std::string;  // file contents, any bytes

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes away.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& data);
bool file_exists(const std::string& path);
// The permission bits of a file (links followed); a failed stat fails the test.
unsigned mode_of(const std::string& path);
// Whether the file system of folder has unnamed files (files made open,
// with no name in any folder).
bool has_unnamed_files(const std::string& folder);
// Names in a directory (not "." and ".."), sorted.
std::vector<std::string> list_dir(const std::string& path);

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    Bytes out;        // standard output
    Bytes err;        // standard error
};

// A captured stream quoted for a failure message: the whole of a short one,
// the start and the end of a long one (the end holds any sanitizer's report).
std::string brief(const Bytes& text);

// Runs a program in directory cwd (args[0]: its path, or a name looked up in
// PATH), standard input fed from input (then closed), standard output and
// standard error captured.
RunResult run_program(const std::vector<std::string>& args, const std::string& cwd, const Bytes& input = "");

// run_program on the built ku with the given arguments. Standard error is a
// pipe, so ku shows its plain display.
RunResult run_ku(const std::vector<std::string>& args, const std::string& cwd, const Bytes& input = "");

// The usage text as ku prints it through its fatal exit: a line feed, the
// text's lines each ending with a line feed, and the closing line feed. It is
// written out here, apart from the program's, so that a changed text fails.
extern const char kUsageMessage[];

// prefix followed by the number k, as in F7 (built in steps: g++ 12 warns
// wrongly about a literal + std::string).
std::string numbered(const char* prefix, int k);

// The test data folder (tests/data) and the built ku program.
std::string testdata(const std::string& name);
std::string ku_binary();

}  // namespace kutest
