// held_text_test.cpp: plain-mode text gathered into whole lines still comes out
// complete and in order with standard output, fatal messages, prompts and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "answer.h"
#include "clock.h"
#include "console.h"
#include "display.h"
#include "errout.h"
#include "exits.h"
#include "ku.h"
#include "kuproc.h"
#include "members.h"
#include "testutil.h"

using namespace ku;

using kutest::Bytes;

namespace {

struct Ended {
    int status = -1;  // exit status, or 128 + signal number
    Bytes both;       // standard output and standard error, as they came on their one pipe
};

Bytes read_to_end(int fd) {
    Bytes s;
    char block[65536];
    for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n > 0) {
            s.append(block, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return s;
        }
    }
}

// Runs child in a new process whose standard output and standard error are one
// pipe, and standard input the given bytes.
Ended in_child(const std::function<void()>& child, const Bytes& input = "") {
    int both[2], in[2];
    if (pipe(both) != 0 || pipe(in) != 0) throw std::runtime_error("pipe");
    if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error("input");
    close(in[1]);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(both[1], 1);
        dup2(both[1], 2);
        for (int fd : {in[0], both[0], both[1]}) close(fd);
        child();
        _exit(99);  // every case ends the process itself
    }
    close(in[0]);
    close(both[1]);
    Ended e;
    e.both = read_to_end(both[0]);
    close(both[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    e.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return e;
}

// The built ku with standard output and standard error on one pipe.
Ended ku_one_pipe(const std::vector<std::string>& args, const std::string& cwd) {
    return in_child([&] {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::string program = kutest::ku_binary();
        std::vector<std::string> copies(args);
        std::vector<char*> argv{program.data()};
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    });
}

// A run's console in plain mode on the one pipe, its signal handlers in place.
void begin_run(StdoutUse use) {
    console_init(use);
    install_signal_handlers();
}

struct EndCase {
    const char* what;
    StdoutUse use;
    std::function<void()> act;  // writes and then ends the process
    Bytes input;
    Bytes want;
    int status;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.what; }

// The lines the case above writes: more than one block of held text.
Bytes many_lines(int n) {
    Bytes s;
    char line[32];
    for (int i = 0; i < n; i++)
        s += Bytes(line, static_cast<size_t>(snprintf(line, sizeof line, "Extracting F%04d .\r\n", i)));
    return s;
}

class HeldTextAtTheEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(HeldTextAtTheEnd, ComesOutWholeAndInOrder) {
    const EndCase& c = GetParam();
    const Ended e = in_child(
        [&] {
            begin_run(c.use);
            // A fatal error ends the process as the run's top ends a run.
            try {
                c.act();
            } catch (const FatalError& f) {
                end_fatally(f);
                exit(1);
            }
        },
        c.input);
    EXPECT_EQ(e.both, c.want);
    EXPECT_EQ(e.status, c.status);
}

const EndCase kEndCases[] = {
    {"a signal in the middle of a line", StdoutUse::none,
     [] {
         cprintf("Extracting A ");
         cprintf(".");
         raise(SIGTERM);
     },
     "", "Extracting A .", 128 + SIGTERM},
    {"the exit in the middle of a line", StdoutUse::none,
     [] {
         cprintf("Extracting A ");
         exit(3);
     },
     "", "Extracting A ", 3},
    {"a fatal end in the middle of a line", StdoutUse::none,
     [] {
         cprintf("Extracting A ");
         err_write(".", 1);
         error("Can't read");
     },
     "", "Extracting A .\nCan't read\n", 1},
    {"a fatal end in the middle of a listing's row", StdoutUse::listing,
     [] {
         cprintf("A                      18");
         error("Header sum error");
     },
     "", "A                      18\nHeader sum error\n", 1},
    // Text into a pipe is written in blocks: whole lines wait too.
    {"a signal after whole lines and part of one", StdoutUse::none,
     [] {
         cprintf("Extracting A .\r\n");
         cprintf("Extracting B ");
         raise(SIGTERM);
     },
     "", "Extracting A .\r\nExtracting B ", 128 + SIGTERM},
    {"more lines than one block holds, then the exit", StdoutUse::none,
     [] {
         for (int i = 0; i < 1500; i++) cprintf("Extracting F%04d .\r\n", i);
         exit(0);
     },
     "", many_lines(1500), 0},
    {"a signal after rows of a listing", StdoutUse::listing,
     [] {
         cprintf("A                      18\r\n");
         cprintf("B                      12\r\n");
         raise(SIGTERM);
     },
     "", "A                      18\nB                      12\n", 128 + SIGTERM},
    // A member name's carriage returns just before a row's end go with it, so
    // that every line on standard output ends with a line feed alone.
    {"carriage returns before a listing's line end, also from an earlier piece", StdoutUse::listing,
     [] {
         cprintf("A\r");
         cprintf("\r\n  ");
         cprintf("B\rC\r\r\n");
         cprintf("D\r");
         exit(0);
     },
     "", "A\n  B\rC\nD\r", 0},
    {"the exit after rows of a listing", StdoutUse::listing,
     [] {
         cprintf("A                      18\r\n");
         exit(0);
     },
     "", "A                      18\n", 0},
    {"standard output after part of a line", StdoutUse::none,
     [] {
         cprintf("===== A ");
         out_write("data", 4);
         cprintf("=====\r\n");
         exit(0);
     },
     "", "===== A data=====\r\n", 0},
    {"an answer read after the prompt", StdoutUse::none,
     [] {
         cprintf("Can't open A\r\nNew filename: ");
         char s[231];
         console_get_line(s, 230);
         if (write(2, "|", 1) != 1) _exit(98);
         _exit(0);
     },
     "B\n", "Can't open A\r\nNew filename: |", 0},
    // Progress marks on a long member stay live: a part of a line held for a
    // while goes out with the next piece.
    {"part of a line held for a while", StdoutUse::none,
     [] {
         cprintf("Adding BIG ");
         kutest::pause_ms(120);
         err_write(".", 1);
         if (write(2, "|", 1) != 1) _exit(98);
         _exit(0);
     },
     "", "Adding BIG .|", 0},
};

INSTANTIATE_TEST_SUITE_P(Ends, HeldTextAtTheEnd, ::testing::ValuesIn(kEndCases));

// Whole runs of ku with standard output and standard error on one pipe.
struct RunCase {
    const char* what;
    const char* command;
    Bytes archive;
    Bytes want;
    int status;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.what; }

const Bytes kA = "alpha\nalpha\nalpha\n";
const Bytes kB = "bravo\nbravo\n";

// 20000 bytes that do not compress: three pieces.
Bytes big_c() { return kutest::sample_data(20000, 5); }

// The archive's bytes cut short by n.
Bytes cut(const Bytes& members, size_t n) { return members.substr(0, members.size() - n); }

std::vector<RunCase> run_cases() {
    const Bytes two = kutest::archive(kutest::stored("A", kA) + kutest::stored("B", kB));
    const Bytes b_cut = cut(kutest::stored("A", kA) + kutest::stored("B", kB), 7);
    const Bytes c_cut = cut(kutest::stored("A", kA) + kutest::stored("C", big_c()), 3000);
    // The listing's rows on standard output end with a line feed alone.
    const Bytes row_a = "A                      18         18 1.000 7221 -lh0-\n";
    const Bytes row_b = "B                      12         12 1.000 D74B -lh0-\n";
    return {
        {"p: each member's data between its heading and its line end", "p", two,
         "===== A =====\r\n" + kA + "\r\n===== B =====\r\n" + kB + "\r\n  2 files\n", 0},
        {"p: the data written before a fatal end comes before its message", "p", c_cut,
         "===== A =====\r\n" + kA + "\r\n===== C =====\r\n" + big_c().substr(0, 16384) + "\nCan't read\n", 1},
        {"x: a fatal end after a line begun", "x", b_cut, "Extracting A .\r\nExtracting B \nCan't read\n", 1},
        {"x: the marks of the pieces written, then the message", "x", c_cut,
         "Extracting A .\r\nExtracting C ..\nCan't read\n", 1},
        {"l: the rows on standard output, then the message on standard error", "l", b_cut,
         "Filename         Original Compressed Ratio CRC Method\n" + row_a + row_b + "\nHeader sum error\n", 1},
    };
}

class HeldTextInARun : public ::testing::TestWithParam<RunCase> {};

TEST_P(HeldTextInARun, ComesOutWholeAndInOrder) {
    const RunCase& c = GetParam();
    kutest::ScratchDir dir;
    kutest::write_file(dir / "ARC.KUH", c.archive);
    const Ended e = ku_one_pipe({c.command, "ARC"}, dir.path());
    EXPECT_EQ(e.both, c.want);
    EXPECT_EQ(e.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Runs, HeldTextInARun, ::testing::ValuesIn(run_cases()));

// The prompt stands on standard error while ku waits for the answer, and a
// signal then ends the run with every byte written before it.
TEST(HeldTextAtAPrompt, StandsWhileTheAnswerIsAwaitedAndASignalEndsTheRun) {
    kutest::ScratchDir dir;
    kutest::write_file(dir / "ARC.KUH", kutest::archive(kutest::stored("A", kA) + kutest::stored("B", kB)));
    ASSERT_EQ(mkdir((dir / "B").c_str(), 0755), 0);  // B cannot be created: the prompt comes
    kutest::KuPlan plan;
    plan.args = {"x", "ARC"};
    plan.cwd = dir.path();
    plan.tty_stdin = true;
    plan.hold_stdin = true;
    kutest::KuChild ku(plan);
    const Bytes want = "Extracting A .\r\nCan't open B\r\nNew filename: ";
    EXPECT_TRUE(ku.wait_for_err(want, 10000)) << ku.err();
    ku.send(SIGTERM);
    const kutest::KuOutcome o = ku.finish();
    EXPECT_EQ(o.err, want);
    EXPECT_EQ(o.status, 128 + SIGTERM);
}

}  // namespace
