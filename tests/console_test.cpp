// console_test.cpp: the console model (window, cursor, wrap, scroll, colours,
// saved rectangles) and both displays, step by step and through a whole run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ansiscreen.h"
#include "answer.h"
#include "clock.h"
#include "console.h"
#include "console_seam.h"
#include "display.h"
#include "errout.h"
#include "exits.h"
#include "inprocess.h"
#include "model.h"
#include "testutil.h"
#include "transcript.h"

using namespace ku;

namespace {

struct Expect {
    int x, y;
    char ch;
    uint8_t attr;
};

struct ModelCase {
    const char* name;
    std::function<void()> ops;
    std::vector<Expect> cells;
    int wherex, wherey;  // window-relative cursor afterwards
};

// Reads what a descriptor has collected so far (its read end is non-blocking).
std::string drain(int fd) {
    std::string s;
    char block[4096];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n <= 0) return s;
        s.append(block, static_cast<size_t>(n));
    }
}

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int p[2];
        if (pipe(p) != 0) throw std::runtime_error("pipe");
        r = p[0];
        w = p[1];
        fcntl(r, F_SETFL, O_NONBLOCK);
    }
    ~Pipe() {
        close(r);
        close(w);
    }
};

// Standard error into a pipe for the life of the object.
class StderrCapture {
public:
    StderrCapture() : saved_(dup(2)) { dup2(pipe_.w, 2); }
    ~StderrCapture() {
        dup2(saved_, 2);
        close(saved_);
    }
    std::string text() { return drain(pipe_.r); }

private:
    Pipe pipe_;
    int saved_;
};

// The terminal display's picture equals the console model.
void expect_shows_model(const kutest::AnsiScreen& t) {
    for (int row = 1; row <= SCREEN_ROWS; row++)
        for (int col = 1; col <= SCREEN_COLS; col++) {
            const Cell m = seam::cell(col, row);
            const kutest::TermCell c = t.at(col, row);
            ASSERT_TRUE(kutest::looks_like(m, c))
                << "cell " << col << "," << row << ": model " << int(m.ch) << "/" << int(m.attr) << " terminal "
                << int(c.ch) << "/" << c.fg << "/" << c.bg;
        }
}

bool is_start_screen() {
    for (int y = 1; y <= SCREEN_ROWS; y++)
        for (int x = 1; x <= SCREEN_COLS; x++) {
            Cell c = seam::cell(x, y);
            if (c.ch != ' ' || c.attr != 0x07) return false;
        }
    return true;
}

class Console : public testing::Test {
protected:
    void SetUp() override {
        seam::force_plain();
        seam::reset();
    }
    void TearDown() override {
        seam::force_plain();
        seam::reset();
    }
};

TEST_F(Console, OperationsChangeTheModel) {
    const std::vector<ModelCase> cases = {
        {"text at the window-relative cursor",
         [] {
             window(10, 5, 20, 8);
             gotoxy(2, 3);
             cprintf("AB");
         },
         {{11, 7, 'A', 0x07}, {12, 7, 'B', 0x07}, {10, 7, ' ', 0x07}},
         4,
         3},
        {"window homes the cursor",
         [] {
             gotoxy(30, 10);
             window(10, 5, 20, 8);
             putch('Q');
         },
         {{10, 5, 'Q', 0x07}},
         2,
         1},
        {"gotoxy outside the window is ignored",
         [] {
             window(10, 5, 20, 8);
             gotoxy(3, 2);
             gotoxy(12, 1);
             gotoxy(1, 5);
             gotoxy(0, 1);
             putch('Q');
         },
         {{12, 6, 'Q', 0x07}},
         4,
         2},
        {"wrap past the right edge to the next row's first column",
         [] {
             window(10, 5, 12, 8);
             cprintf("ABCD");
         },
         {{10, 5, 'A', 0x07}, {12, 5, 'C', 0x07}, {13, 5, ' ', 0x07}, {10, 6, 'D', 0x07}},
         2,
         2},
        {"line feed keeps the column, carriage return goes to the first",
         [] {
             window(10, 5, 20, 8);
             cprintf("AB\nC\rD\r\nE");
         },
         {{10, 5, 'A', 0x07}, {11, 5, 'B', 0x07}, {10, 6, 'D', 0x07}, {12, 6, 'C', 0x07}, {10, 7, 'E', 0x07}},
         2,
         3},
        {"colours make the attribute, foreground low, background high",
         [] {
             textcolor(15);
             textbackground(5);
             putch('a');
             textcolor(1);
             putch('b');
             textbackground(14);
             putch('c');
         },
         {{1, 1, 'a', 0x5F}, {2, 1, 'b', 0x51}, {3, 1, 'c', 0xE1}},
         4,
         1},
        {"the last row's wrap scrolls the window and clears in the current attribute",
         [] {
             window(10, 5, 12, 6);
             cprintf("ABCDEF");
             textbackground(5);
             cprintf("G");
         },
         {{10, 5, 'D', 0x07}, {12, 5, 'F', 0x07}, {10, 6, 'G', 0x57}, {11, 6, ' ', 0x07}},
         2,
         2},
        {"a line feed on the last row scrolls; outside the window nothing moves",
         [] {
             gotoxy(9, 5);
             cprintf("L");
             gotoxy(13, 5);
             cprintf("R");
             gotoxy(9, 6);
             cprintf("l");
             window(10, 5, 12, 6);
             cprintf("AB\r\nCD");
             textcolor(15);
             textbackground(1);
             cprintf("\n");
         },
         {{10, 5, 'C', 0x07},
          {11, 5, 'D', 0x07},
          {10, 6, ' ', 0x1F},
          {12, 6, ' ', 0x1F},
          {9, 5, 'L', 0x07},
          {13, 5, 'R', 0x07},
          {9, 6, 'l', 0x07}},
         3,
         2},
        {"a window of whole rows scrolls its rows only",
         [] {
             gotoxy(1, 19);
             cprintf("above");
             gotoxy(1, 23);
             cprintf("below");
             window(1, 20, 80, 22);
             cprintf("one\r\ntwo\r\nthree\r\nfour");
         },
         {{1, 19, 'a', 0x07},
          {1, 23, 'b', 0x07},
          {2, 20, 'w', 0x07},
          {2, 21, 'h', 0x07},
          {2, 22, 'o', 0x07},
          {5, 22, ' ', 0x07},
          {3, 21, 'r', 0x07}},
         5,
         3},
        {"clrscr clears the window in the current attribute and homes the cursor",
         [] {
             cprintf("outside");
             window(3, 2, 5, 3);
             cprintf("xyz");
             textbackground(5);
             textcolor(15);
             clrscr();
         },
         {{1, 1, 'o', 0x07}, {3, 2, ' ', 0x5F}, {5, 3, ' ', 0x5F}, {6, 2, ' ', 0x07}, {3, 4, ' ', 0x07}},
         1,
         1},
        {"backspace moves left within the row, not past its first column",
         [] {
             window(10, 5, 20, 8);
             cprintf("AB\bC\r\b\bD");
         },
         {{10, 5, 'D', 0x07}, {11, 5, 'C', 0x07}, {12, 5, ' ', 0x07}},
         2,
         1},
        {"a bell is ignored", [] { cprintf("A\aB"); }, {{1, 1, 'A', 0x07}, {2, 1, 'B', 0x07}, {3, 1, ' ', 0x07}}, 3, 1},
        {"the bottom-right cell of the whole screen scrolls the screen",
         [] {
             cprintf("top");
             gotoxy(80, 25);
             cprintf("Z");
         },
         {{1, 1, ' ', 0x07}, {80, 24, 'Z', 0x07}, {80, 25, ' ', 0x07}},
         1,
         25},
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.name);
        seam::reset();
        c.ops();
        for (const Expect& e : c.cells) {
            const Cell got = seam::cell(e.x, e.y);
            EXPECT_EQ(got.ch, static_cast<uint8_t>(e.ch)) << "at " << e.x << "," << e.y;
            EXPECT_EQ(got.attr, e.attr) << "at " << e.x << "," << e.y;
        }
        EXPECT_EQ(wherex(), c.wherex);
        EXPECT_EQ(wherey(), c.wherey);
    }
}

TEST_F(Console, SavedRectangleIsCharThenAttributeRowByRow) {
    textbackground(1);
    gotoxy(3, 2);
    cprintf("ab");
    gotoxy(3, 3);
    cprintf("cd");
    uint8_t block[8];
    ASSERT_EQ(gettext(3, 2, 4, 3, block), 1);
    const uint8_t want[8] = {'a', 0x17, 'b', 0x17, 'c', 0x17, 'd', 0x17};
    EXPECT_EQ(memcmp(block, want, sizeof want), 0);

    // Back somewhere else, and the round trip of a larger rectangle.
    ASSERT_EQ(puttext(70, 24, 71, 25, block), 1);
    EXPECT_EQ(seam::cell(71, 25).ch, 'd');
    EXPECT_EQ(seam::cell(70, 24).attr, 0x17);
    std::vector<uint8_t> all(2 * 80 * 25), again(2 * 80 * 25);
    ASSERT_EQ(gettext(1, 1, 80, 25, all.data()), 1);
    clrscr();
    ASSERT_EQ(puttext(1, 1, 80, 25, all.data()), 1);
    ASSERT_EQ(gettext(1, 1, 80, 25, again.data()), 1);
    EXPECT_EQ(all, again);
}

TEST_F(Console, RectanglesOffTheScreenAreRefused) {
    uint8_t block[2 * 81 * 26] = {};
    EXPECT_EQ(gettext(0, 1, 5, 5, block), 0);
    EXPECT_EQ(gettext(1, 1, 81, 25, block), 0);
    EXPECT_EQ(gettext(5, 5, 4, 5, block), 0);
    EXPECT_EQ(puttext(1, 20, 5, 26, block), 0);
    EXPECT_TRUE(is_start_screen());
    window(0, 0, 90, 30);  // refused: the window stays the whole screen
    gotoxy(80, 25);
    EXPECT_EQ(wherex(), 80);
}

TEST_F(Console, PlainModeWritesConsoleTextVerbatim) {
    StderrCapture cap;
    window(10, 5, 70, 20);
    textbackground(5);
    clrscr();  // clearing and colours send nothing
    cprintf("Adding %s ", "NOTE.TXT");
    err_write(".", 1);
    cprintf(" %d.%d%%\r\n", 54, 3);
    err_write("17", 2);
    cprintf("  %d files\n", 1);
    // The model is kept in plain mode too.
    EXPECT_EQ(seam::cell(10, 5).ch, 'A');
    EXPECT_EQ(seam::cell(10, 5).attr, 0x57);
    const std::string long_name(3000, 'n');
    cprintf("%s\r\n", long_name.c_str());
    EXPECT_EQ(cap.text(), "Adding NOTE.TXT . 54.3%\r\n17  1 files\n" + long_name + "\r\n");
    EXPECT_FALSE(console_terminal_mode());
}

// Console text is formatted as the C library formats it, whatever the format:
// the plain texts with %s, %d and %% and every other kind, at the edges of the
// local buffer too.
TEST_F(Console, ConsoleTextIsFormattedAsSnprintfFormatsIt) {
    const std::string fits(1022, 'f'), fills(1023, 'g'), over(1024, 'h');
    struct Case {
        std::function<int(char*, size_t)> expected;
        std::function<int()> printed;
    };
#define KU_CASE(...) \
    Case { [&](char* b, size_t n) { return snprintf(b, n, __VA_ARGS__); }, [&] { return cprintf(__VA_ARGS__); } }
    const Case cases[] = {
        KU_CASE("Adding %s ", "SMALL/F00001.TXT"),
        KU_CASE(" %d.%d%%\r\n", 54, 3),
        KU_CASE("%d %d %d %d", 0, -7, 2147483647, -2147483647 - 1),
        KU_CASE("100%% %s%s|", "", "x"),
        KU_CASE("%5d|%-3d|%ld|%u|%c|%x", 42, 7, 123456789L, 4000000000u, 'k', 255),
        KU_CASE("%.3s|%8s", "abcdef", "ab"),
        KU_CASE("%s", fits.c_str()),
        KU_CASE("%s!", fits.c_str()),
        KU_CASE("%s", fills.c_str()),
        KU_CASE("%s%d", fills.c_str(), 5),
        KU_CASE("%s", over.c_str()),
    };
#undef KU_CASE
    for (const Case& c : cases) {
        StderrCapture cap;
        std::vector<char> want(4096);
        const int n = c.expected(want.data(), want.size());
        EXPECT_EQ(c.printed(), n);
        EXPECT_EQ(cap.text(), std::string(want.data(), static_cast<size_t>(n)));
    }
}

TEST_F(Console, PlainModeSkipsWaits) {
    // Nothing to look at: a long wait must not be made (the test would time out).
    delay(1000u * 3600u);
    SUCCEED();
}

TEST_F(Console, ShownNamesAreVerbatimIntoAPipeAndSafeOnATerminal) {
    const char name[] = "A\x1b[2J\x07\x7f\x80\x9f\xa0\xe9.C";
    {
        StderrCapture cap;
        console_init(StdoutUse::none);
        EXPECT_STREQ(shown_name(name), name);
    }
    Pipe p;
    seam::force_terminal(p.w, true);
    EXPECT_STREQ(shown_name(name), "A?[2J????\xa0\xe9.C");
    seam::force_plain();
    // A listing goes to standard output: that stream decides.
    {
        StderrCapture cap;
        const int saved_out = dup(1);
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master) | unlockpt(master), 0);
        const int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(tty, 0);
        dup2(tty, 1);
        console_init(StdoutUse::listing);
        EXPECT_STREQ(shown_name(name), "A?[2J????\xa0\xe9.C");
        dup2(p.w, 1);
        console_init(StdoutUse::listing);
        EXPECT_STREQ(shown_name(name), name);
        dup2(saved_out, 1);
        close(saved_out);
        close(tty);
        close(master);
        seam::force_plain();
    }
}

class TerminalDisplay : public Console {
protected:
    Pipe pipe_;
    kutest::AnsiScreen term_{SCREEN_COLS, SCREEN_ROWS};
    std::string transcript_;  // what the terminal got after the alternate screen was left
    // The terminal's output up to the leave of the alternate screen paints
    // term_; the text after it is kept in transcript_.
    void update() {
        const std::string got = drain(pipe_.r);
        const std::string leave = "\x1b[0m\x1b[?1049l";
        const size_t at = term_.left == 0 ? got.find(leave) : std::string::npos;
        if (term_.left != 0) {
            transcript_ += got;
        } else if (at == std::string::npos) {
            term_.feed(got);
        } else {
            term_.feed(got.substr(0, at + leave.size()));
            transcript_ += got.substr(at + leave.size());
        }
    }
    void expect_cursor_as_model() {
        int x, y;
        model_cursor(&x, &y);
        EXPECT_EQ(term_.x, x);
        EXPECT_EQ(term_.y, y);
    }

public:
    // At the end wait of a whole run: the terminal shows the model.
    static TerminalDisplay* waiting;
    static bool waited;
    static void check_at_wait(unsigned) {
        waited = true;
        waiting->update();
        expect_shows_model(waiting->term_);
        waiting->expect_cursor_as_model();
    }
};

TerminalDisplay* TerminalDisplay::waiting;
bool TerminalDisplay::waited;

TEST_F(TerminalDisplay, ShowsTheModelStepByStep) {
    {
        StderrCapture cap;
        cprintf("person's screen");  // plain: before the display starts
    }
    seam::force_terminal(pipe_.w, true);
    EXPECT_TRUE(console_terminal_mode());
    update();
    EXPECT_EQ(term_.entered, 1);
    EXPECT_TRUE(term_.alternate);
    expect_shows_model(term_);

    uint8_t saved[2 * 64 * 19];
    gettext(9, 4, 72, 22, saved);
    window(10, 5, 70, 20);
    textcolor(15);
    textbackground(5);
    clrscr();
    update();
    expect_shows_model(term_);
    std::string plain;  // what plain mode would have written
    for (int i = 0; i < 30; i++) {
        cprintf("Adding F%02d.TXT ", i);
        err_write("..", 2);
        cprintf(" %d.%d%%\r\n", i, 5);
        plain += "Adding F" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".TXT .. " + std::to_string(i) +
                 ".5%\r\n";
        update();
        expect_shows_model(term_);
        expect_cursor_as_model();
    }
    textcolor(14);
    textbackground(3);
    cprintf("\xe9t\xe9\x01\x1b");  // the model's bytes, never a control byte out
    plain += "\xe9t\xe9\x01\x1b";
    update();
    expect_shows_model(term_);
    window(1, 1, 80, 25);
    puttext(9, 4, 72, 22, saved);
    gotoxy(3, 4);
    update();
    expect_shows_model(term_);
    EXPECT_EQ(term_.x, 3);
    EXPECT_EQ(term_.y, 4);

    console_leave();
    console_leave();
    update();
    EXPECT_EQ(term_.left, 1);
    EXPECT_FALSE(term_.alternate);
    EXPECT_EQ(term_.control_bytes, 0);
    // Then the run's text on the normal screen, once, as plain mode writes it.
    EXPECT_EQ(transcript_, plain);
}

// A whole run of ku_main on the terminal display: during the end wait and
// after the restore the terminal shows the model, and the run leaves the
// alternate screen once.
TEST_F(TerminalDisplay, ShowsTheModelThroughAWholeRun) {
    kutest::ScratchDir dir;
    std::vector<std::string> args = {"ku", "a", "ARC"};
    for (int i = 0; i < 30; i++) {
        char name[16];
        snprintf(name, sizeof name, "F%02d.TXT", i);
        kutest::write_file(dir / name, std::string(static_cast<size_t>(100 + 50 * i), static_cast<char>('a' + i % 26)));
        args.push_back(name);
    }
    fcntl(pipe_.w, F_SETPIPE_SZ, 1 << 20);  // the whole run's output fits in the pipe
    gotoxy(3, 4);
    seam::force_terminal(pipe_.w, true);
    waiting = this;
    waited = false;
    seam::set_delay_hook(check_at_wait);
    int status;
    {
        StderrCapture cap;
        kutest::WorkingFolder in(dir.path());
        status = kutest::run_ku_main(args);
    }
    seam::set_delay_hook(nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(waited);
    update();
    expect_shows_model(term_);
    EXPECT_EQ(term_.x, 3);
    EXPECT_EQ(term_.y, 4);
    EXPECT_EQ(term_.entered, 1);
    EXPECT_EQ(term_.left, 1);
    EXPECT_FALSE(term_.alternate);
    EXPECT_EQ(term_.control_bytes, 0);
    // After it, the run's text exactly as the same run writes it in plain mode.
    kutest::ScratchDir twin;
    for (size_t i = 3; i < args.size(); i++) kutest::write_file(twin / args[i], kutest::read_file(dir / args[i]));
    const std::vector<std::string> plain_args(args.begin() + 1, args.end());
    EXPECT_EQ(transcript_, kutest::run_ku(plain_args, twin.path()).err);
}

TEST_F(TerminalDisplay, OnlyChangesAreSent) {
    seam::force_terminal(pipe_.w, false);
    update();
    cprintf("x");
    const std::string one = drain(pipe_.r);
    EXPECT_LT(one.size(), 40u);
    EXPECT_NE(one.find('x'), std::string::npos);
    gotoxy(1, 1);
    cprintf("x");  // the same cell again: only the cursor moves
    EXPECT_EQ(drain(pipe_.r).find('x'), std::string::npos);
    console_leave();
}

TEST_F(TerminalDisplay, ErrorTextGoesThroughTheModelAsATeletype) {
    seam::force_terminal(pipe_.w, false);
    window(10, 5, 20, 8);
    textbackground(5);
    textcolor(15);
    clrscr();
    cprintf("Adding ");
    err_write("..", 2);  // at the cursor, in the cell's attribute
    EXPECT_EQ(seam::cell(17, 5).ch, '.');
    EXPECT_EQ(seam::cell(18, 5).attr, 0x5F);
    EXPECT_EQ(wherex(), 10);
    cprintf("%%");  // console text goes on after the marks
    EXPECT_EQ(seam::cell(19, 5).ch, '%');

    window(1, 1, 80, 25);
    gotoxy(79, 3);
    err_write("ab\nc", 4);  // wraps at column 80, line feed as CR LF
    EXPECT_EQ(seam::cell(80, 3).ch, 'b');
    EXPECT_EQ(seam::cell(1, 4).ch, ' ');
    EXPECT_EQ(seam::cell(1, 5).ch, 'c');
    EXPECT_EQ(seam::cell(1, 5).attr, 0x07);

    gotoxy(1, 25);
    cprintf("last");
    gotoxy(1, 2);
    cprintf("second");
    gotoxy(80, 25);
    err_write("z", 1);  // the whole screen scrolls
    EXPECT_EQ(seam::cell(1, 1).ch, 's');
    EXPECT_EQ(seam::cell(1, 24).ch, 'l');
    EXPECT_EQ(seam::cell(80, 24).ch, 'z');
    EXPECT_EQ(seam::cell(1, 25).ch, ' ');
    EXPECT_EQ(wherex(), 1);
    EXPECT_EQ(wherey(), 25);
    update();
    expect_shows_model(term_);
    console_leave();
}

TEST_F(TerminalDisplay, FatalMessageStandsAfterTheAlternateScreenIsLeft) {
    seam::force_terminal(pipe_.w, false);
    cprintf("in the window");
    {
        StderrCapture cap;
        // The display and standard error are the same pipe here, to see the order.
        dup2(pipe_.w, 2);
        const char msg[] = "\nCan't read\n";
        err_fatal(msg, sizeof msg - 1);
        const std::string all = drain(pipe_.r);
        const size_t leave = all.find("\x1b[?1049l");
        ASSERT_NE(leave, std::string::npos);
        // The window's text first, the fatal message last.
        EXPECT_EQ(all.substr(leave + 8), "in the window" + std::string(msg));
        // Once left, text goes to standard error plainly.
        err_write("..", 2);
        cprintf("x\r\n");
        EXPECT_EQ(drain(pipe_.r), "..x\r\n");
    }
}

TEST_F(TerminalDisplay, SignalLeavesTheAlternateScreenAndEndsTheRun) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        seam::force_terminal(pipe_.w, false);
        install_signal_handlers();
        cprintf("working");
        raise(SIGTERM);
        _exit(0);  // not reached
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    const std::string all = drain(pipe_.r);
    EXPECT_EQ(all.find("\x1b[?1049h"), 0u);
    const std::string tail = "\x1b[?1049lworking";  // the text shown, on the normal screen
    ASSERT_GE(all.size(), tail.size());
    EXPECT_EQ(all.substr(all.size() - tail.size()), tail);
}

// Standard input on a pseudo-terminal for the life of the object: keys are
// typed on its master once the prompt has taken the terminal's echo away (keys
// typed before would be edited by the terminal itself).
class TypedInput {
public:
    TypedInput() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pty");
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave_ < 0) throw std::runtime_error("no pty slave");
        saved_in_ = dup(0);
        dup2(slave_, 0);
    }
    ~TypedInput() {
        if (typer_.joinable()) typer_.join();
        dup2(saved_in_, 0);
        close(saved_in_);
        close(slave_);
        close(master_);
    }
    // The terminal's settings as they stand.
    termios settings() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }
    bool echo_off() const { return (settings().c_lflag & (ICANON | ECHO)) == 0; }
    // Types keys once the echo is off (gives up after 10 s).
    void type_when_raw(const std::string& keys) {
        if (typer_.joinable()) typer_.join();
        typer_ = std::thread([this, keys] {
            for (int k = 0; k < 2000 && !echo_off(); k++) {
                kutest::pause_ms(5);
            }
            if (write(master_, keys.data(), keys.size()) < 0) ADD_FAILURE() << "cannot type";
        });
    }
    int slave() const { return slave_; }

private:
    int master_ = -1, slave_ = -1, saved_in_ = -1;
    std::thread typer_;
};

bool same_settings(const termios& a, const termios& b) {
    return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
           memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// In terminal mode the typed answer is shown through the model at the cursor,
// with the terminal's echo off meanwhile and its settings given back after.
TEST_F(TerminalDisplay, TypedAnswerIsShownThroughTheModel) {
    struct Case {
        const char* what;
        std::string keys;
        int n;
        std::string answer;
        std::string shown;  // the prompt's row from the answer's first column
        bool new_line;      // the line end moved the cursor to the next row
    };
    const Case cases[] = {
        {"plain", "NEW.TXT\r", 230, "NEW.TXT", "NEW.TXT", true},
        {"erase", "NEX\x7fW\bZ\x7f.C\n", 230, "NE.C", "NE.C  ", true},
        {"erase at the start",
         "\x7f\x7f"
         "A\r",
         230, "A", "A", true},
        {"line kill", "WRONG\x15OK\r", 230, "OK", "OK     ", true},
        {"cursor keys and control bytes", "A\x1b[D\x1bOHB\tC\x01\r", 230, "ABC", "ABC", true},
        {"past n, read and dropped", "ABCDEFG\r", 3, "ABC", "ABC    ", true},
        {"end of input", "\x04", 230, "", "", false},
        {"end of input after an answer", "AB\x04", 230, "AB", "AB", true},
    };
    seam::force_terminal(pipe_.w, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seam::reset();
        window(10, 5, 70, 20);
        textcolor(15);
        textbackground(5);
        clrscr();
        cprintf("Can't open X\r\nNew filename: ");
        const int x0 = wherex(), y0 = wherey();
        TypedInput in;
        const termios before = in.settings();
        in.type_when_raw(c.keys);
        char s[231];
        memset(s, 'z', sizeof s);
        const int got = console_get_line(s, c.n);
        EXPECT_EQ(got, static_cast<int>(c.answer.size()));
        EXPECT_STREQ(s, c.answer.c_str());
        EXPECT_TRUE(same_settings(in.settings(), before));
        for (size_t k = 0; k < c.shown.size(); k++) {
            const Cell cell = seam::cell(9 + x0 + static_cast<int>(k), 4 + y0);
            EXPECT_EQ(cell.ch, static_cast<uint8_t>(c.shown[k])) << k;
            EXPECT_EQ(cell.attr, 0x5F) << k;
        }
        EXPECT_EQ(wherex(), c.new_line ? 1 : x0 + static_cast<int>(c.answer.size()));
        EXPECT_EQ(wherey(), c.new_line ? y0 + 1 : y0);
        update();
        expect_shows_model(term_);
    }
    console_leave();
}

// An answer that wraps at the window's edge is taken back over the wrap.
TEST_F(TerminalDisplay, ErasingGoesBackOverTheWrap) {
    seam::force_terminal(pipe_.w, false);
    window(10, 5, 14, 7);  // five columns, three rows
    textbackground(5);
    textcolor(15);
    clrscr();
    cprintf("New: ");  // fills the first row; the cursor wraps
    TypedInput in;
    in.type_when_raw("ABCDEFG\x7f\x7f\x7fX");
    char s[231];
    int got = -1;
    std::thread reader([&] { got = console_get_line(s, 230); });
    // Before the line end (seen on the terminal, while the model is the
    // reader's): ABCDE fill the second row, F and G stood on the third, and
    // three erases went back over the wrap to E's cell.
    for (int k = 0; k < 2000 && term_.at(14, 6).ch != 'X'; k++) {
        kutest::pause_ms(5);
        update();
    }
    EXPECT_EQ(term_.at(10, 6).ch, 'A');
    EXPECT_EQ(term_.at(13, 6).ch, 'D');
    EXPECT_EQ(term_.at(14, 6).ch, 'X');
    EXPECT_EQ(term_.at(10, 7).ch, ' ');
    EXPECT_EQ(term_.at(11, 7).ch, ' ');
    EXPECT_EQ(term_.x, 10);
    EXPECT_EQ(term_.y, 7);
    in.type_when_raw("\r");
    reader.join();
    EXPECT_EQ(got, 5);
    EXPECT_STREQ(s, "ABCDX");
    update();
    expect_shows_model(term_);
    console_leave();
}

// A signal while the prompt waits gives the terminal its echo back, as it
// leaves the alternate screen.
TEST_F(TerminalDisplay, SignalAtThePromptGivesTheTerminalBack) {
    TypedInput in;
    const termios before = in.settings();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        seam::force_terminal(pipe_.w, false);
        install_signal_handlers();
        char s[231];
        console_get_line(s, 230);
        _exit(0);  // not reached: nothing is typed
    }
    for (int k = 0; k < 2000 && !in.echo_off(); k++) {
        kutest::pause_ms(5);
    }
    EXPECT_TRUE(in.echo_off());
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(same_settings(in.settings(), before));
    const std::string tail = "\x1b[?1049l";
    const std::string all = drain(pipe_.r);
    ASSERT_GE(all.size(), tail.size());
    EXPECT_EQ(all.substr(all.size() - tail.size()), tail);
}

// ---- The end wait and the person's keys ------------------------------------------

// Whether the terminal's settings satisfy ok within 30 s.
bool settings_become(int tty, const std::function<bool(const termios&)>& ok) {
    const long long deadline = kutest::now_ms() + 30000;
    for (;;) {
        termios t{};
        if (tcgetattr(tty, &t) == 0 && ok(t)) return true;
        if (kutest::now_ms() > deadline) return false;
        kutest::pause_ms(5);
    }
}

struct WaitReport {
    int pending = -1;      // bytes left in the terminal's input after the wait
    int restored = 0;      // the terminal's own settings back after the console
    int quiet_during = 0;  // its echo off while the console was shown
};

// The console shown to a person whose terminal is standard input (the
// controlling terminal of a child in a session of its own), then a wait of ten
// minutes: the test sees it end only when a key ends it. ahead is typed during
// the run, before the wait; during, once the wait reads keys.
TEST(EndWait, AKeyEndsItAndIsTakenWhileALineTypedAheadStaysForTheShell) {
    const struct {
        const char* what;
        std::string ahead, during;
        int pending;
    } cases[] = {
        {"a key pressed during the wait", "", "q", 0},
        {"a cursor key, its whole sequence", "", "\x1b[A", 0},
        {"a line typed ahead during the run", "ls\n", "", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master) | unlockpt(master), 0);
        const std::string name = ptsname(master);
        Pipe report, go;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setsid();
            const int tty = open(name.c_str(), O_RDWR);  // the session's controlling terminal
            if (tty < 0) _exit(126);
            dup2(tty, 0);
            termios own{};
            tcgetattr(0, &own);
            const int null_fd = open("/dev/null", O_WRONLY);
            seam::force_terminal(null_fd, false);
            termios shown{};
            tcgetattr(0, &shown);
            fcntl(go.r, F_SETFL, 0);
            char g;
            if (read(go.r, &g, 1) != 1) _exit(125);
            delay(600000);
            WaitReport r;
            ioctl(0, FIONREAD, &r.pending);
            console_leave();
            termios after{};
            tcgetattr(0, &after);
            r.restored = after.c_lflag == own.c_lflag && after.c_cc[VMIN] == own.c_cc[VMIN] &&
                         after.c_cc[VTIME] == own.c_cc[VTIME];
            r.quiet_during = (shown.c_lflag & ECHO) == 0 && (shown.c_lflag & ICANON) != 0;
            if (write(report.w, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(124);
            _exit(0);
        }
        const int watch = open(name.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(watch, 0);
        // Keys typed once the console holds them: no echo, line editing on.
        ASSERT_TRUE(settings_become(watch, [](const termios& t) { return (t.c_lflag & ECHO) == 0; }));
        if (!c.ahead.empty()) {
            ASSERT_EQ(write(master, c.ahead.data(), c.ahead.size()), static_cast<ssize_t>(c.ahead.size()));
            const long long deadline = kutest::now_ms() + 30000;
            int queued = 0;
            while ((ioctl(watch, FIONREAD, &queued) != 0 || queued < static_cast<int>(c.ahead.size())) &&
                   kutest::now_ms() < deadline)
                kutest::pause_ms(5);
        }
        ASSERT_EQ(write(go.w, "g", 1), 1);
        if (!c.during.empty()) {
            // The wait reads single keys: line editing off.
            ASSERT_TRUE(settings_become(watch, [](const termios& t) { return (t.c_lflag & ICANON) == 0; }));
            ASSERT_EQ(write(master, c.during.data(), c.during.size()), static_cast<ssize_t>(c.during.size()));
        }
        // The report comes once the wait has ended; a wait that a key did not
        // end would take ten minutes.
        pollfd pfd{report.r, POLLIN, 0};
        const bool ended = poll(&pfd, 1, 30000) == 1;
        if (!ended) kill(pid, SIGKILL);
        WaitReport r;
        EXPECT_TRUE(ended && read(report.r, &r, sizeof r) == static_cast<ssize_t>(sizeof r));
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(r.pending, c.pending);
        EXPECT_TRUE(r.restored);
        EXPECT_TRUE(r.quiet_during);
        close(watch);
        close(master);
    }
}

// ---- The transcript's bound ------------------------------------------------------

// The run's text kept while the console is shown, written out once: whole when
// it fits, else its first and last parts around one line that says how many
// bytes it left out; where the text has lines, the parts are whole lines.
TEST(Transcript, KeepsTheFirstAndLastPartsAndSaysWhatItLeftOut) {
    std::string rows, dots;
    for (int i = 0; rows.size() < 3 * (TRANSCRIPT_HEAD + TRANSCRIPT_TAIL); i++)
        rows += "ROW" + std::to_string(i) + std::string(static_cast<size_t>(i % 97), ' ') + " -lh5-\r\n";
    dots = "Adding BIG " + std::string(TRANSCRIPT_HEAD + TRANSCRIPT_TAIL + 5000, '.');
    const struct {
        const char* what;
        std::string text;
        size_t piece;  // added in pieces of this size
        bool lines;
    } cases[] = {
        {"a short run", "Adding A . 50.0%\r\n  1 files\n", 7, true},
        {"exactly what is kept", std::string(TRANSCRIPT_HEAD + TRANSCRIPT_TAIL, 'x'), 4096, false},
        {"many rows", rows, 61, true},
        {"many rows, one piece larger than the whole", rows, rows.size(), true},
        {"one long line of marks", dots, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        transcript_start();
        for (size_t at = 0; at < c.text.size(); at += c.piece)
            transcript_add(c.text.data() + at, std::min(c.piece, c.text.size() - at));
        kutest::ScratchDir dir;
        const int fd = open((dir / "t").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(transcript_write(fd));
        EXPECT_TRUE(transcript_write(fd));  // once only
        transcript_add("later", 5);         // no longer kept
        EXPECT_TRUE(transcript_write(fd));
        close(fd);
        const std::string got = kutest::read_file(dir / "t");
        if (c.text.size() <= TRANSCRIPT_HEAD + TRANSCRIPT_TAIL) {
            EXPECT_EQ(got, c.text);
            continue;
        }
        const size_t mark = got.find("... ");
        ASSERT_NE(mark, std::string::npos);
        const size_t mark_end = got.find(" bytes left out ...\r\n", mark);
        ASSERT_NE(mark_end, std::string::npos);
        std::string head = got.substr(0, mark);
        const std::string tail = got.substr(mark_end + 21);
        if (!c.lines) {
            ASSERT_EQ(head.substr(head.size() - 2), "\r\n");  // the line of its own begins on a new line
            head.resize(head.size() - 2);
        }
        EXPECT_LE(head.size(), TRANSCRIPT_HEAD);
        EXPECT_LE(tail.size(), TRANSCRIPT_TAIL);
        EXPECT_EQ(c.text.substr(0, head.size()), head);
        EXPECT_EQ(c.text.substr(c.text.size() - tail.size()), tail);
        EXPECT_EQ(got.substr(mark + 4, mark_end - mark - 4), std::to_string(c.text.size() - head.size() - tail.size()));
        if (c.lines) {
            EXPECT_EQ(head.back(), '\n');
            EXPECT_EQ(c.text[c.text.size() - tail.size() - 1], '\n');
            EXPECT_GT(head.size() + tail.size(), TRANSCRIPT_HEAD + TRANSCRIPT_TAIL - 400);  // little more is lost
        } else {
            EXPECT_EQ(head.size(), TRANSCRIPT_HEAD);
            EXPECT_EQ(tail.size(), TRANSCRIPT_TAIL);
        }
    }
}

}  // namespace
