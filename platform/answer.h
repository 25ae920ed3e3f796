// answer.h: what the rest of the console needs of the answer at a prompt.
#pragma once

// Gives the input terminal back its own settings (echo, line editing) if a
// prompt has changed them; safe to call more than once and from a signal handler.
void answer_restore_terminal();
