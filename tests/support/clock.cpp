// clock.cpp: the monotonic clock and the pauses of the tests.
#include "clock.h"

#include <time.h>

#include <cerrno>

namespace kutest {

long long now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void pause_us(long long us) {
    timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace kutest
