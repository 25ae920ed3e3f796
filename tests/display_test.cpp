// display_test.cpp: the built ku on a real pseudo-terminal: which display it
// chooses, and that it leaves the terminal's alternate screen on every way out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string enter_alt = "\x1b[?1049h";
const std::string leave_alt = "\x1b[?1049l";

struct PtyRun {
    int status = -1;
    std::string screen;  // everything the terminal received
    std::string out;     // standard output, when it was not the terminal
};

const std::string kToPipe = "|";

// Runs ku with standard error on a new pseudo-terminal of the given size, with
// TERM set to term, and standard output on that terminal, or into a pipe
// (stdout_to kToPipe), or into the file named stdout_to.
PtyRun run_on_pty(const std::vector<std::string>& args, const std::string& cwd, int cols, int rows, const char* term,
                  const std::string& stdout_to = "") {
    PtyRun result;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
    const std::string slave_name = ptsname(master);
    int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(slave, TIOCSWINSZ, &ws);
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);  // bytes as ku sent them
    tcsetattr(slave, TCSANOW, &t);
    int out_pipe[2];
    if (pipe(out_pipe) != 0) return result;

    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        const int out_file = stdout_to.empty() || stdout_to == kToPipe
                                 ? -1
                                 : open(stdout_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(stdout_to.empty() ? slave : out_file >= 0 ? out_file : out_pipe[1], 1);
        dup2(slave, 2);
        if (term)
            setenv("TERM", term, 1);
        else
            unsetenv("TERM");
        std::vector<char*> argv;
        std::string prog = kutest::ku_binary();
        argv.push_back(prog.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    close(slave);
    close(out_pipe[1]);
    char block[4096];
    bool master_open = true, pipe_open = true;
    while (master_open || pipe_open) {
        pollfd fds[2] = {{master, POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, 30000) <= 0) break;
        if (master_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(master, block, sizeof block);
            if (n > 0)
                result.screen.append(block, static_cast<size_t>(n));
            else
                master_open = false;
        }
        if (pipe_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(out_pipe[0], block, sizeof block);
            if (n > 0)
                result.out.append(block, static_cast<size_t>(n));
            else
                pipe_open = false;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    close(master);
    close(out_pipe[0]);
    return result;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class Display : public testing::Test {
protected:
    kutest::ScratchDir dir_;
    void SetUp() override {
        kutest::write_file(dir_ / "note.txt", "a note, a note, a note\n");
        ASSERT_EQ(kutest::run_ku({"a", "BOOKS", "NOTE.TXT"}, dir_.path()).status, 0);
    }
};

// The window on the alternate screen, then on the normal screen the run's text
// as plain mode writes it, carriage returns kept for the terminal.
TEST_F(Display, TerminalShowsTheWindowAndLeavesTheRunsTextOnTheNormalScreen) {
    PtyRun r = run_on_pty({"l", "BOOKS"}, dir_.path(), 80, 25, "xterm");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.screen.find(enter_alt), 0u);
    const size_t leave = r.screen.find(leave_alt);
    ASSERT_NE(leave, std::string::npos);
    const std::string window = r.screen.substr(0, leave), after = r.screen.substr(leave + leave_alt.size());
    EXPECT_NE(window.find("NOTE.TXT"), std::string::npos);
    EXPECT_NE(window.find("\x1b[97;45m"), std::string::npos);  // white on magenta
    EXPECT_EQ(window.find("\r\n"), std::string::npos);         // drawn, not streamed
    EXPECT_EQ(after.find('\x1b'), std::string::npos);
    EXPECT_EQ(after.substr(0, 55), "Filename         Original Compressed Ratio CRC Method\r\n");
    std::string lines;
    for (char c : after)
        if (c != '\r') lines += c;
    EXPECT_EQ(lines, kutest::run_ku({"l", "BOOKS"}, dir_.path()).out);
}

TEST_F(Display, PlainWhereTheTerminalCannotShowTheScreen) {
    const struct {
        const char* why;
        int cols, rows;
        const char* term;
    } table[] = {
        {"too narrow", 79, 25, "xterm"},
        {"too short", 80, 24, "xterm"},
        {"dumb terminal", 80, 25, "dumb"},
        {"no TERM", 80, 25, nullptr},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.why);
        PtyRun r = run_on_pty({"l", "BOOKS"}, dir_.path(), t.cols, t.rows, t.term);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.screen.find('\x1b'), std::string::npos);
        EXPECT_NE(r.screen.find("NOTE.TXT"), std::string::npos);
        EXPECT_TRUE(ends_with(r.screen, "  1 files\n"));
    }
}

// Command p shows its window only while its data goes into a file or nowhere:
// on the terminal the data would vanish with the alternate screen, and a pipe
// may lead to a pager that needs the terminal.
TEST_F(Display, PrintShowsTheWindowOnlyWithItsDataInAFileOrTheNullDevice) {
    const std::string data = "a note, a note, a note\n";
    const struct {
        const char* what;
        std::string stdout_to;
        bool window;
    } table[] = {
        {"the same terminal", "", false},
        {"a pipe", kToPipe, false},
        {"a regular file", dir_ / "out.txt", true},
        {"the null device", "/dev/null", true},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.what);
        PtyRun r = run_on_pty({"p", "BOOKS"}, dir_.path(), 80, 25, "xterm", t.stdout_to);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.screen.find(enter_alt) != std::string::npos, t.window);
        if (t.stdout_to.empty()) {
            EXPECT_NE(r.screen.find(data), std::string::npos);
        } else if (t.stdout_to == kToPipe) {
            EXPECT_EQ(r.out, data);
        } else if (t.stdout_to != "/dev/null") {
            EXPECT_EQ(kutest::read_file(t.stdout_to), data);
        }
        // Either way the terminal ends with the console's text.
        const std::string text = t.stdout_to.empty() ? "===== NOTE.TXT =====\r\n" + data + "\r\n  1 files\n"
                                                     : "===== NOTE.TXT =====\r\n\r\n  1 files\n";
        EXPECT_TRUE(ends_with(r.screen, text)) << kutest::brief(r.screen);
    }
}

TEST_F(Display, FatalErrorLeavesFirstThenTheMessage) {
    kutest::write_file(dir_ / "BAD.KUH", std::string("\x30\x00garbage-not-an-archive", 24));
    PtyRun r = run_on_pty({"x", "BAD"}, dir_.path(), 80, 25, "xterm");
    EXPECT_EQ(r.status, 1);
    const size_t leave = r.screen.find(leave_alt);
    ASSERT_NE(leave, std::string::npos);
    const std::string after = r.screen.substr(leave + leave_alt.size());
    EXPECT_FALSE(after.empty());
    EXPECT_EQ(after.front(), '\n');
    EXPECT_EQ(after.back(), '\n');
    EXPECT_EQ(after.find('\x1b'), std::string::npos);
}

TEST_F(Display, ControlBytesOfMemberNamesAreShownAsQuestionMarks) {
    kutest::write_file(dir_ /
                           "e\x1b"
                           "x.txt",
                       "escape");
    ASSERT_EQ(kutest::run_ku({"a", "BOOKS",
                              "e\x1b"
                              "x.txt"},
                             dir_.path())
                  .status,
              0);
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal mode" : "plain mode on a terminal");
        PtyRun r = run_on_pty({"l", "BOOKS"}, dir_.path(), terminal ? 80 : 40, 25, "xterm");
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.screen.find("E?X.TXT"), std::string::npos);
        EXPECT_EQ(r.screen.find("E\x1bX"), std::string::npos);
    }
    // Into a pipe the name stays byte-exact.
    auto plain = kutest::run_ku({"l", "BOOKS"}, dir_.path());
    EXPECT_NE(plain.out.find("E\x1bX.TXT"), std::string::npos);
}

}  // namespace
