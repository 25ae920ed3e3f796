// errout.cpp: standard-error text (progress marks, traces, fatal messages) and
// member names made safe to show on a terminal.
#include <string>

#include "console.h"
#include "display.h"
#include "errout.h"
#include "model.h"
#include "transcript.h"

namespace ku {

namespace {

std::string shown;

bool control_byte(uint8_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

void err_write(const char* text, size_t length) {
    if (display_shown()) {
        model_teletype(text, length);
        display_sync();
        transcript_add(text, length);
    } else {
        stderr_write(text, length);
    }
}

void err_fatal(const char* text, size_t length) {
    console_leave();
    stderr_write(text, length);
    console_flush();
}

const char* shown_name(const char* name) {
    if (!console_terminal_mode() && !text_is_terminal()) return name;
    shown = name;
    for (char& c : shown)
        if (control_byte(static_cast<uint8_t>(c))) c = '?';
    return shown.c_str();
}

}  // namespace ku
