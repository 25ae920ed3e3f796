// display.cpp: the choice of display, and the terminal display: the model's
// 80x25 cells on the alternate screen in ANSI colours, kept in step with it.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "display.h"
#include "model.h"
#include "transcript.h"
#include "writes.h"

namespace ku {

namespace {

enum class Glyphs { ascii, raw, utf8 };  // how bytes from 0x80 up are sent

const char enter_sequence[] = "\x1b[?1049h\x1b[H\x1b[2J";
const char leave_sequence[] = "\x1b[0m\x1b[?1049l";

bool terminal_mode;
volatile sig_atomic_t shown;
int out_fd = 2;
int text_fd = 2;     // where console text goes in plain mode
int tty_state = -1;  // text_fd a terminal: -1 not yet known
bool text_lost;      // some text could not be written
Glyphs glyphs = Glyphs::ascii;

// What the terminal shows, and where its cursor and colours stand (0: unknown).
Cell drawn[SCREEN_ROWS][SCREEN_COLS];
int term_x, term_y;
int term_attr = -1;

char out[16384];
size_t used;

// Plain-mode text held so that a line's pieces leave in one write, and when
// the text goes to a file or a pipe, many lines in one write. Only
// held.bytes[0, held.used) is ever written, and it is complete: a signal
// handler that writes it out meanwhile sees whole pieces, never one twice.
struct Held {
    char bytes[8192];
    volatile sig_atomic_t used;
    int fd;
    timespec since;  // when the first of them came
};
Held held;
bool held_at_exit;
bool gathering;       // in a run, from console_init to console_leave
size_t returns_held;  // a listing's carriage returns that may come before a line feed

// Text held longer than this is written at the next piece, so that progress
// marks stay live on a long member.
constexpr long HOLD_NS = 50L * 1000000L;

// DOS colour index (low 3 bits) to ANSI colour number.
const int ansi_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Anything not written is a lost text, remembered for the exit status.
void write_text(int fd, const char* p, size_t n) {
    if (!write_all(fd, p, n)) text_lost = true;
}

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return t;
}

bool held_too_long() {
    const timespec t = now();
    return (t.tv_sec - held.since.tv_sec) * 1000000000L + (t.tv_nsec - held.since.tv_nsec) >= HOLD_NS;
}

void flush_at_exit();

// Console text into a file or a pipe (standard error, or a listing's standard
// output) is written in blocks rather than lines, as standard output is by any
// program: nobody watches it line by line, and each write costs a system call.
bool text_in_blocks() { return held.fd == text_fd && tty_state == 0; }

// Text for fd in plain mode: during a run held with what came before it, and
// written when it ends a line (text into a file or pipe: when the block is
// full), after the time above, or before anything else is written or read
// (console_flush); outside a run written at once.
void hold(int fd, const char* p, size_t n) {
    if (n == 0) return;
    if (!gathering) {
        write_text(fd, p, n);
        return;
    }
    if (held.used != 0 && (held.fd != fd || n > sizeof held.bytes - static_cast<size_t>(held.used))) console_flush();
    if (n > sizeof held.bytes) {
        write_text(fd, p, n);
        return;
    }
    const bool first = held.used == 0;
    if (first) {
        if (!held_at_exit) {
            atexit(flush_at_exit);
            held_at_exit = true;
        }
        held.fd = fd;
        held.since = now();
    }
    memcpy(held.bytes + held.used, p, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    held.used = held.used + static_cast<sig_atomic_t>(n);
    if ((p[n - 1] == '\n' && !text_in_blocks()) || (!first && held_too_long())) console_flush();
}

void write_returns_held() {
    for (; returns_held != 0; returns_held--) hold(1, "\r", 1);
}

void flush_at_exit() {
    write_returns_held();
    console_flush();
}

void flush_out() {
    write_text(out_fd, out, used);
    used = 0;
}

void put(char c) {
    if (used == sizeof out) flush_out();
    out[used++] = c;
}

void put_text(const char* s) {
    while (*s) put(*s++);
}

void put_number(int n) {
    char digits[20];
    const size_t k = decimal_digits(static_cast<uint64_t>(n), digits);
    for (size_t i = 0; i < k; i++) put(digits[i]);
}

void move_to(int x, int y) {
    if (term_x == x && term_y == y) return;
    put_text("\x1b[");
    put_number(y);
    put(';');
    put_number(x);
    put('H');
    term_x = x;
    term_y = y;
}

void set_attr(uint8_t a) {
    if (term_attr == a) return;
    const int fg = a & 0x0F, bg = a >> 4;
    put_text("\x1b[");
    put_number((fg & 8 ? 90 : 30) + ansi_colour[fg & 7]);
    put(';');
    put_number((bg & 8 ? 100 : 40) + ansi_colour[bg & 7]);
    put('m');
    term_attr = a;
}

// One cell's byte as one column of the terminal; never a control byte.
void put_glyph(uint8_t c) {
    if (c >= 0x20 && c < 0x7F) {
        put(static_cast<char>(c));
    } else if (c == 0) {
        put(' ');
    } else if (c < 0xA0 || glyphs == Glyphs::ascii) {
        put('?');
    } else if (glyphs == Glyphs::raw) {
        put(static_cast<char>(c));
    } else {
        put(static_cast<char>(0xC0 | (c >> 6)));
        put(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// A space shows only its background: its foreground need not be sent.
bool looks_same(Cell a, Cell b) {
    if (a.ch != b.ch) return false;
    if (a.ch == ' ') return (a.attr >> 4) == (b.attr >> 4);
    return a.attr == b.attr;
}

// A short hop right along the row costs less as the cells it passes, when they
// show the same in the colours already set.
bool pass_over(int x, int y) {
    if (term_y != y || term_x == 0 || term_x >= x || x - term_x > 6 || term_attr < 0) return false;
    for (int k = term_x; k < x; k++) {
        const Cell d = drawn[y - 1][k - 1];
        if (!looks_same(d, Cell{d.ch, static_cast<uint8_t>(term_attr)})) return false;
    }
    for (int k = term_x; k < x; k++) put_glyph(drawn[y - 1][k - 1].ch);
    term_x = x;
    return true;
}

void draw_cell(int x, int y, Cell c) {
    if (!pass_over(x, y)) move_to(x, y);
    set_attr(c.attr);
    put_glyph(c.ch);
    drawn[y - 1][x - 1] = c;
    // After the last column the terminal's cursor waits to wrap: unknown.
    term_x = x < SCREEN_COLS ? x + 1 : 0;
}

void place_cursor() {
    int x, y;
    model_cursor(&x, &y);
    move_to(x, y);
}

// The character set of the person's locale, as far as the environment tells.
Glyphs locale_glyphs() {
    const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* n : names) {
        const char* v = getenv(n);
        if (v == nullptr || *v == 0) continue;
        const char* dot = strchr(v, '.');
        if (dot == nullptr) return Glyphs::ascii;
        if (strncasecmp(dot + 1, "utf-8", 5) == 0 || strncasecmp(dot + 1, "utf8", 4) == 0) return Glyphs::utf8;
        return Glyphs::raw;
    }
    return Glyphs::ascii;
}

void enter(int fd) {
    console_flush();  // plain text from before goes first, as it came
    out_fd = fd;
    terminal_mode = true;
    used = 0;
    put_text(enter_sequence);
    term_x = term_y = 0;
    term_attr = -1;
    model_take_dirty();
    for (int y = 1; y <= SCREEN_ROWS; y++) {
        const Cell* row = model_row(y);
        for (int x = 1; x <= SCREEN_COLS; x++) draw_cell(x, y, row[x - 1]);
    }
    place_cursor();
    transcript_start();
    shown = 1;
    flush_out();
}

// Whether standard output is the terminal standard error is.
bool stdout_on_stderr_terminal() {
    if (!isatty(1)) return false;
    struct stat o, e;
    return fstat(1, &o) == 0 && fstat(2, &e) == 0 && o.st_rdev == e.st_rdev;
}

bool usable_terminal(StdoutUse use) {
    if (!isatty(2)) return false;
    const char* term = getenv("TERM");
    if (term == nullptr || *term == 0 || strcmp(term, "dumb") == 0) return false;
    winsize ws;
    if (ioctl(2, TIOCGWINSZ, &ws) != 0 || ws.ws_col < SCREEN_COLS || ws.ws_row < SCREEN_ROWS) return false;
    // A listing meant for a file, a pipe or another terminal must go there.
    if (use == StdoutUse::data && !stdout_file_or_null()) return false;
    if (use == StdoutUse::listing && !stdout_on_stderr_terminal()) return false;
    return true;
}

}  // namespace

// Whether standard output is a regular file or the null device: member data
// that goes anywhere else (a pipe, a terminal) may meet a program that needs
// the terminal, such as a pager, or vanish with the alternate screen.
bool stdout_file_or_null() {
    struct stat o, n;
    if (fstat(1, &o) != 0) return false;
    if (S_ISREG(o.st_mode)) return true;
    return S_ISCHR(o.st_mode) && stat("/dev/null", &n) == 0 && S_ISCHR(n.st_mode) && o.st_rdev == n.st_rdev;
}

void display_choose(StdoutUse use) {
    text_lost = false;
    gathering = true;
    returns_held = 0;
    text_fd = use == StdoutUse::listing ? 1 : 2;
    tty_state = isatty(text_fd) ? 1 : 0;
    if (shown) return;
    terminal_mode = false;
    glyphs = locale_glyphs();
    if (usable_terminal(use)) enter(2);
}

void display_force_terminal(int fd, bool utf8) {
    glyphs = utf8 ? Glyphs::utf8 : Glyphs::ascii;
    enter(fd);
}

void display_force_plain() {
    display_leave();
    terminal_mode = false;
    out_fd = 2;
    text_fd = 2;
    tty_state = -1;
}

bool console_terminal_mode() { return terminal_mode; }

void display_leave() {
    if (shown) {
        // Written before the flag is cleared: a signal that arrives meanwhile
        // still leaves the screen itself (it ends the program, so this write
        // never resumes, and a cut-off sequence is ended by the escape that
        // starts the next one).
        write_text(out_fd, leave_sequence, sizeof leave_sequence - 1);
        shown = 0;
    }
    // Then the window's text on the normal screen, so that it stays there.
    if (!transcript_write(out_fd)) text_lost = true;
}

bool display_shown() { return shown != 0; }

void display_sync() {
    uint32_t rows = model_take_dirty();
    for (int y = 1; y <= SCREEN_ROWS; y++) {
        if (!(rows & (1u << (y - 1)))) continue;
        const Cell* row = model_row(y);
        for (int x = 1; x <= SCREEN_COLS; x++) {
            const Cell c = row[x - 1];
            const Cell d = drawn[y - 1][x - 1];
            if (!looks_same(c, d)) draw_cell(x, y, c);
        }
    }
    place_cursor();
    flush_out();
}

void display_follow() {
    if (shown) display_sync();
}

void stderr_write(const char* text, size_t length) { hold(2, text, length); }

void out_write(const char* text, size_t length) {
    console_flush();
    write_text(1, text, length);
}

// Lines on standard output end with a line feed alone, as Linux text does:
// carriage returns just before a line feed are left out, also when the line
// feed comes with a later piece.
void text_write(const char* text, size_t length) {
    if (text_fd != 1) {
        hold(text_fd, text, length);
        return;
    }
    size_t i = 0;
    if (returns_held != 0) {
        while (i < length && text[i] == '\r') {
            returns_held++;
            i++;
        }
        if (i == length) return;
        if (text[i] != '\n') write_returns_held();
        returns_held = 0;
    }
    size_t from = i;
    while (i < length) {
        if (text[i] != '\r') {
            i++;
            continue;
        }
        size_t j = i;
        while (j < length && text[j] == '\r') j++;
        if (j == length) {
            hold(1, text + from, i - from);
            returns_held = j - i;
            return;
        }
        if (text[j] == '\n') {
            hold(1, text + from, i - from);
            from = j;
        }
        i = j;
    }
    hold(1, text + from, length - from);
}

void console_flush() {
    const sig_atomic_t n = held.used;
    if (n == 0) return;
    // Handed over before the write: a signal that comes meanwhile does not
    // write these bytes again.
    held.used = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    write_text(held.fd, held.bytes, static_cast<size_t>(n));
}

void display_end_gathering() {
    write_returns_held();
    console_flush();
    gathering = false;
}

bool console_text_lost() {
    console_flush();
    return text_lost;
}

bool text_is_terminal() {
    if (tty_state < 0) return isatty(text_fd) != 0;
    return tty_state == 1;
}

}  // namespace ku
