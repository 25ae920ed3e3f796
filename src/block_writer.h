// block_writer.h: the block writer: a member's literals and matches kept in a
// symbol buffer and sent as blocks with three static Huffman codes each.
#pragma once

#include <cstdint>

#include "bit_writer.h"
#include "code_builder.h"
#include "ku.h"

namespace ku {

// A group in the symbol buffer: a flag byte, then up to eight symbols, a
// literal in one byte (flag bit 0) and a match in three (flag bit 1: its c
// symbol minus 256, then p high byte first). A group is begun only where the
// largest one still fits, so a block is sent only between groups.
constexpr int GROUP_SYMBOLS = 8;
constexpr int GROUP_MAX = 1 + GROUP_SYMBOLS * 3;  // 25 bytes: eight matches
constexpr uint16_t FIRST_BUFSIZ = 16384;          // the buffer tried first
constexpr uint16_t LEAST_BUFSIZ = 4096;           // the smallest one taken
// The most symbols a block holds (all literals, 14544 in the first buffer):
// their frequencies and the block size in its 16 bits never wrap.
static_assert(FIRST_BUFSIZ / (1 + GROUP_SYMBOLS) * GROUP_SYMBOLS < 65536);

// One member at a time: huf_encode_start, one output per literal or match,
// huf_encode_end. It writes through the bit writer it is given and stops
// the moment that writer marks the member unpackable.
struct BlockWriter {
    explicit BlockWriter(BitWriter& to) : bits(to) {}
    ~BlockWriter();
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Prepares for a member; the buffer is allocated at the first one and kept.
    void huf_encode_start();
    // One symbol: c a literal byte (below 256) or 253 plus a match length
    // (256 to 509); for a match p is the distance minus one (0 to 8191).
    void output(uint16_t c, uint16_t p);
    // Sends what is left, and pads the last byte with zero bits.
    void huf_encode_end();

    BitWriter& bits;
    CodeBuilder cb;  // the block's three codes, one after the other

    uint8_t* buf = nullptr;    // the symbol buffer, in groups
    uint16_t bufsiz = 0;       // 0 until the first member
    uint16_t output_pos = 0;   // the next free byte of buf
    uint16_t output_mask = 0;  // the latest symbol's flag bit; 0: the next begins a group
    uint16_t cpos = 0;         // the current group's flag byte

    uint16_t c_freq[2 * C_SYMBOLS - 1] = {};  // make_tree keeps inner nodes' sums from C_SYMBOLS on
    uint16_t p_freq[2 * P_SYMBOLS - 1] = {};
    uint16_t t_freq[2 * T_SYMBOLS - 1] = {};
    uint8_t c_len[C_SYMBOLS] = {};
    uint16_t c_code[C_SYMBOLS] = {};
    uint8_t pt_len[PT_SYMBOLS] = {};  // the t code's lengths, then the p code's
    uint16_t pt_code[PT_SYMBOLS] = {};

private:
    void send_block();
    bool send_symbols(uint16_t size);
    void count_t_freq();
    void write_c_len();
    void write_pt_len(int n, int nbit, int i_special);
    void encode_p(uint16_t p);
    void send_t(int s) { bits.putbits(pt_len[s], pt_code[s]); }
};

}  // namespace ku
