// bitread.h: the inline steps of the bit reader's hot loops: big-endian loads
// and the refill of the 64-bit window from the bytes read ahead.
#pragma once

#include <cstdint>
#include <cstring>

namespace ku {

// Big-endian 64-bit load.
inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// Fills the window to 56 bits or more; needs 8 bytes at next.
inline void refill_word(uint64_t& window, int& bits, const uint8_t*& next) {
    window |= load_be64(next) >> bits;
    next += (63 - bits) >> 3;
    bits |= 56;
}

}  // namespace ku
