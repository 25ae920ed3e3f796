// display.h: what the console model and the display of platform/ tell each
// other: the model's cells for drawing, and the display's state for the model.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console.h"

// ---- The model (console.cpp) ----------------------------------------------------

// Whole-screen row y (1-based): SCREEN_COLS cells.
const Cell* model_row(int y);
// The cursor in whole-screen columns and rows.
void model_cursor(int* x, int* y);
// Rows changed since the last call, bit y-1 for row y.
uint32_t model_take_dirty();
// Text through the model as the screen's teletype writes it: at the cursor, in
// the attribute already in the cell, a line feed as carriage return plus line
// feed, wrapping at column 80 and scrolling the whole screen.
void model_teletype(const char* text, size_t length);
// Takes back the character before the cursor, as a typed answer's erase does:
// the cursor goes one cell back (over a wrap, to the window's row above) and
// that cell becomes a space in the current attribute.
void model_erase_back();

// ---- The display (display.cpp) --------------------------------------------------

// True while the terminal shows the model.
bool display_shown();
// Brings the terminal in step with the model (changed cells, then the cursor).
void display_sync();
// Bytes to standard error as they stand, all of them, unbuffered.
void stderr_write(const char* text, size_t length);
// Console text in plain mode: to standard error, or for a listing to standard
// output (as chosen by console_init).
void text_write(const char* text, size_t length);
// Whether plain console text goes to a terminal (as found by console_init).
bool text_is_terminal();

// ---- The answer at a prompt (answer.cpp) ---------------------------------------

// Gives the input terminal back its own settings (echo, line editing) if a
// prompt has changed them; safe to call more than once and from a signal handler.
void answer_restore_terminal();

// For tests: terminal mode on the given descriptor, whatever it is; the
// alternate screen is entered there and the model drawn. utf8 chooses how bytes
// from 0xA0 up are sent.
void console_force_terminal(int fd, bool utf8);
// For tests: back to plain mode on standard error.
void console_force_plain();
// For tests: hook is called instead of every wait, in either display, with
// the model as the wait would show it; nullptr for none.
void console_set_delay_hook(void (*hook)(unsigned milliseconds));
