// huf_write_test.cpp: the block writer: block layout and the single-symbol forms,
// zero runs among the c lengths, p classes and extra bits, the buffer-full rule
// and the early stop when the output outgrows the input.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "block_writer.h"
#include "blockparse.h"
#include "huf_write_seam.h"
#include "ku.h"

using namespace ku;

namespace {

using kutest::BlockParser;
using kutest::CLenItem;
using kutest::lit;
using kutest::match;
using kutest::ParsedBlock;
using kutest::Symbol;

std::vector<uint16_t> block_sizes;
void record_block(uint16_t size) { block_sizes.push_back(size); }

class HufWrite : public testing::Test {
protected:
    BitWriter bits;
    BlockWriter bw{bits};

    void SetUp() override {
        bits.outfile = tmpfile();
        ASSERT_NE(bits.outfile, nullptr);
        bits.compsize = 0;
        bits.origsize = 1u << 30;  // no cut-off unless a test lowers it
        bits.unpackable = 0;
        block_sizes.clear();
        seam::send_block_trace = record_block;
    }
    void TearDown() override {
        seam::send_block_trace = nullptr;
        fclose(bits.outfile);
        bits.outfile = nullptr;
    }

    // One member made of these symbols; returns its compressed data.
    std::string write(const std::vector<Symbol>& symbols) {
        bw.huf_encode_start();
        for (const Symbol& s : symbols) bw.output(static_cast<uint16_t>(s.c), static_cast<uint16_t>(s.p));
        bw.huf_encode_end();
        return written();
    }

    std::string written() {
        fflush(bits.outfile);
        std::string data;
        rewind(bits.outfile);
        int ch;
        while ((ch = getc(bits.outfile)) != EOF) data.push_back(static_cast<char>(ch));
        return data;
    }

    // Every block of the data, and a check that nothing but padding follows.
    std::vector<ParsedBlock> blocks(const std::string& data, size_t count) {
        BlockParser parser(data);
        std::vector<ParsedBlock> result;
        for (size_t k = 0; k < count; k++) result.push_back(parser.block());
        EXPECT_LT(data.size() * 8 - parser.bit_pos(), 8u) << "more than padding after the last block";
        while (parser.bit_pos() < parser.bits_total()) EXPECT_EQ(parser.get(1), 0u) << "padding bit";
        return result;
    }
};

std::string hex(const std::string& s) {
    std::string h;
    char b[4];
    for (char c : s) {
        snprintf(b, sizeof b, "%02X ", static_cast<uint8_t>(c));
        h += b;
    }
    return h;
}

TEST_F(HufWrite, OneLiteralIsSevenBytes) {
    EXPECT_EQ(hex(write({lit(0x41)})), "00 01 00 00 04 10 00 ");
    EXPECT_EQ(bits.compsize, 7u);
    EXPECT_EQ(block_sizes, std::vector<uint16_t>{1});
}

TEST_F(HufWrite, EmptyMemberSendsAnEmptyBlockOrIsCutOff) {
    // With room, the empty block is 52 zero bits.
    EXPECT_EQ(hex(write({})), "00 00 00 00 00 00 00 ");
    ParsedBlock b = blocks(written(), 1)[0];
    EXPECT_EQ(b.size, 0);
    EXPECT_EQ(b.t_single, 0);
    EXPECT_EQ(b.c_single, 0);
    EXPECT_EQ(b.p_single, 0);

    // As the encoder runs it, nothing has been read: the first byte sets bits.unpackable.
    fclose(bits.outfile);
    bits.outfile = tmpfile();
    bits.compsize = 0;
    bits.origsize = 0;
    EXPECT_EQ(write({}), "");
    EXPECT_EQ(bits.unpackable, 1);
    EXPECT_EQ(bits.compsize, 0u);
}

TEST_F(HufWrite, SingleSymbolBlocksTakeNoBitsForTheCCode) {
    ParsedBlock b = blocks(write({lit('A'), lit('A'), lit('A')}), 1)[0];
    EXPECT_EQ(b.size, 3);
    EXPECT_EQ(b.t_count, 0);
    EXPECT_EQ(b.t_single, 0);
    EXPECT_EQ(b.c_count, 0);
    EXPECT_EQ(b.c_single, 'A');
    EXPECT_EQ(b.p_count, 0);
    EXPECT_EQ(b.p_single, 0);
    EXPECT_EQ(b.symbol_bits, (std::vector<int>{0, 0, 0}));

    // One match symbol: still its p code and extra bits for each match.
    fclose(bits.outfile);
    bits.outfile = tmpfile();
    bits.compsize = 0;
    const std::vector<Symbol> m = {match(47, 1), match(47, 8192), match(47, 2), match(47, 8192)};
    b = blocks(write(m), 1)[0];
    EXPECT_EQ(b.c_single, 47 + 253);
    EXPECT_EQ(b.symbols, m);
    EXPECT_GT(b.p_count, 0);
    for (size_t k = 0; k < m.size(); k++) {
        int j = m[k].p == 0 ? 0 : m[k].p == 1 ? 1 : 13;
        EXPECT_EQ(b.symbol_bits[k], b.p_len[static_cast<size_t>(j)] + (j > 1 ? j - 1 : 0)) << k;
    }
}

TEST_F(HufWrite, EqualCLengthsGiveASingleSymbolTCode) {
    std::string data = write({lit(0), lit(1), lit(1), lit(0)});
    ParsedBlock b = blocks(data, 1)[0];
    EXPECT_EQ(b.t_count, 0);
    EXPECT_EQ(b.t_single, 3);
    EXPECT_EQ(b.c_count, 2);
    EXPECT_EQ(b.c_items, (std::vector<CLenItem>{{3, -1}, {3, -1}}));
    // 16 + 10 (t) + 9 (c count, lengths in no bits) + 8 (p) + 4 symbol bits.
    EXPECT_EQ(data.size(), 6u);
    EXPECT_EQ(b.symbol_bits, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(b.symbols, (std::vector<Symbol>{lit(0), lit(1), lit(1), lit(0)}));
}

TEST_F(HufWrite, ZeroRunsAmongTheCLengthsUseTheDesignedItems) {
    const CLenItem one{3, -1};  // a c length of 1
    const struct {
        int run;
        std::vector<CLenItem> items;
    } cases[] = {
        {1, {one, {0, -1}, one}},   {2, {one, {0, -1}, {0, -1}, one}},  {3, {one, {1, 0}, one}},
        {18, {one, {1, 15}, one}},  {19, {one, {0, -1}, {1, 15}, one}}, {20, {one, {2, 0}, one}},
        {100, {one, {2, 80}, one}}, {508, {one, {2, 488}, one}},  // symbols 0 and 509: the longest run there is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        fclose(bits.outfile);
        bits.outfile = tmpfile();
        bits.compsize = 0;
        int second = c.run + 1;
        Symbol s2 = second < 256 ? lit(second) : Symbol{second, 5};
        ParsedBlock b = blocks(write({lit(0), s2}), 1)[0];
        EXPECT_EQ(b.c_count, c.run + 2);
        EXPECT_EQ(b.c_items, c.items);
        EXPECT_EQ(b.t_zero_field, 0);  // t symbol 3 has a length
        EXPECT_EQ(b.symbols, (std::vector<Symbol>{lit(0), s2}));
    }
}

TEST_F(HufWrite, TLengthsSkipZeroLengthsOfTSymbols3To5) {
    // Sixteen equally frequent literals with one gap: all c lengths are 4, so
    // the t code uses only symbols 0 (the gap) and 6 (length 4).
    std::vector<Symbol> s;
    for (int c = 0; c <= 16; c++) {
        if (c != 8) s.push_back(lit(c));
    }
    ParsedBlock b = blocks(write(s), 1)[0];
    EXPECT_EQ(b.t_count, 7);
    EXPECT_EQ(b.t_zero_field, 3);
    EXPECT_EQ(b.t_len[0], 1);
    EXPECT_EQ(b.t_len[6], 1);
    EXPECT_EQ(b.c_items, (std::vector<CLenItem>{{6, -1},
                                                {6, -1},
                                                {6, -1},
                                                {6, -1},
                                                {6, -1},
                                                {6, -1},
                                                {6, -1},
                                                {6, -1},
                                                {0, -1},
                                                {6, -1},
                                                {6, -1},
                                                {6, -1},
                                                {6, -1},
                                                {6, -1},
                                                {6, -1},
                                                {6, -1},
                                                {6, -1}}));
    EXPECT_EQ(b.symbols, s);
}

TEST_F(HufWrite, PValuesTravelAsTheirClassAndExtraBits) {
    // Class j gets a Fibonacci-like count so that the p lengths reach 13 and
    // use the long length fields.
    std::vector<Symbol> s;
    const int values[14][2] = {{0, 0},      {1, 1},       {2, 3},       {4, 7},      {8, 13},
                               {16, 31},    {32, 50},     {64, 127},    {128, 200},  {256, 511},
                               {512, 1000}, {1024, 2047}, {2048, 3000}, {4096, 8191}};
    int count = 1, before = 1;
    for (int j = 0; j < 14; j++) {
        for (int k = 0; k < count; k++) s.push_back(match(3 + k % 5, values[j][k % 2] + 1));
        int next = count + before;
        before = count;
        count = next;
    }
    ParsedBlock b = blocks(write(s), 1)[0];
    EXPECT_EQ(b.symbols, s);
    int longest = 0;
    for (int l : b.p_len) longest = std::max(longest, l);
    EXPECT_EQ(longest, 13);
    EXPECT_EQ(b.p_count, 14);
}

TEST_F(HufWrite, FullBufferSendsBlocksOf14544LiteralsOr5240Matches) {
    const struct {
        Symbol symbol;
        uint16_t per_block;
    } cases[] = {{lit('x'), 14544}, {match(10, 78), 5240}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.per_block);
        fclose(bits.outfile);
        bits.outfile = tmpfile();
        bits.compsize = 0;
        block_sizes.clear();
        // Two symbols alternate so that each block has a real c code.
        std::vector<Symbol> s;
        for (int k = 0; k < 2 * c.per_block + 100; k++) {
            Symbol v = c.symbol;
            if (k % 2) v.c++;
            s.push_back(v);
        }
        std::vector<ParsedBlock> b = blocks(write(s), 3);
        EXPECT_EQ(block_sizes, (std::vector<uint16_t>{c.per_block, c.per_block, 100}));
        std::vector<Symbol> back;
        for (const ParsedBlock& blk : b) back.insert(back.end(), blk.symbols.begin(), blk.symbols.end());
        EXPECT_EQ(back, s);
    }
}

TEST_F(HufWrite, MixedSymbolsRoundTripThroughSeveralBlocks) {
    std::vector<Symbol> s;
    uint32_t x = 1;
    for (int k = 0; k < 30000; k++) {
        x = x * 1103515245u + 12345u;
        unsigned r = x >> 16;
        if (r % 3 == 0) {
            s.push_back(match(3 + static_cast<int>(r % 254), static_cast<int>((x >> 3) % 8192) + 1));
        } else {
            s.push_back(lit(static_cast<int>(r % 97)));
        }
    }
    std::string data = write(s);
    ASSERT_GE(block_sizes.size(), 3u);
    std::vector<ParsedBlock> b = blocks(data, block_sizes.size());
    std::vector<Symbol> back;
    for (size_t k = 0; k < b.size(); k++) {
        EXPECT_EQ(b[k].size, block_sizes[k]);
        if (k + 1 < b.size()) {
            EXPECT_EQ(b[k].size % 8, 0);
        }
        back.insert(back.end(), b[k].symbols.begin(), b[k].symbols.end());
    }
    EXPECT_EQ(back, s);
}

TEST_F(HufWrite, OutputThatOutgrowsTheInputStopsTheMember) {
    // Noise-like literals with a cut-off of 1000 bytes: the first block, sent
    // from output, reaches it; nothing more is written after that.
    bits.origsize = 1000;
    bw.huf_encode_start();
    uint32_t x = 7;
    int calls = 0;
    while (!bits.unpackable && calls < 100000) {
        x = x * 1103515245u + 12345u;
        bw.output(static_cast<uint16_t>(x >> 24), 0);
        calls++;
    }
    ASSERT_EQ(bits.unpackable, 1);
    EXPECT_EQ(calls, 14544 + 1);  // the block went out as the next group began
    EXPECT_EQ(bits.compsize, 1000u);
    bw.huf_encode_end();
    EXPECT_EQ(written().size(), 1000u);
    EXPECT_EQ(bits.compsize, 1000u);
}

}  // namespace
