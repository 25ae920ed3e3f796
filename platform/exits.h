// exits.h: the signals that end a run, and the temporary files they remove first.
#pragma once

#include <signal.h>

namespace ku {

// The signals that end a run: each removes the registered files, leaves the
// console (the run's text written on the normal screen) and then ends the
// program with that signal's default action.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// Files removed by an ending signal before the program ends. At most a few at a time.
void exit_register_temp(const char* path);
void exit_forget_temp(const char* path);
void install_signal_handlers();

}  // namespace ku
