// marks.h: where a member's progress marks and length-limit trace go: standard
// error, or the member's own keeper when it is compressed ahead of its turn.
#pragma once

#include <cstddef>

namespace ku {

// Written to standard error unless keep is set: a member compressed ahead
// keeps them (through keep, with job) until its turn.
struct Marks {
    void (*keep)(void* job, const char* text, size_t length) = nullptr;
    void* job = nullptr;

    void write(const char* text, size_t length) const;
};
inline constexpr Marks TO_STANDARD_ERROR{};

}  // namespace ku
