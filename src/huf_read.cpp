// huf_read.cpp: the block reader: reads each block's header (block size and the
// t, c and p code lengths), builds its lookup tables and decodes c and p symbols.
#include "huf_read.h"

BlockReader blockreader;

namespace {

// Takes the next n bits (0 to 16) as an unsigned number.
inline uint16_t getbits(int n) {
    uint16_t x = n == 0 ? 0 : static_cast<uint16_t>(bitbuf >> (16 - n));
    fillbuf(static_cast<int16_t>(n));
    return x;
}

// The next symbol of a code in a table with lengths (nchar symbols): one
// lookup, or a walk for a code longer than the index; its bits are consumed.
inline uint16_t decode_code(const uint16_t* table, int tablebits, uint16_t nchar, const uint8_t* len) {
    const uint16_t e = table[bitbuf >> (16 - tablebits)];
    uint16_t x = e & TABLE_SYMBOL_MASK;
    if (x >= nchar) {
        x = walk(x, nchar, tablebits, bitbuf);
        fillbuf(len[x]);
    } else {
        fillbuf(static_cast<int16_t>(e >> TABLE_LEN_SHIFT));
    }
    return x;
}

// The next symbol of the code in pt_table (t or p, nchar symbols).
inline uint16_t decode_pt(uint16_t nchar) { return decode_code(blockreader.pt_table, PT_TABLE_BITS, nchar, pt_len); }

// A short list of lengths for an alphabet of nn symbols (t or p): a count of
// nbit bits, then the lengths, with a 2-bit run of zero lengths after the
// i_special-th one (-1: none). A count of 0 gives the single-symbol form.
void read_pt_len(int16_t nn, int16_t nbit, int16_t i_special) {
    const uint16_t n = getbits(nbit);
    if (n == 0) {
        const uint16_t c = getbits(nbit);
        if (c >= nn) error("Bad table");
        for (int16_t k = 0; k < nn; k++) pt_len[k] = 0;
        for (uint16_t& e : blockreader.pt_table) e = c;
        return;
    }
    if (n > nn) error("Bad table");
    int16_t i = 0;
    while (i < n) {
        uint16_t c = static_cast<uint16_t>(bitbuf >> 13);
        if (c == 7) {
            // 7 or more: one more for each 1 bit after the 3-bit field, up to a 0 bit.
            uint16_t mask = 1U << 12;
            while (mask & bitbuf) {
                mask = static_cast<uint16_t>(mask >> 1);
                c++;
            }
        }
        fillbuf(static_cast<int16_t>(c < 7 ? 3 : c - 3));
        pt_len[i++] = static_cast<uint8_t>(c);
        if (i == i_special) {
            uint16_t z = getbits(2);
            while (z-- > 0) pt_len[i++] = 0;
        }
    }
    while (i < nn) pt_len[i++] = 0;
    make_table(nn, pt_len, PT_TABLE_BITS, blockreader.pt_table);
}

// The c lengths, coded with the t code: a 9-bit count, then items that give one
// length or a run of zero lengths. A count of 0 gives the single-symbol form.
void read_c_len() {
    const uint16_t n = getbits(C_COUNT_BITS);
    if (n == 0) {
        const uint16_t c = getbits(C_COUNT_BITS);
        if (c >= C_SYMBOLS) error("Bad table");
        for (uint8_t& e : c_len) e = 0;
        for (uint16_t& e : blockreader.c_table) e = c;
        return;
    }
    if (n > C_SYMBOLS) error("Bad table");
    int16_t i = 0;
    while (i < n) {
        uint16_t c = decode_pt(T_SYMBOLS);
        if (c <= 2) {
            int16_t run = c == 0 ? 1 : c == 1 ? static_cast<int16_t>(getbits(4) + 3) : static_cast<int16_t>(getbits(9) + 20);
            // A run may pass the count but never the last c symbol.
            if (run > C_SYMBOLS - i) error("Bad table");
            while (run-- > 0) c_len[i++] = 0;
        } else {
            c_len[i++] = static_cast<uint8_t>(c - 2);
        }
    }
    while (i < C_SYMBOLS) c_len[i++] = 0;
    make_table(C_SYMBOLS, c_len, C_TABLE_BITS, blockreader.c_table);
}

}  // namespace

void huf_decode_start() {
    init_getbits();
    blockreader.blocksize = 0;
}

uint16_t decode_c() {
    BlockReader& h = blockreader;
    if (h.blocksize == 0) {
        // A header read past the member's data is all zeros: a block of 65536
        // literals 0 that take no bits. Only the original size ends the member.
        h.blocksize = getbits(16);
        read_pt_len(T_SYMBOLS, T_COUNT_BITS, 3);
        read_c_len();
        read_pt_len(P_SYMBOLS, P_COUNT_BITS, -1);
    }
    h.blocksize--;
    return decode_code(h.c_table, C_TABLE_BITS, C_SYMBOLS, c_len);
}

uint16_t decode_p() {
    const uint16_t j = decode_pt(P_SYMBOLS);
    if (j <= 1) return j;
    return static_cast<uint16_t>((1U << (j - 1)) + getbits(j - 1));
}
