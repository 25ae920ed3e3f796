// bitread.h: the bit reader's state: a 64-bit window over the member's bytes,
// read from the archive in large blocks, and the inline steps of its hot loops.
#pragma once

#include <cstdint>
#include <cstring>

#include "ku.h"

// The stream the reader walks is the member's data, then 255 for each byte
// that the archive file lacks, then zeros past the member: exactly what a
// byte-at-a-time reader would take. A read error stops it where it happened.
struct BitReader {
    static constexpr unsigned BLOCK = 32768;  // bytes read from the archive at once
    static constexpr unsigned PAD = 64;       // 255s or zeros made at once

    // The next `bits` bits of the stream, the earliest in bit 63. The bits
    // below them are either zero or the stream's own next bits.
    uint64_t window;
    int bits;
    const uint8_t* next;  // bytes of inbuf not yet in the window
    const uint8_t* end;
    uint64_t base;      // stream index of inbuf[0]
    uint32_t initial;   // compsize when the member began
    uint32_t unread;    // member bytes not yet read from the archive
    uint32_t ones;      // member bytes the archive lacks, still to be made as 255
    bool failed;        // a read failed: the stream stops at end
    uint8_t inbuf[BLOCK];

    // Bits of the stream consumed so far.
    uint64_t consumed() const { return 8 * (base + static_cast<uint64_t>(next - inbuf)) - static_cast<uint64_t>(bits); }

    // Moves the unused bytes to the front and tops inbuf up from the stream.
    void top_up();
    // Publishes the design's view: bitbuf, the next 16 bits, and compsize, the
    // member bytes a reader that reads a byte only when its 16-bit window
    // needs it would not have read yet.
    void publish();
};

extern BitReader bitreader;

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
