// huf_read.cpp: the decoder's block reader: reads each block's header (block
// size and the t, c and p code lengths), builds its lookup tables and decodes
// c and p symbols.
#include "bitread.h"
#include "decoder.h"

namespace ku {

// A code longer than the table's index: its table entry form (symbol and
// length) from the node and the 16-bit look-ahead. Kept out of line, off the
// symbol loops' way.
[[gnu::noinline]] unsigned Decoder::long_code(unsigned entry, uint16_t nchar, int tablebits, const uint8_t* len,
                                              uint16_t look) const {
    const uint16_t x = walk(static_cast<uint16_t>(entry), nchar, tablebits, look);
    return x | (static_cast<unsigned>(len[x]) << TABLE_LEN_SHIFT);
}

uint16_t Decoder::decode_code(const uint16_t* table, int tablebits, uint16_t nchar, const uint8_t* len) {
    const uint16_t e = table[bitbuf >> (16 - tablebits)];
    uint16_t x = e & TABLE_SYMBOL_MASK;
    if (x >= nchar) {
        x = walk(x, nchar, tablebits, bitbuf);
        fillbuf(len[x]);
    } else {
        fillbuf(e >> TABLE_LEN_SHIFT);
    }
    return x;
}

// A short list of lengths for an alphabet of nn symbols (t or p): a count of
// nbit bits, then the lengths, with a 2-bit run of zero lengths after the
// i_special-th one (-1: none). A count of 0 gives the single-symbol form.
void Decoder::read_pt_len(int nn, int nbit, int i_special) {
    const uint16_t n = getbits(nbit);
    if (n == 0) {
        const uint16_t c = getbits(nbit);
        if (c >= nn) error("Bad table");
        for (int k = 0; k < nn; k++) pt_len[k] = 0;
        for (uint16_t& e : pt_table) e = c;
        return;
    }
    if (n > nn) error("Bad table");
    int k = 0;
    while (k < n) {
        uint16_t c = static_cast<uint16_t>(bitbuf >> 13);
        if (c == 7) {
            // 7 or more: one more for each 1 bit after the 3-bit field, up to a 0 bit.
            uint16_t mask = 1U << 12;
            while (mask & bitbuf) {
                mask = static_cast<uint16_t>(mask >> 1);
                c++;
            }
        }
        fillbuf(c < 7 ? 3 : c - 3);
        pt_len[k++] = static_cast<uint8_t>(c);
        if (k == i_special) {
            uint16_t z = getbits(2);
            while (z-- > 0) pt_len[k++] = 0;
        }
    }
    while (k < nn) pt_len[k++] = 0;
    make_table(nn, pt_len, PT_TABLE_BITS, pt_table);
}

namespace {

// Items 0 to 2 of the c lengths are runs of zero lengths: one, or a count in
// so many more bits, from so many up.
constexpr int RUN_EXTRA_BITS[3] = {0, 4, 9};
constexpr int RUN_FROM[3] = {1, 3, 20};

}  // namespace

// The c lengths, coded with the t code: a 9-bit count, then items that give one
// length or a run of zero lengths. A count of 0 gives the single-symbol form.
void Decoder::read_c_len() {
    const uint16_t n = getbits(C_COUNT_BITS);
    if (n == 0) {
        const uint16_t c = getbits(C_COUNT_BITS);
        if (c >= C_SYMBOLS) error("Bad table");
        for (uint8_t& e : c_len) e = 0;
        for (uint16_t& e : c_table) e = c;
        return;
    }
    if (n > C_SYMBOLS) error("Bad table");
    int k = 0;
    while (k < n) {
        uint16_t c;
        int run;
        if (end - next >= 8) {
            // With 8 bytes at hand an item (at most 16 + 9 bits) is taken
            // from the window at once, the view brought up to date after.
            refill_word(window, bits, next);
            unsigned e = pt_table[window >> (64 - PT_TABLE_BITS)];
            if ((e & TABLE_SYMBOL_MASK) >= T_SYMBOLS)
                e = long_code(e, T_SYMBOLS, PT_TABLE_BITS, pt_len, static_cast<uint16_t>(window >> 48));
            c = static_cast<uint16_t>(e & TABLE_SYMBOL_MASK);
            const unsigned len = e >> TABLE_LEN_SHIFT;
            window <<= len;
            bits -= static_cast<int>(len);
            run = c == 0 ? RUN_FROM[0] : 0;
            if (c == 1 || c == 2) {
                const int extra = RUN_EXTRA_BITS[c];
                run = static_cast<int>(window >> (64 - extra)) + RUN_FROM[c];
                window <<= extra;
                bits -= extra;
            }
        } else {
            publish();
            c = decode_code(pt_table, PT_TABLE_BITS, T_SYMBOLS, pt_len);
            run = c == 0 ? RUN_FROM[0] : c <= 2 ? getbits(RUN_EXTRA_BITS[c]) + RUN_FROM[c] : 0;
        }
        if (c <= 2) {
            // A run may pass the count but never the last c symbol.
            if (run > C_SYMBOLS - k) error("Bad table");
            while (run-- > 0) c_len[k++] = 0;
        } else {
            c_len[k++] = static_cast<uint8_t>(c - 2);
        }
    }
    publish();
    while (k < C_SYMBOLS) c_len[k++] = 0;
    make_table(C_SYMBOLS, c_len, C_TABLE_BITS, c_table);
}

void Decoder::huf_decode_start(FILE* from, uint32_t size) {
    init_getbits(from, size);
    blocksize = 0;
}

void Decoder::huf_decode_start(int from, off_t at, uint32_t size) {
    init_getbits(from, at, size);
    blocksize = 0;
}

uint16_t Decoder::decode_c() {
    if (blocksize == 0) {
        // A header read past the member's data is all zeros: a block of 65536
        // literals 0 that take no bits. Only the original size ends the member.
        blocksize = getbits(16);
        read_pt_len(T_SYMBOLS, T_COUNT_BITS, 3);
        read_c_len();
        read_pt_len(P_SYMBOLS, P_COUNT_BITS, -1);
    }
    blocksize--;
    return decode_code(c_table, C_TABLE_BITS, C_SYMBOLS, c_len);
}

uint16_t Decoder::decode_p() {
    const uint16_t p = decode_code(pt_table, PT_TABLE_BITS, P_SYMBOLS, pt_len);
    if (p <= 1) return p;
    return static_cast<uint16_t>((1U << (p - 1)) + getbits(p - 1));
}

}  // namespace ku
