// writes.h: all of a block of bytes written to a descriptor, the one way ku
// writes without a stream.
#pragma once

#include <cstddef>

// Writes all n bytes, again after an interruption; a descriptor left
// non-blocking by someone else is waited for. False when not all could be
// written. Safe in a signal handler.
bool write_all(int fd, const char* p, size_t n);
