// console.h: the 80x25 colour text console ku draws its window on, and the one
// place through which console and standard-error text leave the program.
#pragma once

#include <cstddef>

// ---- Display selection --------------------------------------------------------

// What the command puts on standard output: nothing, member data (command p),
// or its listing (command l).
enum class StdoutUse { none, data, listing };

// Chooses the display once, at start: terminal mode when standard error is a
// usable terminal of at least 80x25, and standard output is not that terminal
// when it carries data, or is that terminal when it carries the listing; plain
// mode otherwise. Before this call (and in plain mode) nothing is drawn and
// console text goes verbatim to standard error, or for a listing to standard
// output.
void console_init(StdoutUse use);
bool console_terminal_mode();

// Whether any console, standard-error or standard-output text could not be
// written (a full disk, a closed stream): such a run is no success.
bool console_text_lost();

// Leaves the terminal's alternate screen if it is shown; safe to call more than
// once and from a signal handler.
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

// ---- Standard error ------------------------------------------------------------

// Progress marks and traces: through the model at the cursor in terminal mode,
// verbatim to standard error in plain mode.
void err_write(const char* text, size_t length);
void err_puts(const char* text);

// Fatal messages: leaves the alternate screen first, then writes to standard error.
void err_fatal(const char* text, size_t length);

// A member name as it may be shown: control bytes (below 0x20, 0x7F, 0x80..0x9F)
// become '?' whenever console text goes to a terminal; verbatim into a file or
// pipe. The result stays valid until the next call.
const char* shown_name(const char* name);

// ---- Standard output and standard input -------------------------------------------

// Text for standard output that is not member data (the help, the version).
void out_write(const char* text, size_t length);

// Whether standard input is a terminal, that is, a person can answer a prompt.
bool input_is_terminal();

// Reads the answer a person types at a prompt, as get_line does: characters up
// to a line end or the end of input, the first n of them stored in s (room for
// n + 1) and ended by a zero byte; gives the number stored. In terminal mode
// the terminal's echo is off meanwhile and the answer is shown through the
// model at the cursor (erase and line kill take characters back).
int console_get_line(char* s, int n);
