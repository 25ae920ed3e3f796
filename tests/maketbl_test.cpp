// maketbl_test.cpp: the decoding table builder: table and node layouts, the
// completeness check and the refusal of lists that would overrun the arrays.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "codes.h"
#include "decoder.h"
#include "inprocess.h"
#include "ku.h"

using namespace ku;

namespace {

// The decoder whose builder and tree arrays the tests use.
std::unique_ptr<Decoder> owner = std::make_unique<Decoder>();
Decoder& d = *owner;

std::vector<uint16_t> build(const std::vector<uint8_t>& len, int tablebits, uint16_t fill = 0xBEEF) {
    std::vector<uint16_t> table(size_t{1} << tablebits, fill);
    d.make_table(static_cast<int16_t>(len.size()), len.data(), static_cast<int16_t>(tablebits), table.data());
    return table;
}

// A short code's entry: its symbol with its length beside it.
uint16_t entry(uint16_t symbol, unsigned len) { return static_cast<uint16_t>(symbol | len << TABLE_LEN_SHIFT); }

// Decodes the symbol at the front of a 16-bit window as the block reader does.
uint16_t lookup(const std::vector<uint16_t>& table, uint16_t nchar, int tablebits, uint16_t window) {
    uint16_t x = table[window >> (16 - tablebits)] & TABLE_SYMBOL_MASK;
    for (uint16_t mask = static_cast<uint16_t>(1U << (15 - tablebits)); x >= nchar; mask >>= 1) {
        if (mask == 0) return 0xFFFF;
        x = (window & mask) ? d.right[x] : d.left[x];
    }
    return x;
}

void expect_range(const std::vector<uint16_t>& t, size_t from, size_t to, uint16_t e) {
    for (size_t i = from; i <= to; i++) ASSERT_EQ(t[i], e) << "entry " << i;
}

TEST(MakeTable, TwoLengthsOfOneSplitTheTable) {
    auto t = build({1, 1}, 8);
    expect_range(t, 0, 127, entry(0, 1));
    expect_range(t, 128, 255, entry(1, 1));
}

TEST(MakeTable, ShorterCodesComeFirstThenSymbolOrder) {
    auto t = build({2, 1, 2}, 8);
    expect_range(t, 0, 127, entry(1, 1));
    expect_range(t, 128, 191, entry(0, 2));
    expect_range(t, 192, 255, entry(2, 2));
}

TEST(MakeTable, EighteenSymbolCodeBuildsTheStatedNodes) {
    std::vector<uint8_t> len = {16, 16, 16, 16, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    auto t = build(len, 8);
    expect_range(t, 0, 127, entry(17, 1));
    expect_range(t, 128, 191, entry(16, 2));
    expect_range(t, 192, 223, entry(15, 3));
    EXPECT_EQ(t[254], entry(10, 8));
    EXPECT_EQ(t[253], entry(11, 7));
    EXPECT_EQ(t[255], 18);  // the root of the longer codes' tree: a node, no length
    const uint16_t nodes[][3] = {{18, 9, 19}, {19, 8, 20},  {20, 7, 21}, {21, 6, 22}, {22, 5, 23},
                                 {23, 4, 24}, {24, 25, 26}, {25, 0, 1},  {26, 2, 3}};
    for (const auto& n : nodes) {
        EXPECT_EQ(d.left[n[0]], n[1]) << "node " << n[0];
        EXPECT_EQ(d.right[n[0]], n[2]) << "node " << n[0];
    }
    // Every code followed by ones or zeros decodes to its symbol.
    auto code = kutest::canonical_codes(len);
    for (size_t s = 0; s < len.size(); s++) {
        uint16_t aligned = static_cast<uint16_t>(code[s] << (16 - len[s]));
        uint16_t ones = static_cast<uint16_t>(aligned | ((1U << (16 - len[s])) - 1));
        EXPECT_EQ(lookup(t, 18, 8, aligned), s);
        EXPECT_EQ(lookup(t, 18, 8, ones), s);
    }
}

// Random complete codes: start from two codes of length 1 and split random
// leaves; the symbols are spread over the alphabet with zeros between.
TEST(MakeTable, EveryCodeOfRandomCompleteCodesDecodes) {
    std::mt19937 rng(7);
    const struct {
        uint16_t nchar;
        int tablebits;
    } alphabets[] = {{510, 12}, {19, 8}, {14, 8}};
    for (const auto& a : alphabets) {
        for (int round = 0; round < 200; round++) {
            std::vector<uint8_t> leaves = {1, 1};
            size_t want = 2 + rng() % (a.nchar - 1);
            while (leaves.size() < want) {
                size_t k = rng() % leaves.size();
                if (leaves[k] == 16) {
                    bool any = false;
                    for (uint8_t l : leaves) any |= l < 16;
                    if (!any) break;
                    continue;
                }
                leaves[k]++;
                leaves.push_back(leaves[k]);
            }
            std::vector<uint8_t> len(a.nchar, 0);
            std::vector<size_t> slots(a.nchar);
            for (size_t s = 0; s < slots.size(); s++) slots[s] = s;
            std::shuffle(slots.begin(), slots.end(), rng);
            for (size_t k = 0; k < leaves.size(); k++) len[slots[k]] = leaves[k];

            auto t = build(len, a.tablebits);
            auto code = kutest::canonical_codes(len);
            for (size_t s = 0; s < len.size(); s++) {
                if (!len[s]) continue;
                uint16_t tail = static_cast<uint16_t>(rng() & ((1U << (16 - len[s])) - 1));
                uint16_t window = static_cast<uint16_t>((code[s] << (16 - len[s])) | tail);
                ASSERT_EQ(lookup(t, a.nchar, a.tablebits, window), s)
                    << "nchar " << a.nchar << " round " << round << " symbol " << s << " length " << int(len[s]);
                if (len[s] <= a.tablebits) {
                    ASSERT_EQ(t[window >> (16 - a.tablebits)] >> TABLE_LEN_SHIFT, len[s]) << "symbol " << s;
                }
            }
        }
    }
}

// Lists that no complete code has: each stops the run with "Bad table".
// Over-full lists whose 16-bit sum wraps to 0 would otherwise fill past the
// table.
TEST(MakeTable, BrokenListsStopWithBadTable) {
    const struct {
        const char* what;
        std::vector<uint8_t> len;
        int tablebits;
    } cases[] = {
        {"a hole: lengths 1, 2", {1, 2}, 8},
        {"over-full, not a multiple of 65536: 1, 1, 1", {1, 1, 1}, 8},
        {"over-full, twice 65536: four lengths of 1", {1, 1, 1, 1}, 8},
        {"over-full, twice 65536: 1, 1, 1, 2, 2 (c table)", {1, 1, 1, 2, 2}, 12},
        {"a length above 16", {1, 2, 17, 17}, 8},
        {"a length of 20 beside a complete code", {1, 1, 20}, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kutest::fatal_message([&] { build(c.len, c.tablebits); }), "Bad table") << c.what;
    }
}

TEST(MakeTable, RefusedListLeavesTableAndNodesUntouched) {
    // The refusal is decided before any write; seen in-process by catching it.
    std::vector<uint16_t> table(256, 0xBEEF);
    d.left[14] = d.right[14] = 0x1234;
    const std::vector<uint8_t> lists[] = {{1, 1, 1, 1}, {1, 1, 17}, {2, 2, 2, 2, 2}};
    for (const auto& len : lists) {
        EXPECT_THROW(d.make_table(static_cast<int16_t>(len.size()), len.data(), 8, table.data()), FatalError);
        for (uint16_t e : table) ASSERT_EQ(e, 0xBEEF);
        EXPECT_EQ(d.left[14], 0x1234);
        EXPECT_EQ(d.right[14], 0x1234);
    }
}

// A list without a single length builds nothing: the table keeps its symbols
// and nodes, the trees their children, and only the entries' lengths become
// 0, the lengths of the list's symbols, so that a lookup there takes no bits.
// The decoder marks the member as depending on what came before it.
TEST(MakeTable, ListWithoutLengthsKeepsTableAndTrees) {
    const struct {
        const char* what;
        std::vector<uint8_t> before;  // the code built first
        int tablebits;
        uint16_t nchar;  // of the empty list
    } cases[] = {
        {"short codes, the t and p table", {2, 1, 2}, 8, 19},
        {"codes below the table, the t and p table",
         {16, 16, 16, 16, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
         8,
         14},
        {"the c table", {1, 2, 3, 3}, 12, 510},
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> table = build(c.before, c.tablebits);
        const std::vector<uint16_t> left_before(d.left, d.left + TREE_NODES),
            right_before(d.right, d.right + TREE_NODES);
        const std::vector<uint8_t> none(c.nchar, 0);
        std::vector<uint16_t> kept = table;
        d.depended = false;
        d.make_table(static_cast<int16_t>(c.nchar), none.data(), static_cast<int16_t>(c.tablebits), kept.data());
        EXPECT_TRUE(d.depended) << c.what << ": the table in use was built before";
        for (size_t k = 0; k < table.size(); k++)
            ASSERT_EQ(kept[k], table[k] & TABLE_SYMBOL_MASK) << c.what << ": entry " << k;
        EXPECT_TRUE(std::equal(left_before.begin(), left_before.end(), d.left)) << c.what;
        EXPECT_TRUE(std::equal(right_before.begin(), right_before.end(), d.right)) << c.what;
    }
}

}  // namespace
