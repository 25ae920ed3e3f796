// answer.cpp: the answer a person types at a prompt, read from the terminal; in
// terminal mode with the terminal's echo off and the answer shown through the model.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "answer.h"
#include "display.h"
#include "model.h"

namespace {

constexpr int IN_FD = 0;
constexpr int ESCAPE = 0x1B;
constexpr int SEQUENCE_GAP_MS = 50;  // the bytes of one key's sequence come together

// The input terminal's own settings while a prompt has changed them. Stored
// before the flag is set, so that a signal handler restores whole settings.
termios saved;
volatile sig_atomic_t changed;

// Whether c is the terminal's key for a setting (one that is not switched off).
bool is_key(int c, cc_t key) { return key != _POSIX_VDISABLE && c == key; }

// One byte typed, or -1 at the end of input (or a read error).
int read_byte() {
    unsigned char c;
    for (;;) {
        ssize_t r = read(IN_FD, &c, 1);
        if (r == 1) return c;
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
}

bool more_within(int ms) {
    pollfd pfd{IN_FD, POLLIN, 0};
    return poll(&pfd, 1, ms) > 0;
}

// The rest of an escape sequence (a cursor or function key) is read and
// dropped: such keys do not become part of a name.
void drop_sequence() {
    if (!more_within(SEQUENCE_GAP_MS)) return;  // the Escape key alone
    int c = read_byte();
    if (c != '[' && c != 'O') return;
    while (more_within(SEQUENCE_GAP_MS)) {
        c = read_byte();
        if (c < 0 || (c >= 0x40 && c <= 0x7E)) return;
    }
}

// One byte of the answer shown at the cursor, as console output shows it.
void show(uint8_t c) {
    model_put(c);
    display_follow();
}

void erase_back() {
    if (model_erase_back()) display_follow();
}

// Character by character, without the terminal's echo: each stored character
// is put through the model at the cursor, the line end as a new line.
int read_echoed(char* s, int n, const termios& t) {
    int i = 0;
    for (;;) {
        const int c = read_byte();
        if (c < 0 || (is_key(c, t.c_cc[VEOF]) && i == 0)) break;
        if (c == '\n' || c == '\r' || is_key(c, t.c_cc[VEOF])) {
            show('\r');
            show('\n');
            break;
        }
        if (is_key(c, t.c_cc[VERASE]) || c == '\b' || c == 0x7F) {
            if (i > 0) {
                i--;
                erase_back();
            }
        } else if (is_key(c, t.c_cc[VKILL])) {
            for (; i > 0; i--) erase_back();
        } else if (c == ESCAPE) {
            drop_sequence();
        } else if (c >= 0x20 && i < n) {
            // Characters past the n-th are read and dropped, and not shown.
            s[i++] = static_cast<char>(c);
            show(static_cast<uint8_t>(c));
        }
    }
    s[i] = 0;
    return i;
}

// As the terminal delivers it (its own echo and line editing), or from any stream.
int read_plain(char* s, int n) {
    int i = 0;
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
        if (i < n) s[i++] = static_cast<char>(c);
    }
    s[i] = 0;
    return i;
}

}  // namespace

bool input_is_terminal() { return isatty(IN_FD) != 0; }

int console_get_line(char* s, int n) {
    console_flush();  // the prompt stands before the answer is awaited
    termios t;
    if (!display_shown() || tcgetattr(IN_FD, &t) != 0) return read_plain(s, n);
    saved = t;
    changed = 1;
    termios raw = t;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(IN_FD, TCSANOW, &raw) != 0) {
        changed = 0;
        return read_plain(s, n);
    }
    const int got = read_echoed(s, n, t);
    answer_restore_terminal();
    return got;
}

void answer_restore_terminal() {
    if (!changed) return;
    tcsetattr(IN_FD, TCSANOW, &saved);
    changed = 0;
}
