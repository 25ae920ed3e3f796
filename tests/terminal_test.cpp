// terminal_test.cpp: the built ku in a real terminal (a detached tmux pane): the
// live screen during the end wait against the console model (also after an
// answer typed at the prompt), and after it the normal screen holding the run's
// text as plain mode writes it, on every way out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ansiscreen.h"
#include "clock.h"
#include "console.h"
#include "console_seam.h"
#include "ku.h"
#include "kuproc.h"
#include "members.h"
#include "model.h"
#include "testutil.h"

using namespace ku;

namespace {

using kutest::ScratchDir;

// Whether a terminal has its echo and line editing off, as ku's prompt sets it.
bool echo_off(int tty_fd) {
    termios t{};
    return tcgetattr(tty_fd, &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == 0;
}

// ---- Running tmux ------------------------------------------------------------

// Reads fd to its end; kills pid when that takes longer than limit_ms (a hang).
std::string read_to_end(int fd, pid_t pid, int limit_ms) {
    std::string got;
    char block[4096];
    const long long deadline = kutest::now_ms() + limit_ms;
    for (;;) {
        const long long left = deadline - kutest::now_ms();
        pollfd pfd{fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        ssize_t n = read(fd, block, sizeof block);
        if (n <= 0) break;
        got.append(block, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

struct CmdResult {
    int status = -1;  // exit status; 127 when the program could not be started
    std::string out;
};

// Runs a program with its standard output captured; killed after 30 s (a hang).
CmdResult run_cmd(const std::vector<std::string>& args) {
    CmdResult r;
    int p[2];
    if (pipe(p) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(p[1], 1);
        dup2(null_fd, 2);
        close(p[0]);
        close(p[1]);
        unsetenv("TMUX");  // a private server, even when the tests run inside tmux
        std::vector<std::string> copies(args);
        std::vector<char*> argv;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(p[1]);
    r.out = read_to_end(p[0], pid, 30000);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

bool tmux_present() { return run_cmd({"tmux", "-V"}).status == 0; }

// ---- The terminal's screen as capture-pane gives it -------------------------

using Screen = kutest::AnsiScreen;

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The built ku with these arguments, as a line of the shell.
std::string ku_line(const std::vector<std::string>& args) {
    std::string line = quote(kutest::ku_binary());
    for (const auto& a : args) line += " " + quote(a);
    return line;
}

// One detached tmux session on a private server, its pane running a small
// script: banner lines, then (once go() is called) the command line, then the
// shell lines of after, then the command's status to a file.
class TmuxPane {
public:
    TmuxPane(int cols, int rows, const std::string& workdir, const std::string& command, const std::string& after = "")
        : cols_(cols), rows_(rows) {
        // The server's socket lives in the scratch folder and goes with it.
        socket_ = ctl_ / "tmux.sock";
        if (socket_.size() >= 100) {
            static int counter;
            socket_ = "kutest_" + std::to_string(static_cast<long>(getpid())) + "_" + std::to_string(counter++);
            socket_option_ = "-L";
        }
        std::string script = "trap : INT\n";
        script += "cd " + quote(workdir) + " || exit 1\n";
        script += "printf 'before ku: \\033[32mgreen\\033[0m, plain\\n'\n";
        script += "printf '\\033[44;33mthe second line\\033[0m\\n'\n";
        script += "while [ ! -e " + quote(ctl_ / "go") + " ]; do sleep 0.02; done\n";
        script += command + "\necho $? >" + quote(ctl_ / "status.new") + "\n";
        script += after;
        script += "mv " + quote(ctl_ / "status.new") + " " + quote(ctl_ / "status") + "\n";
        script += "exec sleep 300\n";
        kutest::write_file(ctl_ / "run.sh", script);
        // The status line off before the pane starts, so that ku sees the whole size.
        started_ = tmux({"set-option", "-g", "status", "off", ";", "new-session", "-d", "-s", "ku", "-x",
                         std::to_string(cols), "-y", std::to_string(rows), "/bin/sh", ctl_ / "run.sh"})
                       .status == 0;
    }
    ~TmuxPane() { tmux({"kill-server"}); }
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    bool started() const { return started_; }

    // The pane as it stands, in one server command so that nothing arrives between.
    Screen capture() {
        Screen s(cols_, rows_);
        CmdResult r = tmux({"display-message", "-p", "#{alternate_on} #{cursor_x} #{cursor_y}", ";", "capture-pane",
                            "-p", "-e", "-N"});
        const size_t eol = r.out.find('\n');
        if (r.status != 0 || eol == std::string::npos) return s;
        int alt = 0, x = 0, y = 0;  // the cursor 0-based, as tmux counts
        if (sscanf(r.out.c_str(), "%d %d %d", &alt, &x, &y) != 3) return s;
        s.feed_lines(r.out.substr(eol + 1));
        s.alternate = alt != 0;
        s.x = x + 1;
        s.y = y + 1;
        return s;
    }

    // Captures until ok holds or ms pass; the last capture stays in *last.
    bool poll_until(const std::function<bool(const Screen&)>& ok, int ms, Screen* last) {
        const long long deadline = kutest::now_ms() + ms;
        for (;;) {
            *last = capture();
            if (ok(*last)) return true;
            if (kutest::now_ms() > deadline) return false;
            kutest::pause_ms(15);
        }
    }

    void go() { kutest::write_file(ctl_ / "go", ""); }
    // From now on, every byte the pane's programs write to the terminal goes to the file.
    bool record(const std::string& path) {
        return tmux({"pipe-pane", "-t", "ku", "-o", "cat >>" + quote(path)}).status == 0;
    }
    // A file in the pane's own scratch folder, for the script's lines.
    std::string ctl_file(const std::string& name) const { return ctl_ / name; }
    // ku's exit status as the script saw it; -1 while ku runs.
    int status() const {
        if (!kutest::file_exists(ctl_ / "status")) return -1;
        return atoi(kutest::read_file(ctl_ / "status").c_str());
    }
    void keys(const std::string& k) { tmux({"send-keys", "-t", "ku", k}); }
    // Types keys (tmux key names) once ku reads single keys (at its prompt, in
    // its end wait): the echo and the line editing off.
    bool type_at_prompt(const std::vector<std::string>& k) {
        CmdResult r = tmux({"display-message", "-p", "#{pane_tty}"});
        if (r.status != 0 || r.out.empty()) return false;
        const int fd = open(r.out.substr(0, r.out.find('\n')).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return false;
        const long long deadline = kutest::now_ms() + 30000;
        while (!echo_off(fd) && kutest::now_ms() < deadline) kutest::pause_ms(10);
        const bool raw = echo_off(fd);
        close(fd);
        if (!raw) return false;
        std::vector<std::string> args = {"send-keys", "-t", "ku"};
        args.insert(args.end(), k.begin(), k.end());
        return tmux(args).status == 0;
    }

    // The pane before ku: the banner shown, the shell waiting.
    bool banner(Screen* before) {
        return poll_until([](const Screen& s) { return !s.alternate && s.text(2, 1, 15) == "the second line"; }, 30000,
                          before);
    }

private:
    int cols_, rows_;
    ScratchDir ctl_;
    std::string socket_;
    std::string socket_option_ = "-S";
    bool started_ = false;

    CmdResult tmux(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"tmux", socket_option_, socket_, "-f", "/dev/null"};
        all.insert(all.end(), args.begin(), args.end());
        return run_cmd(all);
    }
};

// ---- The same run against ku's own console model ------------------------------

struct ModelScreen {
    bool ok = false;
    Cell cells[SCREEN_ROWS][SCREEN_COLS];
    int cursor_x = 0, cursor_y = 0;  // 1-based whole-screen
};

int snapshot_fd = -1;

// At the end wait: the model as the wait shows it goes to the test, and the
// run ends there (the restore after the wait is not wanted, nor the wait).
void snapshot_and_end(unsigned) {
    ModelScreen m;
    for (int y = 1; y <= SCREEN_ROWS; y++)
        for (int x = 1; x <= SCREEN_COLS; x++) m.cells[y - 1][x - 1] = seam::cell(x, y);
    model_cursor(&m.cursor_x, &m.cursor_y);
    m.ok = true;
    const char* p = reinterpret_cast<const char*>(&m);
    size_t left = sizeof m;
    while (left > 0) {
        ssize_t w = write(snapshot_fd, p, left);
        if (w <= 0) break;
        p += w;
        left -= static_cast<size_t>(w);
    }
    _exit(0);
}

// ku_main in a child in dir, its display a terminal display into /dev/null (so
// that progress marks go through the model as they do on a terminal). With
// keys, standard input is a terminal on which they are typed at the prompt.
ModelScreen model_run(const std::string& dir, const std::vector<std::string>& args, const std::string& keys = "") {
    ModelScreen m;
    int p[2];
    if (pipe(p) != 0) return m;
    int master = -1, slave = -1;
    if (!keys.empty()) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return m;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0) return m;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(slave >= 0 ? slave : null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (chdir(dir.c_str()) != 0) _exit(126);
        snapshot_fd = p[1];
        seam::reset();
        seam::force_terminal(null_fd, false);
        seam::set_delay_hook(snapshot_and_end);
        std::vector<std::string> copies = {"ku"};
        for (const auto& a : args) copies.push_back(a);
        std::vector<char*> argv;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        ku_main(static_cast<int>(copies.size()), argv.data());
        _exit(125);  // ended without its wait
    }
    close(p[1]);
    if (slave >= 0) {
        const long long deadline = kutest::now_ms() + 30000;
        while (!echo_off(slave) && kutest::now_ms() < deadline) kutest::pause_ms(5);
        if (write(master, keys.data(), keys.size()) < 0) kill(pid, SIGKILL);
    }
    std::string got = read_to_end(p[0], pid, 60000);
    int status = 0;
    waitpid(pid, &status, 0);
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
    if (got.size() == sizeof m) memcpy(&m, got.data(), sizeof m);
    return m;
}

// ---- Comparing -----------------------------------------------------------------

// Empty when the live screen shows the model in its top-left 80x25 corner,
// with the terminal's cursor where the model's is, and nothing outside it.
std::string differences(const ModelScreen& model, const Screen& live) {
    for (int y = 1; y <= live.rows; y++)
        for (int x = 1; x <= live.cols; x++) {
            const kutest::TermCell& t = live.at(x, y);
            bool same;
            std::string want;
            if (x <= SCREEN_COLS && y <= SCREEN_ROWS) {
                const Cell& m = model.cells[y - 1][x - 1];
                same = kutest::looks_like(m, t);
                want = "'" + std::string(1, static_cast<char>(m.ch)) + "' attr " + std::to_string(m.attr);
            } else {
                same = t == kutest::TermCell{};
                want = "blank in the terminal's colours";
            }
            if (!same)
                return "cell " + std::to_string(x) + "," + std::to_string(y) + ": model " + want + ", terminal '" +
                       std::string(1, static_cast<char>(t.ch)) + "' fg " + std::to_string(t.fg) + " bg " +
                       std::to_string(t.bg) + "\n" + live.dump();
        }
    if (live.x != model.cursor_x || live.y != model.cursor_y)
        return "cursor at " + std::to_string(live.x) + "," + std::to_string(live.y) + ", model's at " +
               std::to_string(model.cursor_x) + "," + std::to_string(model.cursor_y);
    return "";
}

// The window as the live screen shows it during the wait: the box white on
// magenta, its shadow black, the person's screen (the model's start) around it.
void expect_window_geometry(const Screen& live) {
    for (int y = 1; y <= SCREEN_ROWS; y++)
        for (int x = 1; x <= SCREEN_COLS; x++) {
            const kutest::TermCell& t = live.at(x, y);
            const bool shadow = (y == 22 && x >= 10 && x <= 72) || (x == 72 && y >= 5 && y <= 21);
            const bool box = x >= 9 && x <= 71 && y >= 4 && y <= 21;
            const bool inner = x >= 10 && x <= 70 && y >= 5 && y <= 20;
            SCOPED_TRACE("cell " + std::to_string(x) + "," + std::to_string(y));
            if (shadow) {
                ASSERT_EQ(t.ch, ' ');
                ASSERT_EQ(t.bg, 0);
            } else if (box) {
                ASSERT_EQ(t.bg, 5);
                if (t.ch != ' ') {
                    ASSERT_EQ(t.fg, 15);
                }
                if (!inner) {
                    ASSERT_EQ(t.ch, ' ');  // the box's margin stays clear
                }
            } else {
                ASSERT_EQ(t.ch, ' ');
                ASSERT_EQ(t.bg, 0);
            }
        }
}

// ---- One ku run, in tmux and in the model ---------------------------------------

enum class Seen { matched, mismatched, missed };

struct LiveRun {
    Seen seen = Seen::missed;
    std::string why;
    Screen before, during, after;
    int status = -1;
};

// What a person types at ku's prompt: tmux key names for the pane, and the
// bytes they send for the model's run.
struct Typing {
    std::vector<std::string> tmux_keys;
    std::string bytes;
};

// What a terminal shows after text is written at the cursor.
Screen printed(Screen s, const std::string& text) {
    s.print(text);
    return s;
}

// What the same command writes in plain mode, run in dir: standard output (a
// listing) comes before standard error (its fatal message, if any).
std::string plain_text(const std::vector<std::string>& args, const std::string& dir) {
    const kutest::RunResult r = kutest::run_ku(args, dir);
    return r.out + r.err;
}

// Runs ku in a pane of cols x rows in tmux_dir and against the model in
// model_dir. final_text, on the window's last written row, tells that ku has
// reached its end wait; text is what it leaves on the normal screen.
LiveRun live_run(int cols, int rows, const std::string& tmux_dir, const std::string& model_dir,
                 const std::vector<std::string>& args, const std::string& final_text, const std::string& text,
                 const Typing& typing = {}) {
    LiveRun run;
    const ModelScreen model = model_run(model_dir, args, typing.bytes);
    if (!model.ok) {
        run.seen = Seen::mismatched;
        run.why = "the model run did not reach its end wait";
        return run;
    }
    TmuxPane pane(cols, rows, tmux_dir, ku_line(args));
    if (!pane.started() || !pane.banner(&run.before)) {
        run.seen = Seen::mismatched;
        run.why = "tmux pane did not start";
        return run;
    }
    pane.go();
    if (!typing.tmux_keys.empty() && !pane.type_at_prompt(typing.tmux_keys)) {
        run.seen = Seen::mismatched;
        run.why = "the prompt did not take the echo away";
        return run;
    }
    bool saw_end = false;
    std::string last_diff;
    const bool matched = pane.poll_until(
        [&](const Screen& s) {
            if (!s.alternate) return pane.status() >= 0;  // ended: give up
            bool at_end = false;
            for (int y = 5; y <= 20 && !at_end; y++) at_end = s.text(y, 10, 70).find(final_text) != std::string::npos;
            if (!at_end) return false;
            saw_end = true;
            last_diff = differences(model, s);
            return last_diff.empty();
        },
        60000, &run.during);
    if (matched && run.during.alternate) {
        run.seen = Seen::matched;
    } else {
        run.seen = saw_end ? Seen::mismatched : Seen::missed;
        run.why = saw_end ? last_diff : "the end wait was not seen";
    }
    const Screen want = printed(run.before, text);
    pane.poll_until([&](const Screen& s) { return pane.status() >= 0 && s.shows_same(want); }, 60000, &run.after);
    run.status = pane.status();
    return run;
}

void put_files(const std::string& dir) {
    std::string note, code;
    for (int i = 0; i < 40; i++) note += "a note on line " + std::to_string(i) + ", a note\n";
    for (int i = 0; i < 300; i++)
        code += "int f" + std::to_string(i % 17) + "(void) { return " + std::to_string(i) + "; }\n";
    kutest::write_file(dir + "/NOTE.TXT", note);
    kutest::write_file(dir + "/CODE.C", code);
}

// ku a and then ku l of its archive, on a terminal of the given size: each
// run's live screen during its end wait equals the model, and afterwards the
// terminal's normal screen is back as it was, with the run's text written on
// it as the same run writes it in plain mode.
void check_window_runs(int cols, int rows) {
    const struct {
        std::vector<std::string> args;
        const char* final_text;
        std::vector<std::string> rows;  // window rows from the top, columns 10..
    } runs[] = {
        {{"a", "BOOKS", "NOTE.TXT", "CODE.C"}, "  2 files", {"Adding NOTE.TXT ", "Adding CODE.C ", "  2 files"}},
        {{"l", "BOOKS"},
         "  2 files",
         {"Filename         Original Compressed Ratio CRC Method", "NOTE.TXT ", "CODE.C ", "  2 files"}},
    };
    // A missed end wait (a machine too loaded to look within 2 s) is run again.
    for (int attempt = 0;; attempt++) {
        ScratchDir tmux_dir, model_dir, plain_dir;
        put_files(tmux_dir.path());
        put_files(model_dir.path());
        put_files(plain_dir.path());
        bool missed = false;
        for (const auto& r : runs) {
            SCOPED_TRACE(r.args[0] + " on " + std::to_string(cols) + "x" + std::to_string(rows));
            const std::string text = plain_text(r.args, plain_dir.path());
            LiveRun live = live_run(cols, rows, tmux_dir.path(), model_dir.path(), r.args, r.final_text, text);
            if (live.seen == Seen::missed && attempt < 2) {
                missed = true;
                break;
            }
            ASSERT_EQ(live.seen, Seen::matched) << live.why;
            expect_window_geometry(live.during);
            for (size_t i = 0; i < r.rows.size(); i++) {
                const int y = 5 + static_cast<int>(i);
                EXPECT_EQ(live.during.text(y, 10, 9 + static_cast<int>(r.rows[i].size())), r.rows[i]) << "row " << y;
            }
            EXPECT_EQ(live.status, 0);
            const Screen want = printed(live.before, text);
            EXPECT_TRUE(live.after.shows_same(want)) << "after:\n" << live.after.dump() << "wanted:\n" << want.dump();
            EXPECT_FALSE(live.after.alternate);
        }
        if (!missed) return;
    }
}

class Terminal : public testing::Test {
protected:
    void SetUp() override {
        if (!tmux_present()) GTEST_SKIP() << "tmux is not installed";
    }
};

TEST_F(Terminal, WindowOn80x25MatchesTheModelAndTheScreenComesBack) { check_window_runs(80, 25); }

TEST_F(Terminal, WindowOnALargerTerminalStandsInItsTopLeftCorner) { check_window_runs(120, 40); }

// An answer typed at the "New filename: " prompt, with an erase in it, is shown
// through the model: the live screen during the end wait is still the model's;
// afterwards the normal screen holds the window's lines, the answer as typed.
TEST_F(Terminal, TypedAnswerAtThePromptKeepsTheScreenTheModels) {
    const Typing typing{{"NEX", "BSpace", "W.TXT", "Enter"}, "NEX\x7fW.TXT\r"};
    const std::vector<std::string> rows = {"Can't open NO/NOTE.TXT", "New filename: NEW.TXT", "Extracting NEW.TXT .",
                                           "Extracting CODE.C ..", "  2 files"};
    for (int attempt = 0;; attempt++) {
        ScratchDir tmux_dir, model_dir;
        for (const std::string& d : {tmux_dir.path(), model_dir.path()}) {
            put_files(d);
            const kutest::Bytes arc =
                kutest::archive(kutest::stored("NO/NOTE.TXT", kutest::read_file(d + "/NOTE.TXT")) +
                                kutest::stored("CODE.C", kutest::read_file(d + "/CODE.C")));
            kutest::write_file(d + "/BOOKS.KUH", arc);
        }
        std::string text;
        for (const auto& r : rows) text += r + "\n";
        LiveRun live = live_run(80, 25, tmux_dir.path(), model_dir.path(), {"x", "BOOKS"}, "  2 files", text, typing);
        if (live.seen == Seen::missed && attempt < 2) continue;
        ASSERT_EQ(live.seen, Seen::matched) << live.why;
        expect_window_geometry(live.during);
        for (size_t i = 0; i < rows.size(); i++) {
            const int y = 5 + static_cast<int>(i);
            EXPECT_EQ(live.during.text(y, 10, 9 + static_cast<int>(rows[i].size())), rows[i]) << "row " << y;
        }
        EXPECT_EQ(live.status, 0);
        EXPECT_TRUE(live.after.shows_same(printed(live.before, text))) << "after:\n" << live.after.dump();
        EXPECT_EQ(kutest::read_file(tmux_dir / "NEW.TXT"), kutest::read_file(tmux_dir / "NOTE.TXT"));
        return;
    }
}

// The archive with its second member's header damaged in its name: the first is
// listed or extracted, then the run ends with "Header sum error".
kutest::Bytes second_header_damaged(const std::string& dir) {
    kutest::Bytes arc = kutest::read_file(dir + "/BOOKS.KUH");
    const std::vector<kutest::FoundMember> found = kutest::members_in(arc);
    if (found.size() != 2) return "";
    const size_t name_at = found[1].at + kutest::kHeaderLead + kutest::kNameAt;
    arc[name_at] = static_cast<char>(arc[name_at] ^ 0x20);
    return arc;
}

// The two files stored, a byte of the second one's data changed: its CRC
// check fails.
kutest::Bytes second_data_damaged(const std::string& dir) {
    kutest::Bytes arc = kutest::archive(kutest::stored("NOTE.TXT", kutest::read_file(dir + "/NOTE.TXT")) +
                                        kutest::stored("CODE.C", kutest::read_file(dir + "/CODE.C")));
    const size_t at = arc.size() - 40;
    arc[at] = static_cast<char>(arc[at] ^ 0x55);
    return arc;
}

// However the run ends, the normal screen comes back and holds what plain mode
// writes: the lines the window showed, a fatal message last.
TEST_F(Terminal, EveryEndLeavesThePlainTextOnTheNormalScreen) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        kutest::Bytes (*damage)(const std::string& dir);
        std::string ending;  // how plain mode's text ends the run
    } cases[] = {
        {"a fatal error after a row of the listing", {"l", "BOOKS"}, second_header_damaged, "\nHeader sum error\n"},
        {"a fatal error after a member extracted", {"x", "BOOKS"}, second_header_damaged, "\nHeader sum error\n"},
        {"a CRC error", {"x", "BOOKS"}, second_data_damaged, "CRC error\r\n  2 files\n"},
        {"a bad command line", {"q", "BOOKS"}, nullptr, "Usage:"},
        {"no archive", {"l", "NONE"}, nullptr, "\nCan't open archive 'NONE'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir, plain_dir;
        for (const std::string& d : {dir.path(), plain_dir.path()}) {
            put_files(d);
            ASSERT_EQ(kutest::run_ku({"a", "BOOKS", "NOTE.TXT", "CODE.C"}, d).status, 0);
            if (c.damage) kutest::write_file(d + "/BOOKS.KUH", c.damage(d));
        }
        const std::string text = plain_text(c.args, plain_dir.path());
        EXPECT_NE(text.find(c.ending), std::string::npos) << text;
        TmuxPane pane(80, 25, dir.path(), ku_line(c.args));
        Screen before, after;
        ASSERT_TRUE(pane.started());
        ASSERT_TRUE(pane.banner(&before));
        const Screen want = printed(before, text);
        pane.go();
        const bool as_wanted =
            pane.poll_until([&](const Screen& s) { return pane.status() >= 0 && s.shows_same(want); }, 30000, &after);
        EXPECT_TRUE(as_wanted) << "terminal:\n" << after.dump() << "wanted:\n" << want.dump();
        EXPECT_FALSE(after.alternate);
        EXPECT_EQ(pane.status(), 1);
    }
}

TEST_F(Terminal, InterruptDuringTheWaitRestoresTheTerminalAndRemovesTheTemporaryArchive) {
    const std::vector<std::string> keep = {"BOOKS.KUH", "CODE.C", "NOTE.TXT"};
    for (int attempt = 0;; attempt++) {
        ScratchDir dir;
        put_files(dir.path());
        ASSERT_EQ(kutest::run_ku({"a", "BOOKS", "NOTE.TXT", "CODE.C"}, dir.path()).status, 0);
        const kutest::Bytes arc = kutest::read_file(dir / "BOOKS.KUH");
        // Nothing to delete: the unused temporary archive stays until the end
        // (unnamed where the file system allows, so it need not show in the folder).
        const std::string text = plain_text({"d", "BOOKS", "NONE.TXT"}, dir.path());
        TmuxPane pane(80, 25, dir.path(), ku_line({"d", "BOOKS", "NONE.TXT"}));
        Screen before, during, after;
        ASSERT_TRUE(pane.started());
        ASSERT_TRUE(pane.banner(&before));
        pane.go();
        const bool waiting = pane.poll_until(
            [&](const Screen& s) {
                if (!s.alternate) return pane.status() >= 0;
                return s.text(5, 10, 18) == "  0 files";
            },
            60000, &during);
        if (!(waiting && during.alternate) && attempt < 2) continue;  // the wait was missed: again
        ASSERT_TRUE(waiting && during.alternate) << during.dump();
        pane.keys("C-c");
        const Screen want = printed(before, text);
        const bool restored =
            pane.poll_until([&](const Screen& s) { return pane.status() >= 0 && s.shows_same(want); }, 30000, &after);
        EXPECT_TRUE(restored) << "terminal:\n" << after.dump() << "wanted:\n" << want.dump();
        EXPECT_FALSE(after.alternate);
        EXPECT_EQ(pane.status(), 128 + SIGINT);
        EXPECT_EQ(kutest::extra_files(dir.path(), keep), std::vector<std::string>{});
        EXPECT_EQ(kutest::read_file(dir / "BOOKS.KUH"), arc);
        return;
    }
}

// A key pressed during the end wait ends it and is taken: the shell does not
// get it. The normal screen then holds the listing as plain mode writes it.
TEST_F(Terminal, AKeyEndsTheWaitAndIsNotLeftForTheShell) {
    for (int attempt = 0;; attempt++) {
        ScratchDir dir, out;
        put_files(dir.path());
        ASSERT_EQ(kutest::run_ku({"a", "BOOKS", "NOTE.TXT", "CODE.C"}, dir.path()).status, 0);
        const std::string text = plain_text({"l", "BOOKS"}, dir.path());
        // After ku, whatever waits in the terminal's input goes to a file.
        const std::string left = out / "left";
        TmuxPane pane(
            80, 25, dir.path(), ku_line({"l", "BOOKS"}),
            "stty -icanon -echo min 0 time 5\ndd bs=64 count=1 2>/dev/null >" + quote(left) + "\nstty icanon echo\n");
        Screen before, during, after;
        ASSERT_TRUE(pane.started());
        ASSERT_TRUE(pane.banner(&before));
        pane.go();
        const bool waiting = pane.poll_until(
            [&](const Screen& s) { return s.alternate ? s.text(8, 10, 18) == "  2 files" : pane.status() >= 0; }, 60000,
            &during);
        if (!(waiting && during.alternate) && attempt < 2) continue;  // the wait was missed: again
        ASSERT_TRUE(waiting && during.alternate) << during.dump();
        ASSERT_TRUE(pane.type_at_prompt({"y"}));
        const Screen want = printed(before, text);
        const bool ended =
            pane.poll_until([&](const Screen& s) { return pane.status() >= 0 && s.shows_same(want); }, 30000, &after);
        EXPECT_TRUE(ended) << "terminal:\n" << after.dump() << "wanted:\n" << want.dump();
        EXPECT_EQ(pane.status(), 0);
        EXPECT_TRUE(kutest::file_exists(left));
        EXPECT_EQ(kutest::read_file(left), "");
        return;
    }
}

// Member data into a pipe (here to cat) keeps the terminal plain: nothing is
// drawn, so that a pager at the pipe's end has the terminal to itself.
TEST_F(Terminal, PrintIntoAPipeDrawsNothing) {
    ScratchDir dir, out;
    put_files(dir.path());
    ASSERT_EQ(kutest::run_ku({"a", "BOOKS", "NOTE.TXT", "CODE.C"}, dir.path()).status, 0);
    TmuxPane pane(80, 25, dir.path(), ku_line({"p", "BOOKS", "NOTE.TXT"}) + " | cat");
    Screen before, after;
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.banner(&before));
    const std::string bytes = out / "bytes";
    ASSERT_TRUE(pane.record(bytes));
    pane.go();
    const bool ended = pane.poll_until(
        [&](const Screen&) {
            return pane.status() >= 0 && kutest::file_exists(bytes) &&
                   kutest::read_file(bytes).find("  1 files") != std::string::npos;
        },
        30000, &after);
    ASSERT_TRUE(ended) << after.dump();
    const std::string got = kutest::read_file(bytes);
    EXPECT_EQ(got.find('\x1b'), std::string::npos) << kutest::brief(got);
    EXPECT_NE(got.find("a note on line 39, a note"), std::string::npos);
    EXPECT_NE(got.find("===== NOTE.TXT ====="), std::string::npos);
    EXPECT_EQ(pane.status(), 0);
}

}  // namespace
