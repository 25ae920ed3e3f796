// writes.h: all of a block of bytes written to a descriptor, the one way ku
// writes without a stream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ku {

// Writes all n bytes, again after an interruption; a descriptor left
// non-blocking by someone else is waited for. False when not all could be
// written. Safe in a signal handler.
bool write_all(int fd, const char* p, size_t n);
// The same, giving how many of the n bytes were written before a write failed.
size_t write_most(int fd, const void* p, size_t n);

// The decimal digits of n into out (room for 20), without the C library's
// formatting, so that a signal handler may use it too; gives their number.
size_t decimal_digits(uint64_t n, char* out);

}  // namespace ku
