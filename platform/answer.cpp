// answer.cpp: the answer a person types at a prompt, read from the terminal; in
// terminal mode with the terminal's echo off and the answer shown through the model.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "answer.h"
#include "display.h"
#include "model.h"
#include "transcript.h"

namespace ku {

namespace {

constexpr int IN_FD = 0;
constexpr int ESCAPE = 0x1B;
constexpr int SEQUENCE_GAP_MS = 50;  // the bytes of one key's sequence come together

// The input terminal's own settings, taken before ku first changes them and
// given back at the end. Stored before the flag is set, so that a signal
// handler restores whole settings.
termios own;
volatile sig_atomic_t changed;
// While the console is shown the terminal's echo is off (keys typed meanwhile
// would land on the window), its line editing on: a line typed ahead waits
// for the shell.
bool keys_held;

// Whether c is the terminal's key for a setting (one that is not switched off).
bool is_key(int c, cc_t key) { return key != _POSIX_VDISABLE && c == key; }

// The terminal's own settings, as they were before ku changed any.
bool take_own() {
    if (changed) return true;
    return tcgetattr(IN_FD, &own) == 0;
}

bool apply(const termios& t) {
    changed = 1;
    return tcsetattr(IN_FD, TCSANOW, &t) == 0;
}

termios without(tcflag_t flags) {
    termios t = own;
    t.c_lflag &= ~flags;
    return t;
}

// Back to the settings of the shown console, or the terminal's own.
void back() {
    if (keys_held)
        apply(without(ECHO));
    else
        answer_restore_terminal();
}

// Whether ku may change the terminal's settings: a job in the background
// that did so would be stopped.
bool in_foreground() {
    const pid_t group = tcgetpgrp(IN_FD);
    return group != -1 && group == getpgrp();
}

void sleep_ms(unsigned ms) {
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Whether a byte arrives within ms milliseconds.
bool key_within(unsigned ms) {
    const long long deadline = now_ms() + ms;
    for (;;) {
        const long long left = deadline - now_ms();
        if (left < 0) return false;
        pollfd pfd{IN_FD, POLLIN, 0};
        const int r = poll(&pfd, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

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

// The rest of an escape sequence (a cursor or function key) is read and
// dropped: such keys do not become part of a name.
void drop_sequence() {
    if (!key_within(SEQUENCE_GAP_MS)) return;  // the Escape key alone
    int c = read_byte();
    if (c != '[' && c != 'O') return;
    while (key_within(SEQUENCE_GAP_MS)) {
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
// is put through the model at the cursor, the line end as a new line; *ended
// tells whether it was shown.
int read_echoed(char* s, int n, const termios& t, bool* ended) {
    int i = 0;
    *ended = false;
    for (;;) {
        const int c = read_byte();
        if (c < 0 || (is_key(c, t.c_cc[VEOF]) && i == 0)) break;
        if (c == '\n' || c == '\r' || is_key(c, t.c_cc[VEOF])) {
            show('\r');
            show('\n');
            *ended = true;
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
    if (!display_shown() || !take_own()) return read_plain(s, n);
    termios raw = without(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (!apply(raw)) {
        back();
        return read_plain(s, n);
    }
    bool ended = false;
    const int got = read_echoed(s, n, own, &ended);
    back();
    // The answer as the terminal's echo would have left it on the normal screen.
    transcript_add(s, static_cast<size_t>(got));
    if (ended) transcript_add("\r\n", 2);
    return got;
}

void answer_hold_keys() {
    if (keys_held || !isatty(IN_FD) || !in_foreground() || !take_own()) return;
    keys_held = true;
    if (!apply(without(ECHO))) answer_restore_terminal();
}

void answer_wait(unsigned milliseconds) {
    if (!keys_held) {
        sleep_ms(milliseconds);
        return;
    }
    termios keys = without(ICANON | ECHO);
    keys.c_cc[VMIN] = 0;
    keys.c_cc[VTIME] = 0;
    if (!apply(keys)) {
        back();
        sleep_ms(milliseconds);
        return;
    }
    // A line typed ahead during the run ends the wait and stays for the shell;
    // a key pressed during the wait ends it and is taken, with the rest of its
    // sequence.
    int typed_ahead = 0;
    if ((ioctl(IN_FD, FIONREAD, &typed_ahead) != 0 || typed_ahead == 0) && key_within(milliseconds)) {
        char drop[64];
        while (read(IN_FD, drop, sizeof drop) > 0 && key_within(SEQUENCE_GAP_MS)) {
        }
    }
    back();
}

void answer_restore_terminal() {
    if (!changed) return;
    tcsetattr(IN_FD, TCSANOW, &own);
    changed = 0;
    keys_held = false;
}

}  // namespace ku
