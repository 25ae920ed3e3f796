// decode_test.cpp: the decoder driver over whole members: the one-literal
// stream, matches across call boundaries and around the ring, a many-block
// member through ku x and ku p, "-lh4-" like "-lh5-", and the archive position.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "decoder.h"
#include "inprocess.h"
#include "ku.h"
#include "members.h"
#include "streamwriter.h"
#include "testutil.h"

using namespace ku;

namespace {

using kutest::BlockPlan;
using kutest::lit;
using kutest::match;
using kutest::Symbol;

std::vector<Symbol> literals(size_t n, uint32_t seed) {
    std::vector<Symbol> t;
    for (size_t k = 0; k < n; k++) {
        seed = seed * 1103515245u + 12345u;
        t.push_back(lit(static_cast<uint8_t>(seed >> 16)));
    }
    return t;
}

// A member of several blocks that uses every form of the block format:
//  1. literals from a set whose gaps give c-length zero runs of every class
//     (one zero, 3..18, exactly 19, 20 and more), 8200 of them, then the
//     longest match at the farthest distance, and matches at the start of the
//     second 8192-byte piece that reach back into the first and run past ring
//     index 8191 to 0, and a match cut by the end of the second piece;
//  2. one c symbol and one p symbol (a match of 256 at distance 8192), with
//     the single-form t list;
//  3. a c code of lengths 1 to 16 (codes longer than the c table);
//  4. only the literals 0 and 1: the t code is the single symbol 3.
std::vector<BlockPlan> many_block_member() {
    const uint8_t set[] = {1, 3, 7, 27, 46, 66, 87, 200, 255};
    std::vector<Symbol> first;
    uint32_t seed = 9;
    for (int k = 0; k < 8200; k++) {
        seed = seed * 1103515245u + 12345u;
        first.push_back(lit(set[(seed >> 16) % 9]));
    }
    first = first + std::vector<Symbol>{match(256, 8192), match(30, 300), match(20, 7)};
    // Output is now 8506 bytes: position 8506 is ring index 314 of piece two.
    first = first + std::vector<Symbol>{match(10, 320), match(200, 1), match(256, 8000)};
    first = first + std::vector<Symbol>(28, match(256, 2));  // up to and past 16384
    first.push_back(lit(46));

    std::vector<Symbol> second(40, match(256, 8192));

    std::vector<uint8_t> ladder(C_SYMBOLS, 0);
    const int syms[] = {'e', 't', 'a', 'o', 'i', 'n', 's', 'h', 'r', 'd', 'l', 'u', 300, 400, 256, 509, 0};
    std::vector<Symbol> third;
    for (int k = 0; k < 17; k++) ladder[static_cast<size_t>(syms[k])] = static_cast<uint8_t>(k < 16 ? k + 1 : 16);
    for (int rep = 0; rep < 3; rep++)
        for (int k = 0; k < 17; k++)
            third.push_back(syms[k] > 255 ? Symbol{syms[k], k * 97 + rep} : lit(static_cast<uint8_t>(syms[k])));

    std::vector<Symbol> fourth = {lit(0), lit(1), lit(1), lit(0), lit(1)};
    return {BlockPlan{first, {}, {}, {}}, BlockPlan{second, {}, {}, {}}, BlockPlan{third, ladder, {}, {}},
            BlockPlan{fourth, {}, {}, {}}};
}

TEST(Decode, OneLiteralStreamIsSevenBytes) {
    std::string stream = kutest::make_stream({BlockPlan{{lit(0x41)}, {}, {}, {}}});
    EXPECT_EQ(stream, std::string("\x00\x01\x00\x00\x04\x10\x00", 7));
    long at = 0;
    EXPECT_EQ(kutest::decode_member(stream, 1, BUFFER_SIZE, &at), "A");
    EXPECT_EQ(at, 7);
}

// Each case is decoded in the extractor's pieces and checked byte for byte.
TEST(Decode, MatchesAcrossCallsAndAroundTheRing) {
    const struct {
        const char* what;
        std::vector<Symbol> tokens;
    } cases[] = {
        {"a literal and 256 at distance 1 give 257 of it", {lit('x'), match(256, 1)}},
        {"a match cut by the end of the first call", literals(8100, 1) + std::vector<Symbol>{match(256, 50), lit('z')}},
        {"a match ending exactly at the end of the call",
         literals(7936, 2) + std::vector<Symbol>{match(256, 4000), lit('z')}},
        {"second call reaches back into the first",
         literals(8192, 3) + std::vector<Symbol>{match(5, 100), match(4, 8192)}},
        {"the source runs past index 8191 to 0",
         literals(8195, 4) + std::vector<Symbol>{match(10, 5), match(50, 8190)}},
        {"a size that is not a multiple of 8192", literals(9000, 5) + std::vector<Symbol>(40, match(256, 8192))},
    };
    for (const auto& c : cases) {
        std::vector<BlockPlan> blocks = {BlockPlan{c.tokens, {}, {}, {}}};
        std::string want = kutest::expand(kutest::symbols_of(blocks));
        std::string got = kutest::decode_member(kutest::make_stream(blocks), static_cast<uint32_t>(want.size()));
        EXPECT_TRUE(got == want) << c.what;
    }
}

TEST(Decode, ManyBlockMemberDecodesAndLeavesTheArchiveAtItsEnd) {
    auto blocks = many_block_member();
    std::string want = kutest::expand(kutest::symbols_of(blocks));
    ASSERT_GT(want.size(), 3 * 8192u);
    std::string stream = kutest::make_stream(blocks);
    long at = 0;
    std::string got = kutest::decode_member(stream + "NEXT", static_cast<uint32_t>(want.size()), BUFFER_SIZE, &at,
                                            static_cast<uint32_t>(stream.size()));
    EXPECT_TRUE(got == want);
    EXPECT_EQ(at, static_cast<long>(stream.size()));
}

uint32_t size_of(const std::vector<Symbol>& symbols) {
    uint32_t n = 0;
    for (const Symbol& s : symbols) n += s.c <= 255 ? 1 : static_cast<uint32_t>(s.c - 253);
    return n;
}

// Whether the decoder marks the member as depending on what came before it,
// decoded in pieces of piece bytes.
bool depends(const std::string& stream, uint32_t size, uint16_t piece) {
    auto d = std::make_unique<Decoder>();
    FILE* f = kutest::stream_of(stream);
    std::vector<uint8_t> dest(piece);
    d->decode_start(f, static_cast<uint32_t>(stream.size()));
    for (uint32_t left = size; left != 0;) {
        const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(left, piece));
        d->decode(n, dest.data());
        left -= n;
    }
    fclose(f);
    return d->depended;
}

// A member's bytes depend on the members before it when a match reaches
// before its first byte, in whichever piece, or when a code-length list
// without lengths leaves an earlier table in use. A match that reaches its
// own first byte exactly does not, nor one cut by a piece's end.
TEST(Decode, MarksMembersThatDependOnWhatCameBefore) {
    kutest::BitWriter no_c_lengths;  // a single t symbol 0, then ten c lengths of 0
    no_c_lengths.put(16, 4);
    no_c_lengths.put(10, 0);
    no_c_lengths.put(9, 10);
    no_c_lengths.put(8, 0);
    const struct {
        const char* what;
        std::vector<Symbol> symbols;  // empty: the stream below
        uint16_t piece;
        bool depended;
        std::string stream;
    } cases[] = {
        {"matches within the member", literals(3, 1) + std::vector<Symbol>{match(3, 3), match(6, 6)}, BUFFER_SIZE,
         false, ""},
        {"a match from one byte before the first", literals(2, 1) + std::vector<Symbol>{match(5, 3)}, BUFFER_SIZE, true,
         ""},
        {"the farthest match as the first symbol", {match(10, 8192)}, BUFFER_SIZE, true, ""},
        {"the farthest match from byte 8192, to byte 0", literals(8192, 2) + std::vector<Symbol>{match(10, 8192)},
         BUFFER_SIZE, false, ""},
        {"the farthest match from byte 8191", literals(8191, 3) + std::vector<Symbol>{match(10, 8192)}, BUFFER_SIZE,
         true, ""},
        {"a match cut by the end of the first piece", literals(8100, 4) + std::vector<Symbol>{match(256, 50)},
         BUFFER_SIZE, false, ""},
        {"in the second of small pieces, to byte 0", literals(1500, 5) + std::vector<Symbol>{match(4, 1500)}, 1000,
         false, ""},
        {"in the second of small pieces, one byte before", literals(1500, 5) + std::vector<Symbol>{match(4, 1501)},
         1000, true, ""},
        {"a c list without lengths", {}, BUFFER_SIZE, true, no_c_lengths.bytes()},
    };
    for (const auto& c : cases) {
        const std::string stream =
            c.symbols.empty() ? c.stream : kutest::make_stream({BlockPlan{c.symbols, {}, {}, {}}});
        const uint32_t size = c.symbols.empty() ? 4 : size_of(c.symbols);
        EXPECT_EQ(depends(stream, size, c.piece), c.depended) << c.what;
    }
}

// ---- Through the built program ----------------------------------------------

std::string compressed_member(const std::string& method, const std::string& name, const std::vector<BlockPlan>& blocks,
                              std::string* want) {
    *want = kutest::expand(kutest::symbols_of(blocks));
    kutest::Member m;
    m.method = method;
    m.name = name;
    m.payload = kutest::make_stream(blocks);
    m.origsize = static_cast<uint32_t>(want->size());
    m.crc = kutest::crc16(*want);
    return kutest::member_bytes(m);
}

TEST(DecodeProgram, ExtractAndPrintAManyBlockMember) {
    for (const char* method : {"-lh5-", "-lh4-"}) {
        kutest::ScratchDir dir;
        std::string want, second;
        std::string arc = compressed_member(method, "BIG.BIN", many_block_member(), &want) +
                          compressed_member(method, "ONE.TXT", {BlockPlan{{lit(0x41)}, {}, {}, {}}}, &second) +
                          std::string(1, '\0');
        kutest::write_file(dir / "T.KUH", arc);

        auto x = kutest::run_ku({"x", "T.KUH"}, dir.path());
        EXPECT_EQ(x.status, 0) << method << x.err;
        EXPECT_TRUE(kutest::read_file(dir / "BIG.BIN") == want) << method;
        EXPECT_EQ(kutest::read_file(dir / "ONE.TXT"), "A") << method;
        EXPECT_EQ(x.err, "Extracting BIG.BIN ....\r\nExtracting ONE.TXT .\r\n  2 files\n") << method;
        EXPECT_EQ(x.out, "");

        auto p = kutest::run_ku({"p", "T.KUH"}, dir.path());
        EXPECT_EQ(p.status, 0) << method << p.err;
        EXPECT_TRUE(p.out == want + "A") << method;
        EXPECT_EQ(p.err, "===== BIG.BIN =====\r\n\r\n===== ONE.TXT =====\r\n\r\n  2 files\n") << method;
    }
}

// Only the named member is extracted; the walk passes over the compressed one
// before it and stops as soon as the names are done.
TEST(DecodeProgram, NamedMemberAfterACompressedOne) {
    kutest::ScratchDir dir;
    std::string a, b;
    std::string arc = compressed_member("-lh5-", "A.BIN", {BlockPlan{literals(3000, 8), {}, {}, {}}}, &a) +
                      compressed_member("-lh5-", "B.BIN", {BlockPlan{{lit('b'), match(99, 1)}, {}, {}, {}}}, &b) +
                      std::string(1, '\0');
    kutest::write_file(dir / "T.KUH", arc);
    auto x = kutest::run_ku({"x", "T.KUH", "B.BIN"}, dir.path());
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(kutest::read_file(dir / "B.BIN"), b);
    EXPECT_FALSE(kutest::file_exists(dir / "A.BIN"));
}

}  // namespace
