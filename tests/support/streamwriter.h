// streamwriter.h: builds compressed member data bit by bit for the decoder's
// tests: a small bit writer and block writer of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codes.h"

namespace kutest {

// Bits packed from the most significant bit of each byte; fields MSB first.
class BitWriter {
public:
    void bit(unsigned b);
    void put(int n, uint32_t v);
    // A length field of a t or p list: 3 bits, or 7 and (L-7) one bits and a zero.
    void put_len(int len);
    size_t bits() const { return out_.size() * 8 + static_cast<size_t>(nbits_); }
    // The stream so far, its last byte completed with zero bits.
    std::string bytes() const;

private:
    std::string out_;
    uint8_t cur_ = 0;
    int nbits_ = 0;
};

// One block to write: its symbols, and the code lengths to send. Empty length
// lists are chosen from the symbols used: the single-symbol form for one
// symbol, a complete balanced code otherwise.
struct BlockPlan {
    std::vector<Symbol> symbols;
    std::vector<uint8_t> c_len, p_len, t_len;
};

void write_block(BitWriter& w, const BlockPlan& b);
std::string make_stream(const std::vector<BlockPlan>& blocks);

// Every block's symbols, one after another.
std::vector<Symbol> symbols_of(const std::vector<BlockPlan>& blocks);

}  // namespace kutest
