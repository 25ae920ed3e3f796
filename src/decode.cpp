// decode.cpp: the decoder driver: turns the block reader's literals and matches
// back into bytes, using the caller's 8192-byte buffer as the ring of history.
#include <cstring>

#include "bitread.h"
#include "huf_read.h"
#include "ku.h"

namespace {

constexpr uint16_t RING_MASK = WINDOW_SIZE - 1;

int16_t j;   // bytes of the current match still to copy; 0: none pending
uint16_t i;  // ring index of the next byte to copy; set by every match before use

// Copies n bytes from ring index from (wrapping at 8192) to ring index to and
// on, with the result of copying them one at a time: where the source is
// closer than the length, the bytes just written repeat. to + n is at most 8192.
void copy_match(uint8_t* ring, unsigned to, unsigned from, unsigned n) {
    while (n != 0) {
        const unsigned k = n < WINDOW_SIZE - from ? n : WINDOW_SIZE - from;  // up to the ring's top
        uint8_t* d = ring + to;
        const uint8_t* s = ring + from;
        if (from >= to) {
            // The source lies ahead (bytes of the previous call): every byte
            // is read before this copy reaches it.
            memmove(d, s, k);
        } else if (to - from >= 8 && to + k + 8 <= WINDOW_SIZE) {
            // Eight bytes a step; each step reads only bytes already final.
            // The up to 7 bytes written past the end are put back.
            uint64_t after;
            memcpy(&after, d + k, 8);
            for (unsigned t = 0; t < k; t += 8) {
                uint64_t v;
                memcpy(&v, s + t, 8);
                memcpy(d + t, &v, 8);
            }
            memcpy(d + k, &after, 8);
        } else if (to - from == 1) {
            memset(d, *s, k);
        } else {
            for (unsigned t = 0; t < k; t++) d[t] = s[t];
        }
        to += k;
        from = (from + k) & RING_MASK;
        n -= k;
    }
}

// A match of length len whose source is ring index from, at output index r of
// a call that ends at count: copies what fits and leaves the rest in j and i.
// Returns the new output index.
inline uint16_t start_match(uint8_t* ring, uint16_t r, uint16_t count, unsigned len, unsigned from) {
    const unsigned room = static_cast<unsigned>(count - r);
    const unsigned n = len < room ? len : room;
    copy_match(ring, r, from, n);
    j = static_cast<int16_t>(len - n);
    i = static_cast<uint16_t>((from + n) & RING_MASK);
    return static_cast<uint16_t>(r + n);
}

// Symbols while the block lasts and the input holds 16 bytes or more at each
// step, with the bit reader's state in locals: a refill gives 56 bits, and a
// symbol takes at most 16 + 16 + 12. Returns the output index reached.
uint16_t decode_fast(uint8_t* ring, uint16_t r, uint16_t count) {
    BitReader& b = bitreader;
    BlockReader& h = blockreader;
    uint64_t window = b.window;
    int bits = b.bits;
    const uint8_t* next = b.next;
    const uint8_t* const end = b.end;
    uint16_t blocksize = h.blocksize;
    while (r < count && blocksize != 0 && end - next >= 16) {
        refill_word(window, bits, next);
        blocksize--;
        unsigned e = h.c_fast[window >> (64 - C_TABLE_BITS)];
        unsigned c = e & FAST_SYMBOL_MASK;
        unsigned len = e >> FAST_LEN_SHIFT;
        if (c >= C_SYMBOLS) {
            c = walk(static_cast<uint16_t>(c), C_SYMBOLS, C_TABLE_BITS, static_cast<uint16_t>(window >> 48));
            len = c_len[c];
        }
        window <<= len;
        bits -= static_cast<int>(len);
        if (c <= UINT8_MAX) {
            ring[r++] = static_cast<uint8_t>(c);
            continue;
        }
        e = h.p_fast[window >> (64 - PT_TABLE_BITS)];
        unsigned p = e & FAST_SYMBOL_MASK;
        len = e >> FAST_LEN_SHIFT;
        if (p >= P_SYMBOLS) {
            p = walk(static_cast<uint16_t>(p), P_SYMBOLS, PT_TABLE_BITS, static_cast<uint16_t>(window >> 48));
            len = pt_len[p];
        }
        window <<= len;
        bits -= static_cast<int>(len);
        if (p >= 2) {
            const unsigned extra = p - 1;
            p = (1U << extra) + static_cast<unsigned>(window >> (64 - extra));
            window <<= extra;
            bits -= static_cast<int>(extra);
        }
        r = start_match(ring, r, count, c - (UINT8_MAX + 1 - MATCH_MIN), (r - p - 1) & RING_MASK);
    }
    // Back to the 16-bit view: the bytes it needs are there (16 were, at the
    // last refill, of which it took at most 7).
    if (bits < 16) refill_word(window, bits, next);
    b.window = window;
    b.bits = bits;
    b.next = next;
    h.blocksize = blocksize;
    b.publish();
    return r;
}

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
    if (j > 0) r = start_match(ring, r, count, static_cast<unsigned>(j), i);
    while (r < count) {
        if (bitreader.end - bitreader.next < 16) bitreader.top_up();
        r = decode_fast(ring, r, count);
        if (r == count) return;
        // A block header, or the last bytes of the input: one symbol the
        // exact way, through fillbuf.
        const uint16_t c = decode_c();
        if (c <= UINT8_MAX) {
            ring[r++] = static_cast<uint8_t>(c);
        } else {
            const unsigned len = c - (UINT8_MAX + 1 - MATCH_MIN);
            r = start_match(ring, r, count, len, (r - decode_p() - 1) & RING_MASK);
        }
    }
}
