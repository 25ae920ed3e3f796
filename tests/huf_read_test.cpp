// huf_read_test.cpp: the block reader: block headers read on demand, the
// single-symbol forms, the p values and their extra bits, the length fields.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "decoder.h"
#include "inprocess.h"
#include "ku.h"
#include "streamwriter.h"

using namespace ku;

namespace {

using kutest::BlockPlan;
using kutest::lit;
using kutest::match;
using kutest::Symbol;

class BlockReader : public testing::Test {
protected:
    void TearDown() override {
        if (arcfile) fclose(arcfile);
        arcfile = nullptr;
    }
    void start(const std::string& data) {
        arcfile = kutest::stream_of(data);
        d->huf_decode_start(arcfile, static_cast<uint32_t>(data.size()));
    }
    std::unique_ptr<Decoder> d = std::make_unique<Decoder>();
    // Reads back the tokens as the decoder driver would ask for them.
    void expect_tokens(const std::vector<Symbol>& tokens) {
        for (size_t k = 0; k < tokens.size(); k++) {
            ASSERT_EQ(d->decode_c(), tokens[k].c) << "symbol " << k;
            if (tokens[k].c > 255) {
                ASSERT_EQ(d->decode_p(), tokens[k].p) << "symbol " << k;
            }
        }
    }
};

TEST_F(BlockReader, FirstSymbolReadsTheBlockHeader) {
    std::vector<Symbol> tokens = {lit('k'), lit('u'), match(3, 2), lit('!'), match(256, 1)};
    const std::string data = kutest::make_stream({BlockPlan{tokens, {}, {}, {}}});
    start(data);
    // Only the first window taken so far (the reader may read ahead inside the
    // member; compsize counts what a reader of one byte at a time would have taken).
    EXPECT_EQ(d->compsize, data.size() - 2);
    expect_tokens(tokens);
}

// A block of N symbols answers N calls; the next call reads the next header at
// once. The first block's c code has one symbol, which takes no bits: any bit
// taken would shift the second block's header.
TEST_F(BlockReader, SingleSymbolCodeTakesNoBitsAndBlocksFollowBitExactly) {
    std::vector<Symbol> first(5, lit('A'));
    std::vector<Symbol> second = {lit('x'), lit('y'), match(4, 3), lit('x')};
    std::vector<Symbol> third(3, match(256, 8192));  // c and p both single-symbol
    start(kutest::make_stream(
        {BlockPlan{first, {}, {}, {}}, BlockPlan{second, {}, {}, {}}, BlockPlan{third, {}, {}, {}}}));
    expect_tokens(first);
    expect_tokens(second);
    expect_tokens(third);
}

// With a single p symbol j the code takes no bits but the j-1 extra bits are
// still taken; p symbols 0 and 1 have none.
TEST_F(BlockReader, PValuesAndTheirExtraBits) {
    const std::vector<Symbol> cases[] = {
        {match(3, 17), match(5, 32), match(7, 20), lit('q')},        // single p symbol 5
        {match(3, 1), match(3, 2), match(3, 1), lit('q')},           // p symbols 0 and 1
        {match(10, 8192), match(10, 4097), match(10, 3), lit('q')},  // farthest distances
    };
    for (const auto& tokens : cases) {
        start(kutest::make_stream({BlockPlan{tokens, {}, {}, {}}}));
        expect_tokens(tokens);
        fclose(arcfile);
        arcfile = nullptr;
    }
}

// The t code holds lengths 1 to 16 (the 7-or-more form up to 13 bits) and its
// two 16-bit codes are the ones the c lengths need, so reading them walks the
// tree below the t table to its full depth.
TEST_F(BlockReader, LongLengthFieldsAndLongTCodes) {
    std::vector<uint8_t> t_len(T_SYMBOLS, 0);
    uint8_t l = 1;
    for (int s : {0, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) t_len[static_cast<size_t>(s)] = l++;
    t_len[2] = 16;
    t_len[3] = 16;
    std::vector<Symbol> tokens = {lit('A'), lit('B'), lit('B'), lit('A')};  // c lengths 1, 1 after 65 zeros
    start(kutest::make_stream({BlockPlan{tokens, {}, {}, t_len}}));
    expect_tokens(tokens);
}

// c codes of up to 16 bits: a ladder of lengths 1, 2, ..., 15, 16, 16 over 17
// symbols, so the rare ones walk four steps below the 12-bit c table.
TEST_F(BlockReader, LongCCodesWalkBelowTheTable) {
    std::vector<uint8_t> c_len(C_SYMBOLS, 0);
    std::vector<Symbol> tokens;
    const int syms[] = {'e', 't', 'a', 'o', 'i', 'n', 's', 'h', 'r', 'd', 'l', 'u', 300, 400, 256, 509, 0};
    for (int k = 0; k < 17; k++) {
        c_len[static_cast<size_t>(syms[k])] = static_cast<uint8_t>(k < 16 ? k + 1 : 16);
        tokens.push_back(syms[k] > 255 ? Symbol{syms[k], static_cast<int>(k)} : lit(static_cast<uint8_t>(syms[k])));
    }
    start(kutest::make_stream({BlockPlan{tokens, c_len, {}, {}}}));
    expect_tokens(tokens);
}

// With exactly three t lengths the 2-bit zero-run field still follows the
// third. (Such a t code has only zero runs, so the block uses the c code's
// single-symbol form, as the reader accepts any valid t list before it.)
TEST_F(BlockReader, ZeroRunFieldFollowsTheThirdTLengthEvenWhenCountIsThree) {
    kutest::BitWriter w;
    w.put(16, 2);
    w.put(5, 3);
    w.put_len(1);
    w.put_len(1);
    w.put_len(0);
    w.put(2, 2);  // z; skipped by a reader that stops at the count, the c count would read 0b10...
    w.put(9, 0);
    w.put(9, 'C');
    w.put(4, 0);
    w.put(4, 0);
    start(w.bytes());
    EXPECT_EQ(d->decode_c(), 'C');
    EXPECT_EQ(d->decode_c(), 'C');
}

}  // namespace
