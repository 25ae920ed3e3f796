// console.cpp: the console operations: each changes the model, then lets the
// display follow; the choice of display at start, and leaving it at the end.
#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "answer.h"
#include "console_seam.h"
#include "display.h"
#include "model.h"
#include "transcript.h"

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
    int n = vsnprintf(local, sizeof local, fmt, args);
    va_end(args);
    if (n >= static_cast<int>(sizeof local)) {
        big.resize(static_cast<size_t>(n) + 1);
        vsnprintf(big.data(), big.size(), fmt, again);
        text = big.data();
    }
    va_end(again);
    if (n <= 0) return n;
    for (int i = 0; i < n; i++) model_put(static_cast<uint8_t>(text[i]));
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
