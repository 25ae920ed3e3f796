// compressor.h: one member's compression as one object: its streams and byte
// accounting, the bit writer, the block writer, the code builder, the match finder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ku.h"
#include "match_finder.h"

// The part of the window that a member can read before its own bytes fill it:
// text[8192 .. 16639], which its first fill covers from the start.
constexpr int WINDOW_STATE = WINDOW_SIZE + MATCH_MAX;  // 8448
constexpr int FIRST_FILL = WINDOW_SIZE + MATCH_MAX;     // bytes of the first read

// The bit writer (io.cpp) and the member's byte accounting that its cut-off
// rule keeps: a byte that would make the compressed data longer than the input
// read so far is dropped and the member is marked unpackable.
struct BitWriter {
    FILE* outfile = nullptr;  // where the member's compressed data goes
    uint32_t compsize = 0;    // bytes of compressed data written
    uint32_t origsize = 0;    // bytes of input read
    int16_t unpackable = 0;   // a byte was dropped: the member is to be stored
    uint16_t subbitbuf = 0;   // the byte being assembled
    int16_t bitcount = 0;     // free bit positions of subbitbuf

    void init_putbits();
    void putbits(int16_t n, uint16_t x);
};

// Where a member's progress marks and length-limit trace go: to standard error,
// unless keep is set: a member compressed ahead keeps them until its turn.
struct Marks {
    void (*keep)(void* job, const char* text, size_t length) = nullptr;
    void* job = nullptr;

    void write(const char* text, size_t length) const;
};
inline constexpr Marks TO_STANDARD_ERROR{};

// The Huffman code builder (maketree.cpp): the tree it builds for one alphabet
// and its working state, which every build sets up afresh.
struct CodeBuilder {
    uint16_t left[TREE_NODES] = {};   // children of the internal nodes (0 bit)
    uint16_t right[TREE_NODES] = {};  // (1 bit)

    // Lengths and canonical codes of the nparm symbols from their frequencies
    // (2 nparm - 1 entries: the inner nodes' sums go after them). Returns the
    // root, or the one symbol used (0 when none) when fewer than two are used.
    int16_t make_tree(int16_t nparm, uint16_t* freqparm, uint8_t* lenparm, uint16_t* codeparm);

    int16_t n = 0;
    uint16_t* freq = nullptr;
    uint8_t* len = nullptr;
    int16_t heap[C_SYMBOLS + 1] = {};  // positions 1 .. heapsize
    int16_t heapsize = 0;
    uint16_t* sortptr = nullptr;  // next place of the sort list (inside the caller's code array)
    uint16_t len_cnt[17] = {};
    int16_t depth = 0;  // of the node the counting walk visits; 0 between walks
    const Marks* marks = &TO_STANDARD_ERROR;  // where "17" goes

private:
    void downheap(int16_t i);
    void count_len(int16_t i);
    void make_len(int16_t root);
    void make_code(int16_t nchar, const uint8_t* bitlen, uint16_t* code);
};

// The block writer's symbol buffer and the current block's frequencies and
// codes (huf_write.cpp).
struct BlockWriter {
    // Groups of a flag byte and up to eight symbols (a literal one byte, a
    // match three). Allocated at the first member, kept.
    uint8_t* buf = nullptr;
    uint16_t bufsiz = 0;
    uint16_t output_pos = 0;
    uint16_t output_mask = 0;
    uint16_t cpos = 0;  // the current group's flag byte

    uint16_t c_freq[2 * C_SYMBOLS - 1] = {};
    uint16_t p_freq[2 * P_SYMBOLS - 1] = {};
    uint16_t t_freq[2 * T_SYMBOLS - 1] = {};
    uint8_t c_len[C_SYMBOLS] = {};
    uint16_t c_code[C_SYMBOLS] = {};
    uint8_t pt_len[PT_SYMBOLS] = {};  // the t code's lengths, then the p code's
    uint16_t pt_code[PT_SYMBOLS] = {};
};

// Everything one member's compression changes. Each thread that compresses
// holds one and uses it for member after member: the worker threads, and the
// thread that writes the archive (main_compressor). Only the arrays, allocated
// at the first member, and the bytes left in the window carry over.
struct Compressor {
    FILE* infile = nullptr;  // the file being compressed
    uint16_t crc = 0;        // CRC-16 of the bytes read from it
    BitWriter bits;          // the output, compsize, origsize and unpackable
    BlockWriter bw;
    CodeBuilder cb;
    match_finder::MatchFinder* mf = nullptr;  // the window and the tree
    Marks marks;  // the dots of the match finder and the code builder's "17"

    Compressor() { cb.marks = &marks; }
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // A new member from in to out: sizes, flag and CRC start at 0.
    void start(FILE* in, FILE* out);
    // Compresses infile into the bit writer's output; stops early, with
    // unpackable set, when the output stops paying.
    void encode();

    // The match finder's steps (encode.cpp): the arrays, once, zeroed; one
    // position on, sliding the window when needed.
    void allocate_memory();
    void get_next_match();

    // The block writer: one member's literals and matches, in blocks.
    void huf_encode_start();
    void output(uint16_t c, uint16_t p);
    void huf_encode_end();

    // Block reads from infile and writes to the output that count the bytes
    // read in origsize and keep crc.
    int16_t fread_crc(uint8_t* p, int16_t n);
    void fwrite_crc(const uint8_t* p, int16_t n);

    // The next encode takes its first fill from these bytes, which the caller
    // has read from infile already (they count for origsize and crc).
    void prefill(const uint8_t* head, int16_t count);
    // The window bytes the next member starts with; those the last one left.
    void set_window(const uint8_t* upper);
    void get_window(uint8_t* upper) const;

private:
    bool prefilled = false;
    const uint8_t* prefill_bytes = nullptr;
    int16_t prefill_count = 0;

    int16_t first_fill();
    void send_block();
    void count_t_freq();
    void write_c_len();
    void write_pt_len(int16_t n, int16_t nbit, int16_t i_special);
    void encode_p(uint16_t p);
    void send_t(int16_t s) { bits.putbits(bw.pt_len[s], bw.pt_code[s]); }
};

// The compressor of the thread that writes the archive: members added one at a
// time, and those compressed in their turn. Its window goes on from run to run.
extern Compressor main_compressor;
