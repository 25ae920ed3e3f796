// code_builder.h: the Huffman code builder: for one alphabet of a block, a tree
// over the symbol frequencies, lengths of at most 16 bits and canonical codes.
#pragma once

#include <cstdint>

#include "ku.h"
#include "marks.h"

namespace ku {

// The tree of the last build and the working state that every build sets up
// afresh. Node numbers below the alphabet size n are symbols, n and above the
// internal nodes, numbered upward from n in the order they are made.
struct CodeBuilder {
    uint16_t left[TREE_NODES] = {};           // children of the internal nodes (0 bit)
    uint16_t right[TREE_NODES] = {};          // (1 bit)
    const Marks* marks = &TO_STANDARD_ERROR;  // where "17" goes, once per length correction

    // Lengths and canonical codes of the nparm symbols (2 to C_SYMBOLS) from
    // their frequencies (2 nparm - 1 entries: the inner nodes' sums go after
    // them; their total below 65536). Returns the root, or the one symbol used
    // (0 when none) when fewer than two are used, with every length 0.
    int make_tree(int nparm, uint16_t* freqparm, uint8_t* lenparm, uint16_t* codeparm);

private:
    int n = 0;
    uint16_t* freq = nullptr;
    uint8_t* len = nullptr;
    int heap[C_SYMBOLS + 1] = {};  // positions 1 .. heapsize
    int heapsize = 0;
    uint16_t* sortptr = nullptr;               // next place of the sort list (inside the caller's code array)
    uint16_t len_cnt[MAX_CODE_BITS + 1] = {};  // codes of each length; [16] also the deeper leaves
    int depth = 0;                             // of the node the counting walk visits; 0 between walks
    uint16_t used[C_SYMBOLS] = {};             // the symbols of nonzero frequency, rising
    int used_count = 0;
    static constexpr int FREQS_PER_WORD = 4;  // frequencies tested at once for zero

    void collect_used();

    void downheap(int i);
    void count_len(int i);
    void make_len(int root);
    void make_code(const uint8_t* bitlen, uint16_t* code);
};

}  // namespace ku
