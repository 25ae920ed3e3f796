// console.cpp: placeholder plain display until the console model lands.
#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

void console_init(bool) {}
bool console_terminal_mode() { return false; }
void console_leave() {}
int wherex() { return 1; }
int wherey() { return 1; }
void gotoxy(int, int) {}
int gettext(int, int, int, int, void*) { return 1; }
int puttext(int, int, int, int, const void*) { return 1; }
void window(int, int, int, int) {}
void textcolor(int) {}
void textbackground(int) {}
void clrscr() {}
int putch(int c) { return c; }
int cprintf(const char* fmt, ...) {
    char text[2048];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (n > 0) err_write(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
    return n;
}
void delay(unsigned) {}
void err_write(const char* text, size_t length) { fwrite(text, 1, length, stderr); }
void err_puts(const char* text) { fputs(text, stderr); }
void err_fatal(const char* text, size_t length) { fwrite(text, 1, length, stderr); }
const char* shown_name(const char* name) { return name; }
Cell console_cell(int, int) { return Cell{' ', 0x07}; }
void console_reset() {}
