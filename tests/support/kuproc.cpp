// kuproc.cpp: starting ku with limits, a pseudo-terminal or a chosen stdout,
// reading its output while it runs, signalling it and killing it when hung.
#include "kuproc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "clock.h"

namespace kutest {

// Runs the ku binary in a forked child whose streams, limits, signals and user come from a plan,
// and collects its output and status. The constructor sets up pipes or a pseudo-terminal, forks,
// and keeps the parent's ends. Reading then goes through drain, which polls those ends, notes the
// child's exit and appends to one shared outcome; pump, wait_for_err and finish differ in the
// deadline they give it. Once exited_ is set the child has been reaped, so its process id must not
// be signalled again.
KuChild::KuChild(const KuPlan& plan) : keep_(plan.stdout_keep), time_limit_(plan.time_limit) {
    int in_pipe[2], out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    if (pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
    if (plan.stdout_path.empty() && pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    int master = -1;
    std::string slave;
    if (plan.pty || plan.tty_stdin) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pty");
        slave = ptsname(master);
        // The size is set before the fork, so ku finds 25 rows by 80 columns from its first query.
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        ioctl(master, TIOCSWINSZ, &ws);
    }
    if (!plan.pty && pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    if (plan.tty_stdin) {
        // Typed on the terminal: the pipe is not used; the end of file is the
        // terminal's EOF key.
        close(in_pipe[1]);
        // A duplicate, so that close_stdin can close this descriptor while master stays open and
        // the terminal is not hung up.
        in_pipe[1] = dup(master);
        tty_in_ = true;
    }
    // The input goes in before ku starts; the tests' inputs are small.
    if (!plan.input.empty() && write(in_pipe[1], plan.input.data(), plan.input.size()) < 0)
        throw std::runtime_error("input failed");

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int tty = -1;
        if (plan.pty) {
            // A new session has no controlling terminal, so on Linux the open below, which lacks
            // O_NOCTTY, makes this one ku's own.
            setsid();
            tty = open(slave.c_str(), O_RDWR);
            // Failed preparations in the child end with 126 and a failed execv with 127, which the
            // test sees as the exit status.
            if (tty < 0) _exit(126);
            dup2(tty, 2);
            setenv("TERM", plan.term.c_str(), 1);
        } else {
            const int e = plan.stderr_path.empty() ? err_pipe[1]
                                                   : open(plan.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (e < 0) _exit(126);
            dup2(e, 2);
            if (e != err_pipe[1]) close(e);
            if (plan.tty_stdin && (tty = open(slave.c_str(), O_RDWR | O_NOCTTY)) < 0) _exit(126);
        }
        dup2(plan.tty_stdin ? tty : in_pipe[0], 0);
        if (tty > 2) close(tty);
        if (master >= 0) close(master);
        if (plan.pty && plan.tty_stdout) {
            dup2(2, 1);
        } else if (!plan.stdout_path.empty()) {
            int o = open(plan.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0) _exit(126);
            dup2(o, 1);
            close(o);
        } else {
            dup2(out_pipe[1], 1);
        }
        // Unused ends are -1 and are skipped, as are numbers now serving as standard streams. A
        // copy of in_pipe[1] left open here would keep ku from seeing the end of its own input.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd > 2) close(fd);
        // Comes after the output files are opened, so relative stdout_path and stderr_path count
        // from the test's folder, not from cwd.
        if (chdir(plan.cwd.c_str()) != 0) _exit(126);
        if (plan.fsize_limit >= 0) {
            rlimit r{static_cast<rlim_t>(plan.fsize_limit), static_cast<rlim_t>(plan.fsize_limit)};
            setrlimit(RLIMIT_FSIZE, &r);
        }
        // A blocked signal mask and ignored signals survive execv, and the parent ignores SIGPIPE
        // once it has started a child. Resetting both gives each run the same start; the plan's
        // exceptions follow.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) signal(sig, SIG_DFL);
        if (plan.ignore_sigxfsz) signal(SIGXFSZ, SIG_IGN);
        if (plan.ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
        if (plan.unprivileged && geteuid() == 0) {
            // The group has to change first: after setuid gives up root, setgid would be refused.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
        }
        // A sanitizer's report ends ku with its own status, never 0 or 1.
        for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char* was = getenv(var);
            std::string v = was != nullptr ? std::string(was) + ":" : std::string();
            v += "halt_on_error=1:exitcode=86";
            setenv(var, v.c_str(), 1);
        }
        // execv wants writable char pointers; these strings own the bytes and must live until the
        // call.
        std::vector<std::string> copies(plan.args);
        std::string program = ku_binary();
        std::vector<char*> argv{program.data()};
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Done last, since an earlier gap would be filled by the next open. With closed_fds 5,
        // bits 0 and 2 are set, so ku starts without standard input and standard error.
        for (int fd = 0; fd <= 2; fd++)
            if (plan.closed_fds & (1 << fd)) close(fd);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // Writing to a ku that has ended then fails with an error that type can handle, instead of
    // killing the test process.
    signal(SIGPIPE, SIG_IGN);
    close(in_pipe[0]);
    in_fd_ = in_pipe[1];
    if (!plan.hold_stdin) close_stdin();
    if (plan.stdout_path.empty()) {
        // The parent must drop its writing end, or reading out_fd_ would not reach end of file
        // when ku exits.
        close(out_pipe[1]);
        out_fd_ = out_pipe[0];
    }
    if (plan.pty) {
        err_fd_ = master;
    } else {
        close(err_pipe[1]);
        err_fd_ = err_pipe[0];
        // A terminal of stdin's own: its echo is not wanted.
        if (master >= 0) tty_echo_fd_ = master;
    }
}

// Kills and reaps a child that finish did not see out, so a test that throws leaves neither a
// running ku nor a zombie.
KuChild::~KuChild() {
    if (!exited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    if (in_fd_ >= 0) close(in_fd_);
    if (tty_echo_fd_ >= 0) close(tty_echo_fd_);
}

void KuChild::type(const std::string& text) {
    if (in_fd_ >= 0 && write(in_fd_, text.data(), text.size()) < 0) close_stdin();
}

void KuChild::close_stdin() {
    // Makes repeated calls harmless: the constructor may have closed the input already when finish
    // calls this.
    if (in_fd_ < 0) return;
    // A terminal stays open (its end would hang ku up): the EOF key ends the input.
    if (tty_in_ && write(in_fd_, "\x04", 1) < 0) {
    }
    close(in_fd_);
    in_fd_ = -1;
}

// Reads until the deadline, or until ku has ended and its streams are drained.
bool KuChild::drain(long long deadline_ms) {
    char chunk[65536];
    for (;;) {
        // A successful waitpid reaps the child and can happen only once, so the status is kept for
        // finish.
        if (!exited_ && waitpid(pid_, &wait_status_, WNOHANG) == pid_) exited_ = true;
        pollfd fds[2];
        int n = 0;
        if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
        if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
        long long left = deadline_ms - now_ms();
        // With both streams closed there is nothing to poll, so this returns before the deadline,
        // true while ku still runs.
        if (n == 0) return !exited_;
        // Once ku has ended its streams run dry and end (a pseudo-terminal
        // passes on the last bytes a little later, so wait for its end too).
        int ready = poll(fds, static_cast<nfds_t>(n), exited_ ? 1000 : static_cast<int>(std::clamp(left, 0LL, 20LL)));
        // While ku runs, a poll lasts at most 20 ms, so its exit is noticed even when it is
        // silent: 500 ms before the deadline the wait is 20, past it 0.
        if (ready <= 0) {
            // A second of silence after the exit ends the reading, even if another process still
            // holds the streams open.
            if (exited_) {
                if (out_fd_ >= 0) close(out_fd_), out_fd_ = -1;
                if (err_fd_ >= 0) close(err_fd_), err_fd_ = -1;
                return false;
            }
            if (now_ms() >= deadline_ms) return true;
            continue;
        }
        for (int k = 0; k < n; k++) {
            // A hang-up also sets revents; the read then gives 0, or an error on a
            // pseudo-terminal, and the stream is closed.
            if (!fds[k].revents) continue;
            ssize_t r = read(fds[k].fd, chunk, sizeof chunk);
            bool is_out = fds[k].fd == out_fd_;
            if (r <= 0) {
                close(fds[k].fd);
                (is_out ? out_fd_ : err_fd_) = -1;
                continue;
            }
            (is_out ? outcome_.out : outcome_.err).append(chunk, static_cast<size_t>(r));
            // Cuts the surplus of the last chunk: with a limit of 100 and a first read of 4096,
            // out keeps 100 bytes. Further writes by ku then meet a closed pipe.
            if (is_out && keep_ >= 0 && static_cast<long>(outcome_.out.size()) >= keep_) {
                outcome_.out.resize(static_cast<size_t>(keep_));
                close(out_fd_);
                out_fd_ = -1;
            }
        }
        if (now_ms() >= deadline_ms && !exited_) return true;
    }
}

bool KuChild::pump(int ms) { return drain(now_ms() + ms); }

bool KuChild::wait_for_err(const std::string& text, int ms) {
    const long long deadline = now_ms() + ms;
    while (outcome_.err.find(text) == std::string::npos) {
        // Short slices of 5 ms let the search run again soon after new output. It covers all of
        // err, so text split over two reads is found.
        if (now_ms() >= deadline || !drain(std::min(deadline, now_ms() + 5))) break;
    }
    return outcome_.err.find(text) != std::string::npos;
}

void KuChild::send(int sig) {
    if (!exited_) kill(pid_, sig);
}

void KuChild::send_after(long wait_us, int sig) {
    pump(0);
    pause_us(wait_us);
    send(sig);
}

KuOutcome KuChild::finish() {
    close_stdin();
    const long long deadline = now_ms() + time_limit_ * 1000LL;
    while (drain(deadline)) {
        if (now_ms() >= deadline) {
            // After the kill the loop goes on, and drain collects what ku had written before it.
            outcome_.hung = true;
            kill(pid_, SIGKILL);
            waitpid(pid_, &wait_status_, 0);
            exited_ = true;
        }
    }
    if (!exited_) {
        waitpid(pid_, &wait_status_, 0);
        exited_ = true;
    }
    // A run killed by SIGKILL, signal 9, gives 137.
    outcome_.status = WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : 128 + WTERMSIG(wait_status_);
    return outcome_;
}

bool unprivileged_can_run() {
    if (geteuid() != 0) return true;  // the runs stay as the current user
    // Root cannot be regained once dropped, so the trial happens in a child. access checks the
    // real user id, which setuid changes too when called by root.
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        _exit(access(ku_binary().c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

KuOutcome run_ku_plan(const KuPlan& plan) {
    KuChild child(plan);
    return child.finish();
}

RunResult run_ku_typed(const std::vector<std::string>& args, const std::string& cwd, const Bytes& typed) {
    KuPlan plan;
    plan.args = args;
    plan.cwd = cwd;
    plan.input = typed;
    plan.tty_stdin = true;
    const KuOutcome o = run_ku_plan(plan);
    // The hung flag is not passed on; a run killed at the time limit shows only as status 137.
    RunResult r;
    r.status = o.status;
    r.out = o.out;
    r.err = o.err;
    return r;
}

bool alternate_screen_entered(const Bytes& t) { return t.find("\x1b[?1049h") != std::string::npos; }

bool alternate_screen_left(const Bytes& t) {
    size_t enter = t.rfind("\x1b[?1049h");
    // Without any entry there is nothing to leave, so the answer is true.
    if (enter == std::string::npos) return true;
    return t.find("\x1b[?1049l", enter) != std::string::npos;
}

std::vector<std::string> extra_files(const std::string& dir, const std::vector<std::string>& keep) {
    std::vector<std::string> extra;
    for (const auto& n : list_dir(dir))
        if (std::find(keep.begin(), keep.end(), n) == keep.end()) extra.push_back(n);
    return extra;
}

Bytes sample_data(size_t size, unsigned seed) {
    static const char* words[] = {"archive ", "member ", "window ", "block ", "header ", "the ", "of ", "\r\n"};
    Bytes b;
    b.reserve(size + 16);
    // Adding 1 keeps seed 0 from giving a zero state, which the xorshift steps below could not
    // leave.
    uint32_t x = seed * 2654435761u + 1;
    while (b.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        if (x % 5 == 0)
            b += static_cast<char>(x >> 24);
        else
            b += words[(x >> 8) % 8];
    }
    // The last word may overrun size by up to 7 bytes, which the reserve allows for and this cuts
    // off.
    b.resize(size);
    return b;
}

}  // namespace kutest
