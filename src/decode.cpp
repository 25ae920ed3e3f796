// decode.cpp: the decoder driver: turns the block reader's literals and matches
// back into bytes, using the caller's 8192-byte buffer as the ring of history.
#include "ku.h"

namespace {

constexpr uint16_t RING_MASK = WINDOW_SIZE - 1;

int16_t j;   // bytes of the current match still to copy; 0: none pending
uint16_t i;  // ring index of the next byte to copy; set by every match before use

}  // namespace

void decode_start() {
    huf_decode_start();
    j = 0;
}

// Writes exactly count (1 to 8192) bytes to ring[0 .. count-1]. A byte D back
// from index r is at (r - D) & 8191: earlier in this call, or left at the top
// of the ring by the previous call. A match cut by count finishes next call.
void decode(uint16_t count, uint8_t* ring) {
    if (count == 0) return;
    uint16_t r = 0;
    while (j > 0) {
        j--;
        ring[r] = ring[i];
        i = static_cast<uint16_t>((i + 1) & RING_MASK);
        if (++r == count) return;
    }
    for (;;) {
        const uint16_t c = decode_c();
        if (c <= UINT8_MAX) {
            ring[r] = static_cast<uint8_t>(c);
            if (++r == count) return;
        } else {
            j = static_cast<int16_t>(c - (UINT8_MAX + 1 - MATCH_MIN));
            i = static_cast<uint16_t>((r - decode_p() - 1) & RING_MASK);
            while (j > 0) {
                j--;
                ring[r] = ring[i];
                i = static_cast<uint16_t>((i + 1) & RING_MASK);
                if (++r == count) return;
            }
        }
    }
}
