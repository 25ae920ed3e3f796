// exits.cpp: the temporary files a signal removes, and the handlers of the
// signals that end a run: remove those files, leave the console, die as asked.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console.h"
#include "exits.h"

namespace ku {

namespace {

constexpr int SLOTS = 8;
constexpr int PATH_BYTES = 4096;

// Each slot's path is complete before its flag is set, and the flag is cleared
// before the path changes, so a handler sees only whole names.
char paths[SLOTS][PATH_BYTES];
volatile sig_atomic_t in_use[SLOTS];

void on_signal(int sig) {
    // The interrupted code finds errno as it left it, should the default
    // action not end the program at once.
    const int saved_errno = errno;
    for (int i = 0; i < SLOTS; i++)
        if (in_use[i]) unlink(paths[i]);
    console_leave();
    signal(sig, SIG_DFL);
    raise(sig);  // delivered with the default action once the handler returns
    errno = saved_errno;
}

}  // namespace

void exit_register_temp(const char* path) {
    size_t n = strlen(path);
    if (n >= static_cast<size_t>(PATH_BYTES)) return;
    for (int i = 0; i < SLOTS; i++) {
        if (in_use[i]) continue;
        memcpy(paths[i], path, n + 1);
        in_use[i] = 1;
        return;
    }
}

void exit_forget_temp(const char* path) {
    for (int i = 0; i < SLOTS; i++)
        if (in_use[i] && strcmp(paths[i], path) == 0) in_use[i] = 0;
}

void install_signal_handlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigfillset(&sa.sa_mask);  // one handler at a time runs the cleanup
    for (int sig : ENDING_SIGNALS) {
        // A signal the caller had ignored (nohup, a shell's background job)
        // stays ignored.
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
    // A write past the file-size limit then fails like a full disk and ends the
    // run through the write checks, so the temporary archive is removed.
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace ku
