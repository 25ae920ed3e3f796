// console.h: the 80x25 colour text console ku draws its window on: the console
// operations, each changing the model and letting the display follow, and the
// choice of display at start and leaving it at the end.
#pragma once

namespace ku {

// ---- Display selection --------------------------------------------------------

// What the command puts on standard output: nothing, member data (command p),
// or its listing (command l).
enum class StdoutUse { none, data, listing };

// Chooses the display once, at start: terminal mode when standard error is a
// usable terminal of at least 80x25, and standard output is a regular file or
// the null device when it carries data, or is that terminal when it carries
// the listing; plain mode otherwise. Before this call (and in plain mode)
// nothing is drawn and console text goes verbatim to standard error, or for a
// listing to standard output (its lines ended by a line feed alone).
void console_init(StdoutUse use);

// The end of the console: writes out plain text still held (later text is
// written at once), gives the input terminal back its own settings, leaves the
// terminal's alternate screen if it is shown and writes there the run's text
// as plain mode writes it; safe to call more than once and from a signal handler.
void console_leave();

// ---- The console operations the program uses (1-based columns and rows) ------

int wherex();
int wherey();
void gotoxy(int x, int y);
int gettext(int left, int top, int right, int bottom, void* dest);
int puttext(int left, int top, int right, int bottom, const void* source);
void window(int left, int top, int right, int bottom);
void textcolor(int color);
void textbackground(int color);
void clrscr();
int putch(int c);
int cprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void delay(unsigned milliseconds);

}  // namespace ku
