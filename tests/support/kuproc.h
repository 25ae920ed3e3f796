// kuproc.h: runs the built ku under controlled faults for the reliability tests:
// a time limit, a file-size limit, chosen stdout, a pseudo-terminal, signals.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "testutil.h"

namespace kutest {

struct KuPlan {
    std::vector<std::string> args;
    std::string cwd;
    Bytes input;                  // standard input (then end of file, unless hold_stdin)
    bool hold_stdin = false;      // keep standard input open for type()
    long fsize_limit = -1;        // RLIMIT_FSIZE in bytes, -1: none
    bool ignore_sigxfsz = false;  // over the limit a write fails instead of killing ku
    std::string stdout_path;      // standard output to this file (such as /dev/full)
    std::string stderr_path;      // standard error to this file (not with pty)
    long stdout_keep = -1;        // close the reading end of stdout after this many bytes
    bool ignore_sigpipe = false;  // ku starts with SIGPIPE ignored
    bool unprivileged = false;    // as root, run ku as user and group 65534
    int closed_fds = 0;           // bit k set: ku starts with descriptor k (0 to 2) closed
    bool pty = false;             // stderr on a pseudo-terminal of 80x25
    bool tty_stdout = false;      // with pty: standard output on that terminal too
    bool tty_stdin = false;       // standard input a terminal (pty's, else one of its own):
                                  // input and type() are typed there, end of file is its EOF key
    std::string term = "xterm";   // TERM with pty (dumb: plain display onto the terminal)
    int time_limit = 20;          // seconds until ku counts as hung and is killed
};

struct KuOutcome {
    int status = -1;  // exit status, or 128 + signal number
    bool hung = false;
    Bytes out;  // standard output (what was read of it)
    Bytes err;  // standard error (the pseudo-terminal's output with pty)
};

// One running ku. Its output is read whenever the test waits, so ku never
// blocks on a full pipe.
class KuChild {
public:
    explicit KuChild(const KuPlan& plan);
    ~KuChild();
    KuChild(const KuChild&) = delete;
    KuChild& operator=(const KuChild&) = delete;

    // Reads output for up to ms milliseconds; false once ku has ended.
    bool pump(int ms);
    // Reads output until err holds text (or ku ends, or ms pass); true if found.
    bool wait_for_err(const std::string& text, int ms);
    void send(int sig);
    // Sends sig wait_us microseconds after ku started reading (its output is
    // read first, so that it is under way).
    void send_after(long wait_us, int sig);
    // Writes to ku's standard input (hold_stdin); close_stdin ends it.
    void type(const std::string& text);
    void close_stdin();
    // Waits for the end (killing ku after the time limit) and gives the outcome.
    KuOutcome finish();
    const Bytes& err() const { return outcome_.err; }
    pid_t pid() const { return pid_; }

private:
    bool drain(long long deadline_ms);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
    bool tty_in_ = false;   // in_fd_ types on a terminal
    int tty_echo_fd_ = -1;  // the master of standard input's own terminal
    long keep_ = -1;
    int time_limit_ = 20;
    bool exited_ = false;
    int wait_status_ = 0;
    KuOutcome outcome_;
};

KuOutcome run_ku_plan(const KuPlan& plan);

// run_ku with standard input a terminal: typed is typed there before ku starts,
// then the end-of-file key, so that ku's prompts read it as a person's answers.
RunResult run_ku_typed(const std::vector<std::string>& args, const std::string& cwd, const Bytes& typed);

// Whether a run with `unprivileged` set can start ku at all: user 65534 must be
// able to reach and execute the built program (a build tree under a private
// folder cannot be). Tests that need such runs skip otherwise.
bool unprivileged_can_run();

// Whether a pseudo-terminal output left the alternate screen after its last entry.
bool alternate_screen_left(const Bytes& terminal_output);
bool alternate_screen_entered(const Bytes& terminal_output);

// Names in dir that look like ku's temporary archives (any name not in keep).
std::vector<std::string> extra_files(const std::string& dir, const std::vector<std::string>& keep);

// Deterministic pseudo-random bytes that compress somewhat (text-like runs).
Bytes sample_data(size_t size, unsigned seed);

}  // namespace kutest
