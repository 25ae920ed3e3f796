// encode_test.cpp: the match finder (tree updates, replaced leaves, the slide,
// wrapped child counts, merges) and the encoder driver's symbols and progress marks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "codes.h"
#include "compressor.h"
#include "encoder_run.h"
#include "huf_write_seam.h"
#include "inprocess.h"
#include "ku.h"

using namespace ku;

namespace {

using kutest::lit;
using kutest::match;
using kutest::stream_of;
using Sym = kutest::Symbol;

std::vector<Sym> traced;
void trace(uint16_t c, uint16_t p) { traced.push_back({c, p}); }

struct Encoded {
    std::vector<Sym> symbols;
    std::string err;   // standard error while encoding
    std::string data;  // the compressed data written
};

// One compressor for member after member, as each thread that compresses has.
Compressor cs;

// Runs encode on one member as the adding path does.
Encoded encode_member(const std::string& data, Compressor& c = cs) {
    make_crctable();
    traced.clear();
    seam::output_trace = trace;
    testing::internal::CaptureStderr();
    kutest::run_encoder(c, stream_of(data), tmpfile());
    Encoded e{traced, testing::internal::GetCapturedStderr(), {}};
    seam::output_trace = nullptr;
    rewind(c.bits.outfile);
    e.data.resize(c.bits.compsize);
    e.data.resize(fread(e.data.data(), 1, e.data.size(), c.bits.outfile));
    fclose(c.infile);
    fclose(c.bits.outfile);
    c.infile = c.bits.outfile = nullptr;
    return e;
}

// The bytes a symbol sequence stands for; fails on a distance outside the
// window the match finder keeps (1..8191).
std::string expand_in_window(const std::vector<Sym>& symbols) {
    for (const Sym& s : symbols) {
        if (s.c > 255) {
            EXPECT_LE(s.p + 1, 8191);
        }
    }
    return kutest::expand(symbols);
}

std::vector<Sym> literals(const std::string& s) {
    std::vector<Sym> v;
    for (char c : s) v.push_back(lit(static_cast<unsigned char>(c)));
    return v;
}

std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int k = 0; k < n; k++) r += s;
    return r;
}

std::string random_bytes(size_t n, unsigned alphabet, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>('a' + rng() % alphabet);
    return s;
}

// The whole tree as the match finder must keep it: the free list and the nodes
// in the tree make up the pool; every internal node in the tree has two
// children or more, its childcount and children's XOR say so, and its level
// rises above its parent's; every node in the tree sits on the chain of
// slot(parent, its first byte below the parent), linked both ways; every
// node's text agrees with its parent's for the parent's level.
void expect_tree_sound(const match_finder::MatchFinder& m) {
    using match_finder::PASS_UP_FLAG;
    std::vector<char> free_marks(WINDOW_SIZE, 0);
    char* const is_free = free_marks.data();
    int free_count = 0;
    for (node n = m.avail; n != 0; n = m.nodes[n].next) {
        ASSERT_TRUE(n > 0 && n < WINDOW_SIZE && !is_free[n]) << "free list broken at " << n;
        is_free[n] = true;
        free_count++;
    }
    auto in_tree = [&](int n) { return n < WINDOW_SIZE ? !is_free[n] && n != 0 : m.nodes[n].parent != 0; };
    // Between two steps pos is in the tree: its number stands for itself.
    auto index_of = [&](int n) { return n == m.pos ? n : m.text_index(n); };
    auto text_at = [&](int n) { return index_of(n >= WINDOW_SIZE ? n : m.nodes[n].position & (PASS_UP_FLAG - 1)); };
    std::vector<int> counts(WINDOW_SIZE + MATCH_MAX, 0), xor_of(WINDOW_SIZE + MATCH_MAX, 0);
    int* const children = counts.data();
    int* const xors = xor_of.data();
    for (int n = 1; n < 2 * WINDOW_SIZE; n++) {
        if (!in_tree(n)) continue;
        node p = m.nodes[n].parent;
        ASSERT_TRUE(p > 0 && p < WINDOW_SIZE + 256 && (p >= WINDOW_SIZE || !is_free[p])) << n << " under " << p;
        children[p]++;
        xors[p] ^= n;
        int plevel = m.nodes[p].level;
        if (n < WINDOW_SIZE) {
            ASSERT_GT(m.nodes[n].level, plevel) << n;
        }
        // Its text agrees with the parent's path, and its first byte below it
        // names its chain.
        int at = text_at(n);
        ASSERT_TRUE(at >= m.pos - WINDOW_SIZE && at <= m.pos) << n;
        if (p >= WINDOW_SIZE) {
            ASSERT_EQ(m.text[at], p - WINDOW_SIZE) << n;
        } else {
            ASSERT_EQ(memcmp(&m.text[at], &m.text[text_at(p)], static_cast<size_t>(plevel)), 0) << n;
        }
        node t = static_cast<node>(n);
        for (int steps = 0; m.nodes[t].prev >= 0; steps++) {
            ASSERT_LT(steps, 2 * WINDOW_SIZE);
            ASSERT_EQ(m.nodes[m.nodes[t].prev].next, t);
            t = m.nodes[t].prev;
        }
        int head = ~m.nodes[t].prev;
        ASSERT_EQ(m.slots[head], t);
        ASSERT_EQ(head, match_finder::slot(p, m.text[at + plevel])) << n;
        if (m.nodes[n].next != 0) {
            ASSERT_EQ(m.nodes[m.nodes[n].next].prev, n);
        }
    }
    int used = 0;
    for (int n = 1; n < WINDOW_SIZE; n++) {
        if (!in_tree(n)) continue;
        used++;
        ASSERT_GE(children[n], 2) << n;
        EXPECT_EQ(m.nodes[n].childcount, children[n] % 256) << n;
        EXPECT_EQ(m.nodes[n].children, xors[n]) << n;
    }
    EXPECT_EQ(used + free_count, WINDOW_SIZE - 1);
}

TEST(Encode, SymbolsFollowTheOneStepLookAhead) {
    const struct {
        std::string input;
        std::vector<Sym> symbols;
    } cases[] = {
        {"aaa", literals("aaa")},
        {"abcabcabcabc", literals("abc") + std::vector<Sym>{match(9, 3)}},
        // At the second abc the next position offers bcde, one byte longer.
        {"abcZbcdeYabcde", literals("abcZbcdeYa") + std::vector<Sym>{match(4, 6)}},
        {std::string(1000, 'x'),
         literals("x") + std::vector<Sym>{match(256, 1), match(256, 1), match(256, 1), match(231, 1)}},
        {repeat("ab", 10), literals("ab") + std::vector<Sym>{match(18, 2)}},
        // Equally long matches at P and P + 1 (abcd, then bcde): the one at P is
        // coded; so is bcd before it, whose next position has only cd.
        {"abcdXbcdeYabcdeZ", literals("abcdX") + std::vector<Sym>{match(3, 4)} + literals("eY") +
                                 std::vector<Sym>{match(4, 10)} + literals("eZ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        Encoded e = encode_member(c.input);
        EXPECT_EQ(e.symbols, c.symbols);
        EXPECT_EQ(e.err, ".");
    }
}

TEST(Encode, EmptyMemberShowsOneMarkAndIsStored) {
    Encoded e = encode_member("");
    EXPECT_TRUE(e.symbols.empty());
    EXPECT_EQ(e.err, ".");
    EXPECT_EQ(cs.bits.unpackable, 1);
    EXPECT_EQ(cs.bits.compsize, 0u);
}

TEST(Encode, OneMarkAtStartAndOneAtEverySlide) {
    const struct {
        size_t size;
        const char* marks;
    } cases[] = {{1, "."}, {8191, "."}, {8192, ".."}, {8193, ".."}, {16383, ".."}, {16384, "..."}, {20000, "..."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string data = random_bytes(c.size, 200, static_cast<unsigned>(c.size));
        Encoded e = encode_member(data);
        EXPECT_EQ(e.err, c.marks);
        EXPECT_EQ(cs.bits.origsize, c.size);
    }
}

// A member compressed ahead keeps its marks: the match finder writes them where
// its compressor's marks go, and nothing reaches standard error.
TEST(Encode, MarksGoWhereTheCompressorSays) {
    std::string kept;
    Compressor own;
    own.marks = kutest::marks_into(&kept);
    Encoded e = encode_member(random_bytes(20000, 200, 8), own);
    EXPECT_EQ(e.err, "");
    EXPECT_EQ(kept, "...");
}

// Inputs that cross slides, repeat at the window's edge and run long: the
// symbols always stand for the input, with distances inside the window.
TEST(Encode, SymbolsAlwaysRebuildTheInput) {
    std::string period8191 = random_bytes(8191, 256, 3);
    const std::string inputs[] = {
        random_bytes(50000, 2, 1),
        random_bytes(40000, 5, 2),
        repeat(period8191, 4),
        repeat(random_bytes(300, 3, 4), 90) + random_bytes(9000, 256, 5),
        std::string(20000, '\0') + "x" + std::string(9000, '\0'),
        repeat("abcdefghijklmnopqrstuvwxyz0123456789", 1200),
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.size());
        Encoded e = encode_member(input);
        EXPECT_TRUE(expand_in_window(e.symbols) == input);
    }
}

TEST(Encode, WindowBytesCarryOverAndAreNeverCodedPastTheInput) {
    // The first member leaves "abcdefgh..." behind its window; the second is
    // shorter, so the match finder compares those stale bytes at its end.
    std::string first = repeat("abcdefgh", 40);
    encode_member(first);
    Encoded e = encode_member("abcdabcd");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cs.mf->text) + 8192 + 8, 312), first.substr(8));
    EXPECT_EQ(e.symbols, literals("abcd") + std::vector<Sym>{match(4, 4)});
}

// A worker's compressor is made on its stack: what it codes must not depend on
// the bytes that stood there before.
TEST(Encode, ACompressorMadeOverOldBytesCodesLikeOneMadeOverZeros) {
    alignas(Compressor) static unsigned char zeros[sizeof(Compressor)];
    alignas(Compressor) static unsigned char old[sizeof(Compressor)];
    memset(zeros, 0, sizeof zeros);
    memset(old, 0xA5, sizeof old);
    Compressor* a = new (zeros) Compressor;
    Compressor* b = new (old) Compressor;
    const std::string members[] = {random_bytes(30000, 7, 11) + repeat("0123456789", 300), "abcdabcd",
                                   random_bytes(12000, 40, 12)};
    for (const std::string& m : members) {
        SCOPED_TRACE(m.size());
        Encoded x = encode_member(m, *a);
        Encoded y = encode_member(m, *b);
        EXPECT_EQ(x.symbols, y.symbols);
        EXPECT_EQ(x.err, y.err);
        EXPECT_TRUE(x.data == y.data);
        EXPECT_EQ(a->crc, b->crc);
        EXPECT_EQ(a->bits.origsize, b->bits.origsize);
    }
    a->~Compressor();
    b->~Compressor();
}

// Emptying the tree for a member undoes only what the member before used: the
// tree is empty again, and every member codes as it would on a new compressor
// that starts from the same window bytes, whatever came before it (a member
// that slid, one cut off early, an empty one, tiny ones).
TEST(Encode, EachMemberStartsFromAnEmptyTree) {
    Compressor used;
    const std::string members[] = {random_bytes(20000, 4, 21),
                                   "abcabc",
                                   random_bytes(3000, 4, 22),
                                   "",
                                   random_bytes(6000, 256, 23),
                                   random_bytes(500, 3, 24),
                                   random_bytes(9000, 30, 25),
                                   repeat("xy", 400),
                                   "q"};
    for (const std::string& m : members) {
        SCOPED_TRACE(m.size());
        uint8_t upper[WINDOW_STATE];
        used.get_window(upper);
        Compressor fresh;
        fresh.set_window(upper);
        Encoded x = encode_member(m, used);
        Encoded y = encode_member(m, fresh);
        EXPECT_EQ(x.symbols, y.symbols);
        EXPECT_TRUE(x.data == y.data);
        expect_tree_sound(*used.mf);
        used.mf->init_slide();
        EXPECT_TRUE(used.mf->is_empty());
    }
}

TEST(Encode, ArraysStartZeroed) {
    // A new compressor: the first allocation of its thread.
    Compressor fresh;
    fresh.allocate_memory();
    const match_finder::MatchFinder& s = *fresh.mf;
    bool zero = true;
    for (uint8_t b : s.text) zero = zero && b == 0;
    for (const auto& n : s.nodes)
        zero = zero && n.parent == 0 && n.next == 0 && n.prev == 0 && n.position == 0 && n.level == 0 &&
               n.childcount == 0 && n.children == 0;
    for (node h : s.slots) zero = zero && h == 0;
    EXPECT_TRUE(zero);
}

// ---- The match finder, step by step -------------------------------------------

class MatchFinder : public testing::Test {
protected:
    Compressor finder;
    match_finder::MatchFinder* m = nullptr;

    void TearDown() override {
        if (finder.infile) fclose(finder.infile);
        finder.infile = nullptr;
    }

    // The encoder's start: the first fill of the window and the first insertion.
    void start(const std::string& data) {
        make_crctable();
        finder.start(stream_of(data), nullptr);
        finder.allocate_memory();
        m = finder.mf;
        m->init_slide();
        m->remainder = finder.fread_crc(m->text + 8192, 8448);
        m->matchlen = 0;
        m->pos = 8192;
        m->insert_node();
    }

    void step() {
        testing::internal::CaptureStderr();
        m->get_next_match();
        marks += testing::internal::GetCapturedStderr();
    }

    // The match found for the current position is real and inside the window.
    void expect_real_match() {
        int len = m->matchlen, at = m->matchpos, pos = m->pos;
        if (len < 2) return;
        ASSERT_GE(pos - at, 1);
        ASSERT_LE(pos - at, 8191);
        for (int k = 0; k < len; k++) ASSERT_EQ(m->text[at + k], m->text[pos + k]) << "byte " << k << " at pos " << pos;
    }

    node root(uint8_t c) { return static_cast<node>(8192 + c); }

    std::string marks;
};

TEST_F(MatchFinder, NewTwoByteStringGivesLength1AndKeepsMatchpos) {
    start("abcabd");
    EXPECT_EQ(m->matchlen, 1);
    m->matchpos = 1234;
    step();  // "bc": new
    EXPECT_EQ(m->matchlen, 1);
    EXPECT_EQ(m->matchpos, 1234);
    step();
    step();  // "abd" against "abc": two bytes at the first position
    EXPECT_EQ(m->matchlen, 2);
    EXPECT_EQ(m->matchpos, 8192);
}

TEST_F(MatchFinder, LongRunIsHeldByOneLeafThatEachStepReplaces) {
    start(std::string(600, 'z') + "q");
    for (int p = 8193; p <= 8192 + 600 - 256; p++) {
        step();
        ASSERT_EQ(m->pos, p);
        ASSERT_EQ(m->matchlen, 256);
        ASSERT_EQ(m->matchpos, p - 1);
        ASSERT_EQ(m->nodes[p - 1].parent, 0) << "replaced leaf leaves the tree";
        ASSERT_EQ(m->nodes[p - 1].next, p) << "and forwards to its replacement";
        ASSERT_EQ(m->nodes[p].parent, root('z'));
    }
}

TEST_F(MatchFinder, SlideMovesTheWindowAndKeepsEveryNumber) {
    // A 4-letter alphabet: many nodes, long chains, and matches across the slide.
    std::string data = random_bytes(30000, 4, 9);
    start(data);
    for (int k = 0; k < 8191; k++) {
        step();
        expect_real_match();
        if (k % 1000 == 0) expect_tree_sound(*m);
    }
    EXPECT_EQ(m->pos, 16383);
    EXPECT_EQ(marks, "");
    step();
    EXPECT_EQ(marks, ".");
    EXPECT_EQ(m->pos, 8192);
    EXPECT_EQ(m->remainder, 8448);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m->text), 16640), data.substr(0, 16640));
    // Leaf 16000 now reads as text index 7808, the byte that stood at 16000.
    EXPECT_NE(m->nodes[16000].parent, 0);
    EXPECT_EQ(m->text[7808], static_cast<uint8_t>(data[16000 - 8192]));
    expect_real_match();
    for (int k = 0; k < 8192 + 4000; k++) {
        step();
        expect_real_match();
        if (k % 1000 == 0) expect_tree_sound(*m);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(marks, "..");
}

TEST_F(MatchFinder, NodeWith256ChildrenWrapsItsCountAndMergesAtOne) {
    // "QZ" followed by every byte value once: the node for "QZ" gets 256 leaf
    // children. The filler after it has no 'Q', so the children leave one by
    // one as the window passes them.
    std::string data;
    for (int c = 0; c < 256; c++) data += std::string("QZ") + static_cast<char>(c);
    data += random_bytes(8192 + 1000, 16, 5);
    start(data);
    while (m->pos < 8192 + 766) step();
    node qz = m->child(root('Q'), 'Z');
    ASSERT_GT(qz, 0);
    ASSERT_LT(qz, 8192);
    EXPECT_EQ(m->nodes[qz].level, 2);
    EXPECT_EQ(m->nodes[qz].childcount, 0);

    while (m->pos != 8192) step();  // the slide; leaf 8192 ("QZ\0") goes
    EXPECT_EQ(m->child(root('Q'), 'Z'), qz);
    EXPECT_EQ(m->nodes[qz].childcount, 255);

    // 253 more children leave: two are left, and the node stays.
    for (int k = 0; k < 3 * 253; k++) step();
    EXPECT_EQ(m->nodes[qz].childcount, 2);
    EXPECT_EQ(m->child(root('Q'), 'Z'), qz);

    // The next one leaves: the last child, leaf 8192 + 765 ("QZ\xff"), takes
    // the node's place and the node heads the free list.
    step();
    step();
    (m->remainder)--;
    (m->pos)++;
    node free_head = m->avail;
    m->delete_node();
    EXPECT_EQ(m->child(root('Q'), 'Z'), 8192 + 765);
    EXPECT_EQ(m->nodes[8192 + 765].parent, root('Q'));
    EXPECT_EQ(m->nodes[qz].parent, 0);
    EXPECT_EQ(m->avail, qz);
    EXPECT_EQ(m->nodes[qz].next, free_head);
    m->insert_node();
    expect_tree_sound(*m);
}

}  // namespace
