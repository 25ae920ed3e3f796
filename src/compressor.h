// compressor.h: one member's compression as one object: its input and its byte
// accounting, the bit writer, the block writer, the match finder and the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bit_writer.h"
#include "block_writer.h"
#include "ku.h"
#include "marks.h"
#include "match_finder.h"

namespace ku {

// The part of the window that a member can read before its own bytes fill it:
// text[8192 .. 16639], which its first fill covers from the start.
constexpr int WINDOW_STATE = WINDOW_SIZE + MATCH_MAX;  // 8448
constexpr int FIRST_FILL = WINDOW_SIZE + MATCH_MAX;    // bytes of the first read

// Everything one member's compression changes. Each thread that compresses
// holds one and uses it for member after member: the worker threads, and the
// thread that writes the archive (main_compressor). Only the arrays, allocated
// at the first member, and the bytes left in the window carry over.
struct Compressor {
    FILE* infile = nullptr;                   // the file being compressed
    uint16_t crc = 0;                         // CRC-16 of the bytes read from it
    BitWriter bits;                           // the output, compsize, origsize and unpackable
    BlockWriter bw{bits};                     // writes through bits
    match_finder::MatchFinder* mf = nullptr;  // the window and the tree
    Marks marks;                              // the dots of the match finder and the code builder's "17"

    Compressor() { bw.cb.marks = &marks; }
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // A new member from in to out: sizes, flag and CRC start at 0.
    void start(FILE* in, FILE* out);
    // Compresses infile into the bit writer's output; stops early, with
    // unpackable set, when the output stops paying.
    void encode();
    // The match finder's arrays, once, zeroed, reading through fread_crc.
    void allocate_memory();

    // Block reads from infile and writes to the output that count the bytes
    // read in origsize and keep crc.
    int16_t fread_crc(uint8_t* p, int16_t n);
    void fwrite_crc(const uint8_t* p, int16_t n);

    // The next encode takes its first fill from these bytes, which the caller
    // has read from infile already (they count for origsize and crc).
    void prefill(const uint8_t* head, int16_t count);
    // The window bytes the next member starts with; those the last one left.
    void set_window(const uint8_t* upper);
    // The 8448 window bytes themselves, to be written in place of set_window's copy.
    uint8_t* window();
    void get_window(uint8_t* upper) const;

private:
    bool prefilled = false;
    const uint8_t* prefill_bytes = nullptr;
    int16_t prefill_count = 0;

    int16_t first_fill();
};

// The compressor of the thread that writes the archive: members added one at a
// time, and those compressed in their turn. Its window goes on from run to run.
extern Compressor main_compressor;

}  // namespace ku
