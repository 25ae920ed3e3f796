// maketbl.cpp: builds a decoding table from a list of code lengths: a direct
// lookup on the next tablebits bits, with small trees in left/right for longer codes.
#include <cstring>

#include "decoder.h"

namespace ku {

// The lengths are checked before anything is written: every length must be 16
// or less and the code must be exactly complete (the sum of 2^(16-L) over its
// symbols 65536). That refuses holes and over-full lists whose 16-bit sum wraps
// to 0 (such as four lengths of 1), which would make the build run off the end
// of the table or of the tree arrays. A code that passes is a prefix code, so
// every index and node number stays in range. Each entry of a short code holds
// the code's length beside its symbol; the overflow trees hold only node
// numbers and symbols.
//
// A list without a single length passes and builds nothing: the table and the
// trees keep what they held (zeros at first, else an earlier list's), and
// decoding goes on with them. Its symbols' lengths, the list's own, are all 0,
// so each entry's length field is cleared: a code looked up there takes no bits.
// What the member decodes then depends on the blocks before it: marked.
void Decoder::make_table(int nchar, const uint8_t* bitlen, int tablebits, uint16_t* table) {
    uint16_t count[17];
    uint16_t weight[17];
    uint16_t start[18];

    // Two tallies in turn, so that runs of one length do not wait on each
    // other's increments.
    uint16_t tally[2][32] = {};
    unsigned longest = 0;
    for (int s = 0; s < nchar; s++) {
        const unsigned len = bitlen[s];
        longest = len > longest ? len : longest;
        tally[s & 1][len & 31]++;
    }
    if (longest > MAX_CODE_BITS) error("Bad table");
    for (int len = 0; len <= 16; len++) count[len] = static_cast<uint16_t>(tally[0][len] + tally[1][len]);

    // Left-aligned first codes of each length; the wide sum catches wrap-around.
    uint32_t total = 0;
    start[1] = 0;
    for (int len = 1; len <= 16; len++) {
        uint32_t units = static_cast<uint32_t>(count[len]) << (16 - len);
        total += units;
        start[len + 1] = static_cast<uint16_t>(start[len] + units);
    }
    if (total == 0) {
        const unsigned tablesize = 1U << tablebits;
        for (unsigned k = 0; k < tablesize; k++) table[k] = static_cast<uint16_t>(table[k] & TABLE_SYMBOL_MASK);
        *mark = true;
        return;
    }
    if (total != 65536) error("Bad table");

    const int jutbits = 16 - tablebits;
    for (int len = 1; len <= tablebits; len++) {
        start[len] = static_cast<uint16_t>(start[len] >> jutbits);
        weight[len] = static_cast<uint16_t>(1U << (tablebits - len));
    }
    for (int len = tablebits + 1; len <= 16; len++) weight[len] = static_cast<uint16_t>(1U << (16 - len));

    // Entries beyond the short codes become roots of overflow trees: clear them.
    const unsigned tablesize = 1U << tablebits;
    unsigned first = static_cast<unsigned>(start[tablebits + 1] >> jutbits);
    if (first != 0) {
        for (; first < tablesize; first++) table[first] = 0;
    }

    uint16_t avail = static_cast<uint16_t>(nchar);
    const uint16_t mask = static_cast<uint16_t>(1U << (15 - tablebits));
    for (int ch = 0; ch < nchar; ch++) {
        const int len = bitlen[ch];
        if (len == 0) continue;
        const uint16_t nextcode = static_cast<uint16_t>(start[len] + weight[len]);
        if (len <= tablebits) {
            const uint16_t entry = static_cast<uint16_t>(ch | (len << TABLE_LEN_SHIFT));
            unsigned k = start[len];
            if (weight[len] >= 8) {
                // Eight entries a store: the range starts at a multiple of its
                // size, which is a multiple of 8.
                const uint64_t four = entry * 0x0001000100010001ull;
                const uint64_t eight[2] = {four, four};
                for (; k < nextcode; k += 8) memcpy(table + k, eight, 16);
            } else if (weight[len] == 4) {
                const uint64_t four = entry * 0x0001000100010001ull;
                memcpy(table + k, &four, 8);
            } else {
                for (; k < nextcode; k++) table[k] = entry;
            }
        } else {
            uint16_t k = start[len];
            uint16_t* slot = &table[k >> jutbits];
            for (int steps = len - tablebits; steps > 0; steps--) {
                if (*slot == 0) {
                    left[avail] = 0;
                    right[avail] = 0;
                    *slot = avail++;
                }
                slot = (k & mask) ? &right[*slot] : &left[*slot];
                k = static_cast<uint16_t>(k << 1);
            }
            *slot = static_cast<uint16_t>(ch);
        }
        start[len] = nextcode;
    }
}

}  // namespace ku
