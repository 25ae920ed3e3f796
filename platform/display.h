// display.h: the display that follows the console model: terminal mode draws
// the model's cells on the alternate screen, plain mode writes console text as
// it stands; and the one place where text is written to the standard streams.
#pragma once

#include <cstddef>

#include "console.h"

namespace ku {

// Chooses the display, as console_init describes.
void display_choose(StdoutUse use);

// Whether standard output is a regular file or the null device: member data
// that goes anywhere else (a pipe, a terminal) may meet a program that needs
// the terminal, such as a pager, or end the run when its reader goes.
bool stdout_file_or_null();
// Terminal mode on fd whatever it is (utf8: how bytes from 0xA0 up are sent);
// plain mode on standard error again.
void display_force_terminal(int fd, bool utf8);
void display_force_plain();
// Leaves the terminal's alternate screen if it is shown, then writes on the
// normal screen the run's text kept meanwhile; safe to call more than once and
// from a signal handler.
void display_leave();
// The run's end: held text is written, later text at once. Safe in a signal
// handler.
void display_end_gathering();

// Whether the display chosen is terminal mode.
bool console_terminal_mode();
// True while the terminal shows the model.
bool display_shown();
// Brings the terminal in step with the model (changed cells, then the cursor).
void display_sync();
// After a change to the model: in step with it, when the terminal shows it.
void display_follow();

// Bytes to standard error as they stand, all of them, held as console_flush
// says.
void stderr_write(const char* text, size_t length);
// Text for standard output that is not member data (the help, the version).
void out_write(const char* text, size_t length);
// Console text in plain mode: to standard error, or for a listing to standard
// output (as chosen by console_init), held in the same way.
void text_write(const char* text, size_t length);
// Whether plain console text goes to a terminal (as found by console_init).
bool text_is_terminal();

// During a run (from console_init to console_leave) plain-mode text (console
// text, progress marks) is held so that a line's pieces leave in one write: it
// is written when a piece ends a line (text into a file or a pipe: when 8 KiB
// are held), when it has been held for 50 ms, and
// before any other text would overtake it. console_flush writes it out now:
// before member data goes to standard output, before an answer is read, at
// the end. Safe in a signal handler.
void console_flush();

// Whether any console, standard-error or standard-output text could not be
// written (a full disk, a closed stream): such a run is no success. Text still
// held is written first.
bool console_text_lost();

}  // namespace ku
