// huf_read.h: the block reader's state, shared with the decoder driver, whose
// inner loop decodes c and p codes inline from the bit reader's window.
#pragma once

#include <cstdint>

#include "ku.h"

// The tables are made by make_table: an entry holds the symbol
// (or, at or above the alphabet's size, the node that continues a longer code)
// and, for a symbol, its code length (0 in a single-symbol form).
struct BlockReader {
    uint16_t c_table[1U << C_TABLE_BITS];
    uint16_t pt_table[1U << PT_TABLE_BITS];  // the t code, then the p code
    uint16_t blocksize;  // c symbols left in the current block; 0: read a new header
};

extern BlockReader blockreader;

// Continues a code longer than the table index through left/right, from the
// bit of the 16-bit look-ahead just below the index. A code has at most 16
// bits, so the walk takes at most 16 - tablebits steps; more means a broken code.
inline uint16_t walk(uint16_t x, uint16_t nchar, int tablebits, uint16_t look) {
    uint16_t mask = static_cast<uint16_t>(1U << (15 - tablebits));
    do {
        if (mask == 0) error("Bad table");
        x = (look & mask) ? right[x] : left[x];
        mask = static_cast<uint16_t>(mask >> 1);
    } while (x >= nchar);
    return x;
}
