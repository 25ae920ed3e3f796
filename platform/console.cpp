// console.cpp: the console operations: each changes the model, then lets the
// display follow; the choice of display at start, and leaving it at the end.
#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "answer.h"
#include "console_seam.h"
#include "display.h"
#include "model.h"
#include "transcript.h"
#include "writes.h"

namespace ku {

namespace {

void (*delay_hook)(unsigned milliseconds);
bool leave_registered;

// Once the alternate screen is shown, any end of the program leaves it, and
// keys typed meanwhile are not echoed over the window.
void leave_at_exit() {
    if (!display_shown()) return;
    answer_hold_keys();
    if (leave_registered) return;
    atexit(console_leave);
    leave_registered = true;
}

// Formats the common console texts (plain text with %s, %d and %%) into out
// without the C library's formatter, which costs more than the rest of a
// member's line; the same bytes as vsnprintf. Gives -1 for any other format,
// a null string or a text that does not fit, so that vsnprintf does it.
int quick_format(char* out, size_t room, const char* fmt, va_list args) {
    size_t n = 0;
    for (const char* f = fmt; *f != '\0'; f++) {
        if (*f != '%') {
            if (n == room) return -1;
            out[n++] = *f;
            continue;
        }
        f++;
        if (*f == '%') {
            if (n == room) return -1;
            out[n++] = '%';
        } else if (*f == 's') {
            const char* text = va_arg(args, const char*);
            if (text == nullptr) return -1;
            for (; *text != '\0'; text++) {
                if (n == room) return -1;
                out[n++] = *text;
            }
        } else if (*f == 'd') {
            const int value = va_arg(args, int);
            char digits[21];
            size_t k = 0;
            if (value < 0) digits[k++] = '-';
            const uint64_t magnitude = static_cast<uint64_t>(value < 0 ? -static_cast<int64_t>(value) : value);
            k += decimal_digits(magnitude, digits + k);
            if (room - n < k) return -1;
            memcpy(out + n, digits, k);
            n += k;
        } else {
            return -1;
        }
    }
    if (n == room) return -1;  // room for the ending zero, as vsnprintf keeps it
    out[n] = '\0';
    return static_cast<int>(n);
}

}  // namespace

void console_init(StdoutUse use) {
    display_choose(use);
    leave_at_exit();
}

void console_leave() {
    display_end_gathering();
    answer_restore_terminal();
    display_leave();
}

int wherex() { return model_wherex(); }
int wherey() { return model_wherey(); }

void gotoxy(int x, int y) {
    if (model_gotoxy(x, y)) display_follow();
}

int gettext(int left, int top, int right, int bottom, void* dest) {
    return model_gettext(left, top, right, bottom, dest);
}

int puttext(int left, int top, int right, int bottom, const void* source) {
    if (!model_puttext(left, top, right, bottom, source)) return 0;
    display_follow();
    return 1;
}

void window(int left, int top, int right, int bottom) {
    if (model_window(left, top, right, bottom)) display_follow();
}

void textcolor(int color) { model_textcolor(color); }
void textbackground(int color) { model_textbackground(color); }

void clrscr() {
    model_clrscr();
    display_follow();
}

int putch(int c) {
    model_put(static_cast<uint8_t>(c));
    display_follow();
    return c & 0xFF;
}

int cprintf(const char* fmt, ...) {
    char local[1024];
    std::vector<char> big;
    char* text = local;
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    va_list quick;
    va_copy(quick, args);
    int n = quick_format(local, sizeof local, fmt, quick);
    va_end(quick);
    if (n < 0) n = vsnprintf(local, sizeof local, fmt, args);
    va_end(args);
    if (n >= static_cast<int>(sizeof local)) {
        big.resize(static_cast<size_t>(n) + 1);
        vsnprintf(big.data(), big.size(), fmt, again);
        text = big.data();
    }
    va_end(again);
    if (n <= 0) return n;
    model_put_text(text, static_cast<size_t>(n));
    // In plain mode the text itself is the display; in terminal mode it is
    // kept for the normal screen.
    if (display_shown()) {
        display_sync();
        transcript_add(text, static_cast<size_t>(n));
    } else {
        text_write(text, static_cast<size_t>(n));
    }
    return n;
}

void delay(unsigned milliseconds) {
    if (delay_hook != nullptr) {
        delay_hook(milliseconds);
        return;
    }
    if (!display_shown()) return;  // nothing to look at: no wait
    answer_wait(milliseconds);
}

namespace seam {

void force_terminal(int fd, bool utf8) {
    display_force_terminal(fd, utf8);
    leave_at_exit();
}

void force_plain() {
    console_leave();
    display_force_plain();
}

void set_delay_hook(void (*hook)(unsigned milliseconds)) { delay_hook = hook; }

Cell cell(int x, int y) { return model_cell(x, y); }

void reset() {
    model_reset();
    display_follow();
}

}  // namespace seam

}  // namespace ku
