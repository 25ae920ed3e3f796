// maketree_test.cpp: the Huffman code builder: lengths and canonical codes with
// their tie rules, the one-symbol results, and the 16-bit length limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "code_builder.h"
#include "encoder_run.h"
#include "ku.h"

using namespace ku;

namespace {

CodeBuilder cb;

struct Build {
    int root;
    std::vector<uint16_t> freq;  // 2n - 1 entries after the build
    std::vector<uint8_t> len;
    std::vector<uint16_t> code;
};

Build build(const std::vector<uint16_t>& f, uint16_t code_fill = 0xBEEF) {
    Build b;
    const int n = static_cast<int>(f.size());
    b.freq = f;
    b.freq.resize(2 * f.size() - 1, 0xAAAA);
    b.len.assign(f.size(), 99);
    b.code.assign(f.size(), code_fill);
    b.root = cb.make_tree(n, b.freq.data(), b.len.data(), b.code.data());
    return b;
}

std::string bits(uint16_t code, int len) {
    std::string s;
    for (int k = len - 1; k >= 0; k--) s += (code >> k & 1) ? '1' : '0';
    return s;
}

uint32_t kraft(const std::vector<uint8_t>& len) {
    uint32_t sum = 0;
    for (uint8_t l : len)
        if (l) sum += 1u << (16 - l);
    return sum;
}

std::vector<uint16_t> fibonacci(int count) {
    std::vector<uint16_t> f{1, 1};
    while (static_cast<int>(f.size()) < count) f.push_back(static_cast<uint16_t>(f[f.size() - 1] + f[f.size() - 2]));
    f.resize(static_cast<size_t>(count));
    return f;
}

struct SmallCase {
    std::vector<uint16_t> freq;
    int16_t root;
    std::vector<uint8_t> len;
    std::vector<std::string> code;  // "" for an unused symbol
};

TEST(MakeTree, SmallAlphabetsGetTheDesignedLengthsAndCanonicalCodes) {
    const SmallCase cases[] = {
        {{1, 1}, 2, {1, 1}, {"0", "1"}},
        {{3, 1, 1, 1}, 6, {1, 3, 2, 3}, {"0", "110", "10", "111"}},
        {{1, 1, 1, 1}, 6, {2, 2, 2, 2}, {"00", "01", "10", "11"}},
        {{2, 2, 2, 2, 2}, 8, {3, 2, 2, 2, 3}, {"110", "00", "01", "10", "111"}},
        {{10, 1, 1, 1, 1, 1, 1, 1, 1},
         16,
         {1, 4, 4, 4, 4, 4, 4, 4, 4},
         {"0", "1000", "1001", "1010", "1011", "1100", "1101", "1110", "1111"}},
        // The child at heap position 2 wins a tie: symbol 6 joins symbol 4.
        {{0, 7, 0, 2, 2, 0, 3, 1}, 11, {0, 1, 0, 3, 3, 0, 3, 3}, {"", "0", "", "100", "101", "", "110", "111"}},
        // Used symbols after four unused ones and in the short last group of
        // frequencies (the search skips four zero frequencies at a time).
        {{0, 0, 0, 0, 0, 3, 0, 0, 1, 2},
         11,
         {0, 0, 0, 0, 0, 1, 0, 0, 2, 2},
         {"", "", "", "", "", "0", "", "", "10", "11"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.freq));
        Build b = build(c.freq);
        EXPECT_EQ(b.root, c.root);
        ASSERT_EQ(b.len, c.len);
        uint32_t total = 0;
        for (uint16_t f : c.freq) total += f;
        EXPECT_EQ(b.freq[static_cast<size_t>(b.root)], total);
        for (size_t s = 0; s < c.freq.size(); s++) {
            if (c.len[s]) {
                EXPECT_EQ(bits(b.code[s], c.len[s]), c.code[s]) << "symbol " << s;
            }
        }
    }
}

TEST(MakeTree, TreeArraysHoldTheJoinsInOrder) {
    // 3, 1, 1, 1: the first entry taken from the heap is the left child:
    // node 4 = (1, 3), node 5 = (2, 4), node 6 = (5, 0).
    Build b = build({3, 1, 1, 1});
    EXPECT_EQ(cb.left[4], 1);
    EXPECT_EQ(cb.right[4], 3);
    EXPECT_EQ(cb.left[5], 2);
    EXPECT_EQ(cb.right[5], 4);
    EXPECT_EQ(cb.left[6], 5);
    EXPECT_EQ(cb.right[6], 0);
    EXPECT_EQ(b.freq[4], 2);
    EXPECT_EQ(b.freq[5], 3);
    EXPECT_EQ(b.freq[6], 6);
}

TEST(MakeTree, FewerThanTwoUsedSymbolsGiveThatSymbolAndNoLengths) {
    const struct {
        std::vector<uint16_t> freq;
        int16_t result;
    } cases[] = {{{5, 0, 0}, 0}, {{0, 0, 0}, 0}, {{0, 0, 9, 0}, 2}, {{0, 1}, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.freq));
        Build b = build(c.freq);
        EXPECT_EQ(b.root, c.result);
        for (uint8_t l : b.len) EXPECT_EQ(l, 0);
        for (size_t s = 0; s < c.freq.size(); s++)
            EXPECT_EQ(b.code[s], s == static_cast<size_t>(c.result) ? 0 : 0xBEEF);
        for (size_t k = c.freq.size(); k < b.freq.size(); k++) EXPECT_EQ(b.freq[k], 0xAAAA);
    }
}

TEST(MakeTree, FibonacciFrequenciesAreLimitedTo16BitsWithTheTrace) {
    const struct {
        int count;
        std::vector<uint8_t> len;
        std::string trace;
    } cases[] = {
        {17, {16, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, ""},
        {18, {16, 16, 16, 16, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, "17"},
        {19, {16, 16, 16, 16, 15, 15, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, "1717"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        testing::internal::CaptureStderr();
        Build b = build(fibonacci(c.count));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.trace);
        EXPECT_EQ(b.len, c.len);
        EXPECT_EQ(kraft(b.len), 65536u);
    }
}

// A member compressed ahead keeps its trace: the builder writes it where its
// marks go, and nothing reaches standard error.
TEST(MakeTree, TheTraceGoesWhereTheMarksGo) {
    std::string kept;
    const Marks marks = kutest::marks_into(&kept);
    CodeBuilder own;
    own.marks = &marks;
    std::vector<uint16_t> freq = fibonacci(19);
    freq.resize(2 * freq.size() - 1);
    std::vector<uint8_t> len(19);
    std::vector<uint16_t> code(19);
    testing::internal::CaptureStderr();
    own.make_tree(19, freq.data(), len.data(), code.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(kept, "1717");
}

// Random frequencies, from flat to steeply skewed, over the three alphabet sizes
// the block writer uses: every build is a complete prefix code of at most 16
// bits whose code values follow the canonical rule.
TEST(MakeTree, RandomFrequenciesGiveCompleteCanonicalCodes) {
    std::mt19937 rng(12345);
    int limited = 0;
    for (int16_t n : {int16_t(14), int16_t(19), int16_t(510)}) {
        for (int round = 0; round < 60; round++) {
            std::vector<uint16_t> f(static_cast<size_t>(n), 0);
            uint32_t budget = 60000;
            double skew = 1.0 + round % 6;
            int used = 0;
            for (auto& v : f) {
                if (rng() % 3 == 0) continue;
                uint32_t x =
                    static_cast<uint32_t>(std::pow(static_cast<double>(rng() % 1000) / 1000.0, skew * 3) * 3000) + 1;
                if (x > budget) x = budget;
                budget -= x;
                v = static_cast<uint16_t>(x);
                if (v) used++;
            }
            testing::internal::CaptureStderr();
            Build b = build(f);
            if (!testing::internal::GetCapturedStderr().empty()) limited++;
            if (used < 2) continue;
            EXPECT_EQ(b.root, n + used - 2);
            EXPECT_EQ(kraft(b.len), 65536u);
            // Canonical: within a length codes rise with the symbol; every code
            // of one length comes, as a bit string, before all longer ones.
            std::vector<std::pair<uint32_t, int>> order;  // code left-aligned to 16 bits
            for (int s = 0; s < n; s++) {
                EXPECT_EQ(b.len[static_cast<size_t>(s)] != 0, f[static_cast<size_t>(s)] != 0);
                EXPECT_LE(b.len[static_cast<size_t>(s)], 16);
                if (b.len[static_cast<size_t>(s)])
                    order.push_back(
                        {static_cast<uint32_t>(b.code[static_cast<size_t>(s)]) << (16 - b.len[static_cast<size_t>(s)]),
                         s});
            }
            std::sort(order.begin(), order.end());
            for (size_t k = 1; k < order.size(); k++) {
                auto la = b.len[static_cast<size_t>(order[k - 1].second)],
                     lb = b.len[static_cast<size_t>(order[k].second)];
                EXPECT_TRUE(la < lb || (la == lb && order[k - 1].second < order[k].second));
                // Prefix-free and complete: each code starts where the one before ends.
                EXPECT_EQ(order[k].first, order[k - 1].first + (1u << (16 - la)));
            }
            EXPECT_EQ(order.front().first, 0u);
        }
    }
    EXPECT_GT(limited, 0) << "no build needed the length limit";
}

}  // namespace
