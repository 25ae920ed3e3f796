// maketree.cpp: the Huffman code builder: a tree over a block's symbol frequencies,
// code lengths limited to 16 bits, and canonical code values from the lengths.
#include "ku.h"
#include "workers.h"

namespace {

// Working state of one build; every build sets it up afresh. One per
// compressing thread.
struct CodeBuilder {
    int16_t n;
    uint16_t* freq;
    uint8_t* len;
    int16_t heap[C_SYMBOLS + 1];  // positions 1 .. heapsize
    int16_t heapsize;
    uint16_t* sortptr;  // next place of the sort list (inside the caller's code array)
    uint16_t len_cnt[17];
    int16_t depth;
};
thread_local CodeBuilder cb;

// Sifts the entry at heap position i down; on equal frequencies the child at
// 2i wins, and an entry stays above a child of equal frequency.
void downheap(int16_t i) {
    int16_t k = cb.heap[i];
    while (2 * i <= cb.heapsize) {
        int16_t j = static_cast<int16_t>(2 * i);
        if (j < cb.heapsize && cb.freq[cb.heap[j]] > cb.freq[cb.heap[j + 1]]) j++;
        if (cb.freq[k] <= cb.freq[cb.heap[j]]) break;
        cb.heap[i] = cb.heap[j];
        i = j;
    }
    cb.heap[i] = k;
}

// Counts the leaves below i by depth; leaves 16 or more deep count at 16.
void count_len(int16_t i) {
    if (i < cb.n) {
        cb.len_cnt[cb.depth < 16 ? cb.depth : 16]++;
    } else {
        cb.depth++;
        count_len(static_cast<int16_t>(left[i]));
        count_len(static_cast<int16_t>(right[i]));
        cb.depth--;
    }
}

// Computes the code lengths from the tree at root, bringing every leaf deeper
// than 16 up to 16 by moving codes between the per-length counts.
void make_len(int16_t root) {
    for (int i = 0; i <= 16; i++) cb.len_cnt[i] = 0;
    count_len(root);
    uint16_t cum = 0;
    for (int i = 16; i > 0; i--) cum = static_cast<uint16_t>(cum + (cb.len_cnt[i] << (16 - i)));
    while (cum != 0) {
        progress_write("17", 2);
        cb.len_cnt[16]--;
        for (int i = 15; i > 0; i--) {
            if (cb.len_cnt[i] != 0) {
                cb.len_cnt[i]--;
                cb.len_cnt[i + 1] = static_cast<uint16_t>(cb.len_cnt[i + 1] + 2);
                break;
            }
        }
        cum--;
    }
    // The rarest symbols, first in the sort list, take the longest codes.
    for (int i = 16; i > 0; i--) {
        for (int k = cb.len_cnt[i]; k > 0; k--) cb.len[*cb.sortptr++] = static_cast<uint8_t>(i);
    }
}

// Canonical code values: within one length, codes rise with the symbol number.
void make_code(int16_t nchar, const uint8_t* bitlen, uint16_t* code) {
    uint16_t start[18];
    start[1] = 0;
    for (int i = 1; i <= 16; i++) start[i + 1] = static_cast<uint16_t>((start[i] + cb.len_cnt[i]) << 1);
    for (int i = 0; i < nchar; i++) {
        if (bitlen[i] != 0) code[i] = start[bitlen[i]]++;
    }
}

}  // namespace

int16_t make_tree(int16_t nparm, uint16_t* freqparm, uint8_t* lenparm, uint16_t* codeparm) {
    cb.n = nparm;
    cb.freq = freqparm;
    cb.len = lenparm;
    cb.heapsize = 0;
    cb.heap[1] = 0;
    for (int16_t i = 0; i < cb.n; i++) {
        cb.len[i] = 0;
        if (cb.freq[i] != 0) cb.heap[++cb.heapsize] = i;
    }
    if (cb.heapsize < 2) {
        codeparm[cb.heap[1]] = 0;
        return cb.heap[1];
    }
    for (int16_t i = static_cast<int16_t>(cb.heapsize / 2); i >= 1; i--) downheap(i);

    cb.sortptr = codeparm;
    int16_t avail = cb.n;
    int16_t k;
    do {
        int16_t i = cb.heap[1];
        if (i < cb.n) *cb.sortptr++ = static_cast<uint16_t>(i);
        cb.heap[1] = cb.heap[cb.heapsize--];
        downheap(1);
        int16_t j = cb.heap[1];
        if (j < cb.n) *cb.sortptr++ = static_cast<uint16_t>(j);
        k = avail++;
        cb.freq[k] = static_cast<uint16_t>(cb.freq[i] + cb.freq[j]);
        cb.heap[1] = k;
        downheap(1);
        left[k] = static_cast<uint16_t>(i);
        right[k] = static_cast<uint16_t>(j);
    } while (cb.heapsize > 1);

    cb.sortptr = codeparm;
    make_len(k);
    make_code(nparm, lenparm, codeparm);
    return k;
}
