// streamwriter_test.cpp: the tests' own block writer and block parser agree:
// blocks written with the one read back the same with the other, and the
// program's decoder makes the bytes they stand for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockparse.h"
#include "codes.h"
#include "inprocess.h"
#include "ku.h"
#include "streamwriter.h"

using namespace ku;

namespace {

using kutest::BlockPlan;
using kutest::lit;
using kutest::match;
using kutest::Symbol;

std::vector<int> as_ints(const std::vector<uint8_t>& len, size_t n) {
    std::vector<int> v(len.begin(), len.end());
    v.resize(n, 0);
    return v;
}

TEST(StreamWriter, BlocksWrittenParseBackAndDecode) {
    // A c code of lengths 1 to 16 over these symbols (every symbol in the list used).
    const int ladder_syms[] = {'e', 't', 'a', 'o', 'i', 'n', 's', 'h', 'r', 'd', 'l', 'u', 300, 400, 256, 509, 0};
    std::vector<uint8_t> ladder(C_SYMBOLS, 0);
    std::vector<Symbol> ladder_block;
    for (int k = 0; k < 17; k++) {
        ladder[static_cast<size_t>(ladder_syms[k])] = static_cast<uint8_t>(k < 16 ? k + 1 : 16);
        ladder_block.push_back(ladder_syms[k] > 255 ? Symbol{ladder_syms[k], 40 + k} : lit(ladder_syms[k]));
    }
    std::vector<Symbol> every_class = {lit('a')};
    for (int j = 0; j < 14; j++) every_class.push_back(match(3 + j, 1 << j));
    std::vector<Symbol> gaps;  // zero runs of every form among the c lengths
    for (int c : {0, 2, 6, 26, 46, 300}) gaps.push_back(c < 256 ? lit(c) : match(c - 253, 1));

    const struct {
        const char* what;
        std::vector<BlockPlan> blocks;
    } cases[] = {
        {"one literal", {{{lit('A')}, {}, {}, {}}}},
        {"one c and one p symbol, repeated", {{std::vector<Symbol>(5, match(256, 8192)), {}, {}, {}}}},
        {"two literals: a single-symbol t code", {{{lit(0), lit(1), lit(1), lit(0)}, {}, {}, {}}}},
        {"every p class", {{every_class, {}, {}, {}}}},
        {"zero runs among the c lengths", {{gaps, {}, {}, {}}}},
        {"given c lengths up to 16", {{ladder_block, ladder, {}, {}}}},
        {"several blocks", {{{lit('x'), lit('y'), match(4, 2)}, {}, {}, {}}, {every_class, {}, {}, {}}}},
    };
    // Each case after a block of 8192 literals, so that every match has bytes
    // to reach back to.
    BlockPlan history;
    uint32_t seed = 5;
    for (int k = 0; k < 8192; k++) {
        seed = seed * 1103515245u + 12345u;
        history.symbols.push_back(lit(static_cast<int>((seed >> 16) % 200)));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BlockPlan> blocks = {history};
        blocks.insert(blocks.end(), c.blocks.begin(), c.blocks.end());
        const std::string data = kutest::make_stream(blocks);
        kutest::BlockParser parser(data);
        for (const BlockPlan& plan : blocks) {
            const kutest::ParsedBlock b = parser.block();
            EXPECT_EQ(b.size, static_cast<int>(plan.symbols.size()));
            EXPECT_EQ(b.symbols, plan.symbols);
            if (!plan.c_len.empty()) {
                EXPECT_EQ(b.c_len, as_ints(plan.c_len, C_SYMBOLS));
            }
        }
        EXPECT_LT(data.size() * 8 - parser.bit_pos(), 8u) << "more than padding after the last block";

        const std::string want = kutest::expand(kutest::symbols_of(blocks));
        EXPECT_EQ(kutest::decode_member(data, static_cast<uint32_t>(want.size())), want);
    }
}

}  // namespace
