// testutil.cpp: scratch directories, file helpers and the ku runner for tests.
#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kutest {

namespace {

// Handles the files and processes that tests need around them. A ScratchDir makes its directory
// when constructed, and its destructor clears the whole tree through remove_tree, which walks it
// with list_dir. run_ku puts the binary's path before the arguments and hands over to run_program,
// which forks, feeds the input, collects both outputs until they close, and only then waits for
// the child's status.
void remove_tree(const std::string& path) {
    struct stat st;
    // lstat sees a symbolic link itself, so the link is unlinked below and what it points to is
    // left alone.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A test may have taken permissions off the directory; without them its entries could not
        // be listed or removed.
        chmod(path.c_str(), 0700);
        for (const auto& name : list_dir(path)) remove_tree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

}  // namespace

ScratchDir::ScratchDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kutest.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a
    // NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    path_ = name.data();
}

ScratchDir::~ScratchDir() { remove_tree(path_); }

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    // An empty file sets the failbit of s here, which does no harm: the result is still an empty
    // string.
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

unsigned mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool has_unnamed_files(const std::string& folder) {
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    // A directory that cannot be opened gives the same result as an empty one.
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string brief(const Bytes& text) {
    // 1200 is 400 + 800, so the two quoted parts of a longer text never overlap.
    if (text.size() <= 1200) return ::testing::PrintToString(text);
    return ::testing::PrintToString(text.substr(0, 400)) + " ... " +
           ::testing::PrintToString(text.substr(text.size() - 800));
}

RunResult run_program(const std::vector<std::string>& args, const std::string& cwd, const Bytes& input) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Descriptors 0 to 2 keep the pipes open. The child's own copy of in_pipe[1] has to go, or
        // its standard input would never reach end of file.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        // This comes before execvp, so a relative path in args[0] is resolved from cwd.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<std::string> copies(args);
        std::vector<char*> argv;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        // An ignored signal stays ignored across exec, and an earlier call may have left SIGPIPE
        // ignored in this process, so the program gets the default back.
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    // If the parent kept the write ends open, the reads below would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // When the program ends without reading all its input, write then fails with EPIPE instead of
    // killing the test process.
    signal(SIGPIPE, SIG_IGN);

    RunResult result;
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    char chunk[65536];
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
        if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
        for (int k = 0; k < n; k++) {
            if (!fds[k].revents) continue;
            if (fds[k].fd == in_fd) {
                ssize_t w = write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 || written == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            ssize_t r = read(fds[k].fd, chunk, sizeof chunk);
            bool is_out = fds[k].fd == out_pipe[0];
            if (r <= 0) {
                (is_out ? out_open : err_open) = false;
            } else {
                (is_out ? result.out : result.err).append(chunk, static_cast<size_t>(r));
            }
        }
    }
    // The outputs can close while input is still left; a program that goes on reading would
    // otherwise keep waitpid waiting.
    if (in_fd >= 0) close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A program killed by signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

RunResult run_ku(const std::vector<std::string>& args, const std::string& cwd, const Bytes& input) {
    std::vector<std::string> argv{ku_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, cwd, input);
}

// The extern declaration in the header gives this array external linkage; a const at namespace
// scope would otherwise be local to this file and the tests could not link to it.
const char kUsageMessage[] =
    "\n"
    "ku -- compression archiver\n"
    "Usage: ku a|r|x|d|p|l archive [file ...]\n"
    "   or: ku a|r|x|d|p|l archive wildarg\n"
    "Commands:\n"
    "   a: Add files to archive (replace if present)\n"
    "   x: Extract files from archive\n"
    "   r: Replace file if present\n"
    "   d: Delete files from archive\n"
    "   p: Print files on standard output\n"
    "   l: List contents of archive\n"
    "If no files are named, all files in archive are processed,\n"
    "   except for commands 'a' and 'd'.\n"
    "\n";

std::string numbered(const char* prefix, int k) {
    std::string s(prefix);
    s += std::to_string(k);
    return s;
}

std::string testdata(const std::string& name) { return std::string(KU_TESTDATA) + "/" + name; }

std::string ku_binary() { return KU_BINARY; }

}  // namespace kutest
