// answer.h: the answer a person types at a prompt, read from the terminal; in
// terminal mode with the terminal's echo off and the answer shown through the model.
#pragma once

namespace ku {

// Whether standard input is a terminal, that is, a person can answer a prompt.
bool input_is_terminal();

// Reads the answer a person types at a prompt, as get_line does: characters up
// to a line end or the end of input, the first n of them stored in s (room for
// n + 1) and ended by a zero byte; gives the number stored. In terminal mode
// the terminal's echo is off meanwhile and the answer is shown through the
// model at the cursor (erase and line kill take characters back).
int console_get_line(char* s, int n);

// While the console is shown on the terminal: the input terminal's echo off,
// so that keys typed meanwhile do not land on the window (when standard input
// is that person's terminal and ku runs in its foreground).
void answer_hold_keys();

// The end wait: milliseconds, or less when a key is pressed on the input
// terminal meanwhile (the key is read and dropped, so it is not left for the
// shell) or a line was typed ahead (it is left for the shell).
void answer_wait(unsigned milliseconds);

// Gives the input terminal back its own settings (echo, line editing) if a
// prompt has changed them; safe to call more than once and from a signal handler.
void answer_restore_terminal();

}  // namespace ku
