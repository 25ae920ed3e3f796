// clock.h: the tests' one clock: the time on a monotonic clock, and pauses.
#pragma once

namespace kutest {

// Microseconds and milliseconds on a monotonic clock, from some fixed start.
long long now_us();
inline long long now_ms() { return now_us() / 1000; }

// Waits that long (the whole time, whatever signals arrive).
void pause_us(long long us);
inline void pause_ms(long long ms) { pause_us(ms * 1000); }

}  // namespace kutest
