// maketree.cpp: the Huffman code builder: a tree over a block's symbol frequencies,
// code lengths limited to 16 bits, and canonical code values from the lengths.
#include "code_builder.h"

#include <cstring>

namespace ku {

// Internal nodes are numbered from n up to n + (used symbols) - 2, so the
// largest alphabet needs the entries up to 2 C_SYMBOLS - 2 of left and right.
static_assert(TREE_NODES == 2 * C_SYMBOLS - 1);

// Sifts the entry at heap position i down; on equal frequencies the child at
// 2i wins, and an entry stays above a child of equal frequency.
void CodeBuilder::downheap(int i) {
    int k = heap[i];
    while (2 * i <= heapsize) {
        int j = 2 * i;
        if (j < heapsize && freq[heap[j]] > freq[heap[j + 1]]) j++;
        if (freq[k] <= freq[heap[j]]) break;
        heap[i] = heap[j];
        i = j;
    }
    heap[i] = k;
}

// Counts the leaves below i by depth; leaves 16 or more deep count at 16.
void CodeBuilder::count_len(int i) {
    if (i < n) {
        len_cnt[depth < MAX_CODE_BITS ? depth : MAX_CODE_BITS]++;
    } else {
        depth++;
        count_len(left[i]);
        count_len(right[i]);
        depth--;
    }
}

// Computes the code lengths from the tree at root, bringing every leaf deeper
// than 16 up to 16 by moving codes between the per-length counts.
void CodeBuilder::make_len(int root) {
    for (int i = 0; i <= MAX_CODE_BITS; i++) len_cnt[i] = 0;
    count_len(root);
    // The Kraft sum in units of 2 to the power -16, modulo 65536: 0 for a tree
    // no deeper than 16, the excess otherwise.
    uint16_t cum = 0;
    for (int i = MAX_CODE_BITS; i > 0; i--) cum = static_cast<uint16_t>(cum + (len_cnt[i] << (MAX_CODE_BITS - i)));
    while (cum != 0) {
        marks->write("17", 2);
        len_cnt[MAX_CODE_BITS]--;
        for (int i = MAX_CODE_BITS - 1; i > 0; i--) {
            if (len_cnt[i] != 0) {
                len_cnt[i]--;
                len_cnt[i + 1] = static_cast<uint16_t>(len_cnt[i + 1] + 2);
                break;
            }
        }
        cum--;
    }
    // The rarest symbols, first in the sort list, take the longest codes.
    for (int i = MAX_CODE_BITS; i > 0; i--) {
        for (int k = len_cnt[i]; k > 0; k--) len[*sortptr++] = static_cast<uint8_t>(i);
    }
}

// Canonical code values: within one length, codes rise with the symbol number.
// Only the symbols used have a length; they are visited in rising order.
void CodeBuilder::make_code(const uint8_t* bitlen, uint16_t* code) {
    uint16_t start[MAX_CODE_BITS + 2];
    start[1] = 0;
    for (int i = 1; i <= MAX_CODE_BITS; i++) start[i + 1] = static_cast<uint16_t>((start[i] + len_cnt[i]) << 1);
    for (int k = 0; k < used_count; k++) {
        const int i = used[k];
        code[i] = start[bitlen[i]]++;
    }
}

// The symbols of nonzero frequency, in rising order, into used (and the heap's
// first places): a block of a few hundred bytes uses few of the 510, so four
// frequencies at a time are skipped while they are all zero.
void CodeBuilder::collect_used() {
    used_count = 0;
    int i = 0;
    for (; i + FREQS_PER_WORD <= n; i += FREQS_PER_WORD) {
        uint64_t four;
        memcpy(&four, freq + i, sizeof four);
        if (four == 0) continue;
        for (int k = i; k < i + FREQS_PER_WORD; k++)
            if (freq[k] != 0) used[used_count++] = static_cast<uint16_t>(k);
    }
    for (; i < n; i++)
        if (freq[i] != 0) used[used_count++] = static_cast<uint16_t>(i);
}

int CodeBuilder::make_tree(int nparm, uint16_t* freqparm, uint8_t* lenparm, uint16_t* codeparm) {
    n = nparm;
    freq = freqparm;
    len = lenparm;
    memset(len, 0, static_cast<size_t>(n));
    collect_used();
    heapsize = used_count;
    heap[1] = 0;
    for (int k = 0; k < used_count; k++) heap[k + 1] = used[k];
    if (heapsize < 2) {
        codeparm[heap[1]] = 0;
        return heap[1];
    }
    for (int i = heapsize / 2; i >= 1; i--) downheap(i);

    sortptr = codeparm;
    int avail = n;
    int k;
    do {
        int i = heap[1];
        if (i < n) *sortptr++ = static_cast<uint16_t>(i);
        heap[1] = heap[heapsize--];
        downheap(1);
        int j = heap[1];
        if (j < n) *sortptr++ = static_cast<uint16_t>(j);
        k = avail++;
        freq[k] = static_cast<uint16_t>(freq[i] + freq[j]);
        heap[1] = k;
        downheap(1);
        left[k] = static_cast<uint16_t>(i);
        right[k] = static_cast<uint16_t>(j);
    } while (heapsize > 1);

    sortptr = codeparm;
    make_len(k);
    make_code(lenparm, codeparm);
    return k;
}

}  // namespace ku
