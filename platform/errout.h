// errout.h: standard-error text (progress marks, traces, fatal messages) and
// member names made safe to show on a terminal.
#pragma once

#include <cstddef>

namespace ku {

// Progress marks and traces: through the model at the cursor in terminal mode,
// verbatim to standard error in plain mode.
void err_write(const char* text, size_t length);

// Fatal messages: leaves the alternate screen first, then writes to standard error.
void err_fatal(const char* text, size_t length);

// A member name as it may be shown: control bytes (below 0x20, 0x7F, 0x80..0x9F)
// become '?' whenever console text goes to a terminal; verbatim into a file or
// pipe. The result stays valid until the next call.
const char* shown_name(const char* name);

}  // namespace ku
