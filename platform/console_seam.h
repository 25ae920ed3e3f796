// console_seam.h: what tests reach of the console: the display forced either
// way, the end wait replaced, and the model's cells read and reset.
#pragma once

#include "model.h"

namespace ku {

namespace seam {

// Terminal mode on the given descriptor, whatever it is; the alternate screen
// is entered there and the model drawn. utf8 chooses how bytes from 0xA0 up are sent.
void force_terminal(int fd, bool utf8);
// Back to plain mode on standard error.
void force_plain();
// hook is called instead of every wait, in either display, with the model as
// the wait would show it; nullptr for none.
void set_delay_hook(void (*hook)(unsigned milliseconds));

// The cell at whole-screen column x, row y (1-based).
Cell cell(int x, int y);
// Back to the start state: every cell a space in 0x07, cursor at (1,1), the
// window the whole screen, attribute 0x07.
void reset();

}  // namespace seam

}  // namespace ku
