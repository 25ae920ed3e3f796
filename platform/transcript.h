// transcript.h: the run's text kept while the console is shown on the terminal,
// written to the person's normal screen once ku leaves it, as plain mode writes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ku {

// At most this much of a run's text is kept: the first TRANSCRIPT_HEAD bytes
// and the last TRANSCRIPT_TAIL; a line says how much was left out between.
constexpr size_t TRANSCRIPT_HEAD = 64 * 1024;
constexpr size_t TRANSCRIPT_TAIL = 192 * 1024;

// Starts keeping text, forgetting any kept before.
void transcript_start();
// Text of the run as plain mode writes it, in the order it comes; kept only
// from transcript_start to transcript_write.
void transcript_add(const char* text, size_t length);
// Writes the kept text to fd and stops keeping; only the first call writes.
// False when a write failed. Safe in a signal handler (a signal that comes
// while this writes leaves the rest unwritten).
bool transcript_write(int fd);

}  // namespace ku
