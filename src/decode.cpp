// decode.cpp: the decoder's driver: turns the block reader's literals and
// matches back into bytes, over the decoder's ring of the last 8192 bytes.
#include <cstddef>
#include <cstring>

#include "bitread.h"
#include "decoder.h"

namespace ku {

namespace {

constexpr uint16_t RING_MASK = WINDOW_SIZE - 1;

// Steps of a copy: each reads its source whole before it writes.
inline void copy8(uint8_t* d, const uint8_t* s) {
    uint64_t v;
    memcpy(&v, s, 8);
    memcpy(d, &v, 8);
}
inline void copy16(uint8_t* d, const uint8_t* s) {
    uint8_t v[16];
    memcpy(v, s, 16);
    memcpy(d, v, 16);
}

// Copies n bytes (1 or more) from s, 16 or more bytes before d, sixteen a
// step; each step reads only bytes already final. Writes up to 31 more.
inline void copy_far(uint8_t* d, const uint8_t* s, unsigned n) {
    copy16(d, s);
    copy16(d + 16, s + 16);
    for (unsigned t = 32; t < n; t += 16) copy16(d + t, s + t);
}

// Copies n bytes (1 or more) from s to d (s before d) as one byte at a time
// would: where s is closer than n, the bytes just written repeat. Writes up to
// 31 more.
inline void copy_match(uint8_t* d, const uint8_t* s, unsigned n) {
    const size_t dist = static_cast<size_t>(d - s);
    if (dist >= 16) {
        copy_far(d, s, n);
    } else if (dist >= 8) {
        for (unsigned t = 0; t < n; t += 8) copy8(d + t, s + t);
    } else if (dist == 1) {
        // A run of one byte, most often a long one.
        memset(d, *s, n);
    } else {
        // 2 to 7: the first 8 bytes one at a time, then eight a step from a
        // whole number of the repeating pattern's lengths back, 8 or more.
        static constexpr unsigned span[8] = {0, 0, 8, 9, 8, 10, 12, 14};
        const unsigned first = n < 8 ? n : 8;
        for (unsigned t = 0; t < first; t++) d[t] = s[t];
        for (unsigned t = 8; t < n; t += 8) copy8(d + t, d + t - span[dist]);
    }
}

}  // namespace

// A match of length len from out index from (which may be negative, into the
// ring's part), at output index r of a call that ends at count: copies what
// fits and leaves the rest in j and i. Returns the new output index.
unsigned Decoder::start_match(unsigned r, unsigned count, unsigned len, int from) {
    const unsigned room = count - r;
    const unsigned n = len < room ? len : room;
    copy_match(out() + r, out() + from, n);
    j = static_cast<int16_t>(len - n);
    i = static_cast<uint16_t>((static_cast<unsigned>(from) + n) & RING_MASK);
    return r + n;
}

// The rarer steps, kept out of the symbol loop so that its state stays in
// registers (long_code is the block reader's).
[[gnu::noinline]] unsigned Decoder::long_match(unsigned r, unsigned count, unsigned length, unsigned dist) {
    return start_match(r, count, length, static_cast<int>(r) - static_cast<int>(dist));
}

// The longest distance reaches exactly the ring's oldest byte: once a member
// has made a window's worth, no match can reach before its first byte.
static_assert((2U << (P_SYMBOLS - 2)) == WINDOW_SIZE);

// Symbols while the block lasts and the input holds 16 bytes or more at each
// step, with the bit reader's state in locals: a refill gives 56 bits, and a
// symbol takes at most 16 + 16 + 12, so 12 or more are left for the next
// symbol's table index, looked up before the refill that follows. Watch: the
// member has made less than a window's worth, and a match may reach before
// its first byte. Returns the output index reached.
template <bool Watch>
unsigned Decoder::decode_fast(unsigned r, unsigned count) {
    uint8_t* const o = out();
    uint8_t* d = o + r;
    uint8_t* const d_end = o + count;
    // The member's first byte: a match from before it reaches earlier members.
    const uint8_t* const own = o - made;
    bool before = false;
    uint64_t win = window;
    int nbits = bits;
    const uint8_t* at = next;
    const uint8_t* const stop = end;
    // Steps planned at once: a refill moves at most 7 bytes on, so each of
    // them starts with 16 or more at hand, and none passes the block's end.
    unsigned left_in_block = blocksize;
    unsigned steps = 0;
    while (d < d_end) {
        if (steps == 0) {
            const ptrdiff_t have = stop - at;
            steps = have >= 16 ? static_cast<unsigned>(have - 16) / 7 + 1 : 0;
            steps = steps < left_in_block ? steps : left_in_block;
            if (steps == 0) break;
            left_in_block -= steps;
        }
        steps--;
        unsigned e = c_table[win >> (64 - C_TABLE_BITS)];
        refill_word(win, nbits, at);
        if ((e & TABLE_SYMBOL_MASK) >= C_SYMBOLS)
            e = long_code(e, C_SYMBOLS, C_TABLE_BITS, c_len, static_cast<uint16_t>(win >> 48));
        const unsigned c = e & TABLE_SYMBOL_MASK;
        unsigned len = e >> TABLE_LEN_SHIFT;
        win <<= len;
        nbits -= static_cast<int>(len);
        if (c <= UINT8_MAX) {
            *d++ = static_cast<uint8_t>(c);
            continue;
        }
        // The p code the same way, written out: one inline step shared by the
        // two lookups measured a few per cent slower.
        e = pt_table[win >> (64 - PT_TABLE_BITS)];
        if ((e & TABLE_SYMBOL_MASK) >= P_SYMBOLS)
            e = long_code(e, P_SYMBOLS, PT_TABLE_BITS, pt_len, static_cast<uint16_t>(win >> 48));
        unsigned p = e & TABLE_SYMBOL_MASK;
        len = e >> TABLE_LEN_SHIFT;
        win <<= len;
        nbits -= static_cast<int>(len);
        if (p >= 2) {
            const unsigned extra = p - 1;
            p = (1U << extra) + static_cast<unsigned>(win >> (64 - extra));
            win <<= extra;
            nbits -= static_cast<int>(extra);
        }
        const unsigned length = c - (UINT8_MAX + 1 - MATCH_MIN);
        const unsigned dist = p + 1;
        const uint8_t* src = d - dist;
        if (Watch) before |= src < own;
        const size_t room = static_cast<size_t>(d_end - d);
        if (length <= 16 && dist >= 8 && length <= room) {
            // The short match, most often: two steps of eight bytes.
            copy8(d, src);
            copy8(d + 8, src + 8);
            d += length;
        } else if (dist >= 16 && length <= room) {
            copy_far(d, src, length);
            d += length;
        } else {
            d = o + long_match(static_cast<unsigned>(d - o), count, length, dist);
        }
    }
    // Back to the 16-bit view: the bytes it needs are there (16 were, at the
    // last refill, of which it took at most 7).
    if (nbits < 16) refill_word(win, nbits, at);
    window = win;
    bits = nbits;
    next = at;
    blocksize = static_cast<uint16_t>(left_in_block + steps);
    if (Watch) *mark |= before;
    publish();
    return static_cast<unsigned>(d - o);
}

void Decoder::restart() {
    j = 0;
    made = 0;
    depended = false;
}

// A byte D back from index r is at (r - D) & 8191: earlier in this call, or
// left at the top of the ring by the previous call. A match cut by count
// finishes next call.
void Decoder::decode_here(uint16_t count, uint8_t* dest) {
    uint8_t* const o = out();
    unsigned r = 0;
    // The rest of a cut match: ring index i is out index i - 8192.
    if (j > 0) r = start_match(r, count, static_cast<unsigned>(j), static_cast<int>(i) - WINDOW_SIZE);
    while (r < count) {
        if (end - next < 16) top_up();
        r = made < WINDOW_SIZE ? decode_fast<true>(r, count) : decode_fast<false>(r, count);
        if (r == count) break;
        // A block header, or the last bytes of the input: one symbol the
        // exact way, through fillbuf.
        const uint16_t c = decode_c();
        if (c <= UINT8_MAX) {
            o[r++] = static_cast<uint8_t>(c);
        } else {
            const unsigned len = c - (UINT8_MAX + 1 - MATCH_MIN);
            const int from = static_cast<int>(r) - decode_p() - 1;
            *mark |= from < -static_cast<int>(made);
            r = start_match(r, count, len, from);
        }
    }
    memcpy(dest, o, count);
    // The ring as the call leaves it: its output at the front, the older
    // bytes behind it where they were.
    memcpy(text, o, count);
    made = made + count < WINDOW_SIZE ? made + count : WINDOW_SIZE;
}

void Decoder::stored_piece(const uint8_t* piece, uint16_t n) { memcpy(text, piece, n); }

}  // namespace ku
