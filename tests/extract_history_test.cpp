// extract_history_test.cpp: ku x and ku p of members whose decoding uses what
// the members before them left: the history after stored and compressed
// members, bits past a member's data, and code-length lists without lengths.
//
// Each archive is made by hand. What the run must give is worked out by the
// tests' plain decoder going through the members in order, the stored ones
// moved through its ring piece by piece; some rows also state it outright.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ku.h"
#include "members.h"
#include "refdecode.h"
#include "streamwriter.h"
#include "testutil.h"

using namespace ku;

namespace {

using kutest::BitWriter;
using kutest::BlockPlan;
using kutest::Bytes;
using kutest::lit;
using kutest::match;
using kutest::Symbol;

// One member of a row's archive. crc < 0: the CRC of the bytes the run gives.
struct Rec {
    std::string name;
    std::string method;
    Bytes payload;
    uint32_t origsize;
    int crc = -1;
    uint16_t ext = 0;  // the size of one extension block before the data (0: none)
};

Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n, '\0');
    for (char& c : b) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return b;
}

Rec stored(const std::string& name, const Bytes& data) {
    return {name, "-lh0-", data, static_cast<uint32_t>(data.size())};
}

// A compressed member of one block of these symbols; its size counts every
// byte the symbols stand for, matches that reach before it included.
Rec packed(const std::string& name, const std::vector<Symbol>& symbols, const std::string& method = "-lh5-") {
    uint32_t size = 0;
    for (const Symbol& s : symbols) size += s.c <= 255 ? 1 : static_cast<uint32_t>(s.c - 253);
    return {name, method, kutest::make_stream({BlockPlan{symbols, {}, {}, {}}}), size};
}

Rec raw(const std::string& name, const Bytes& stream, uint32_t origsize, int crc = -1) {
    return {name, "-lh5-", stream, origsize, crc};
}

Rec with_extension(Rec r) {
    r.ext = 6;
    return r;
}

std::vector<Symbol> literals(const std::string& s) {
    std::vector<Symbol> v;
    for (char c : s) v.push_back(lit(static_cast<uint8_t>(c)));
    return v;
}

// ---- Hand-made block headers ----------------------------------------------

// t code of symbols 0 to 3, two bits each: 00 one zero length, 01 a short
// run, 10 a long run, 11 length 1.
void t_four(BitWriter& w) {
    w.put(5, 4);
    for (int k = 0; k < 3; k++) w.put_len(2);
    w.put(2, 0);
    w.put_len(2);
}
// t code of symbols 0 to 7, three bits each, value = symbol.
void t_eight(BitWriter& w) {
    w.put(5, 8);
    for (int k = 0; k < 3; k++) w.put_len(3);
    w.put(2, 0);
    for (int k = 0; k < 5; k++) w.put_len(3);
}
// With t_eight: c code 256 (a match of 3) 0, 'x' 10, 'y' 11.
void c_x_y_match(BitWriter& w) {
    w.put(9, 257);
    w.put(3, 2);
    w.put(9, 100);  // 120 zero lengths: symbols 0 .. 119
    w.put(3, 4);    // 'x' (120): length 2
    w.put(3, 4);    // 'y' (121): length 2
    w.put(3, 2);
    w.put(9, 114);  // 134 zero lengths: 122 .. 255
    w.put(3, 3);    // 256: length 1
}
// A c list of three zero lengths and no other (with t_four).
void c_none(BitWriter& w) {
    w.put(9, 3);
    for (int k = 0; k < 3; k++) w.put(2, 0);
}
// A t list of three zero lengths and no other.
void t_none(BitWriter& w) {
    w.put(5, 3);
    for (int k = 0; k < 3; k++) w.put_len(0);
    w.put(2, 0);
}
void p_none(BitWriter& w) {
    w.put(4, 3);
    for (int k = 0; k < 3; k++) w.put_len(0);
}
void p_single(BitWriter& w) {
    w.put(4, 0);
    w.put(4, 0);
}
void bits(BitWriter& w, const char* s) {
    for (; *s; s++)
        if (*s != ' ') w.bit(*s == '1');
}

// ---- What the run gives -----------------------------------------------------

struct Expected {
    std::vector<Bytes> outputs;
    Bytes x_err, p_err;
    int status = 0;
};

std::string marks(uint32_t size) { return std::string((size + BUFFER_SIZE - 1) / BUFFER_SIZE, '.'); }

// The members in order through one plain decoder, whose history and tables
// start zeroed, as the program's do. Fills in each crc left to the run.
Expected run_of(std::vector<Rec>& recs) {
    static const uint8_t zeros[BUFFER_SIZE] = {};
    kuref::Decoder ref(zeros);
    Expected e;
    for (Rec& r : recs) {
        Bytes out;
        if (r.method == "-lh0-") {
            out = r.payload;
            ref.stored(out);
        } else {
            ref.member(r.payload, static_cast<uint32_t>(r.payload.size()), kuref::Decoder::npos);
            try {
                ref.decode_start();
                for (uint32_t left = r.origsize; left != 0;) {
                    const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(left, BUFFER_SIZE));
                    ref.decode(n);
                    out.append(reinterpret_cast<const char*>(ref.ring()), n);
                    left -= n;
                }
            } catch (const kuref::Fatal& f) {
                ADD_FAILURE() << r.name << ": the rows have no fatal end, got " << f.message;
            }
        }
        const uint16_t got = kutest::crc16(out);
        if (r.crc < 0) r.crc = got;
        const std::string crc_line = got == r.crc ? "" : "CRC error\r\n";
        if (!crc_line.empty()) e.status = 1;
        const std::string notice =
            r.ext != 0 ? "There's an extended header of size " + std::to_string(r.ext) + ".\r\n" : "";
        e.x_err += "Extracting " + r.name + " " + notice + marks(r.origsize) + "\r\n" + crc_line;
        e.p_err += "===== " + r.name + " =====\r\n" + notice + "\r\n" + crc_line;
        e.outputs.push_back(out);
    }
    const std::string count = "  " + std::to_string(recs.size()) + " files\n";
    e.x_err += count;
    e.p_err += count;
    return e;
}

Bytes archive_of(const std::vector<Rec>& recs) {
    Bytes arc;
    for (const Rec& r : recs) {
        kutest::Member m;
        m.method = r.method;
        m.name = r.name;
        m.payload = r.ext != 0 ? Bytes(r.ext - 2u, 'e') + Bytes(2, '\0') + r.payload : r.payload;
        m.first_ext = r.ext;
        m.origsize = r.origsize;
        m.crc = static_cast<uint16_t>(r.crc);
        arc += kutest::member_bytes(m);
    }
    return kutest::archive(arc);
}

struct Row {
    std::string what;
    std::vector<Rec> members;
    Bytes want;  // the bytes of the member named B, or else A, worked out by hand ("": none stated)
};

// Every member of the row is extracted and printed, with the console and
// status of the run; a later member after the one of interest shows the run
// going on.
void check(Row row) {
    SCOPED_TRACE(row.what);
    Expected e = run_of(row.members);
    if (!row.want.empty()) {
        size_t k = 0;
        while (k + 1 < row.members.size() && row.members[k].name != "B") k++;
        if (row.members[k].name != "B") k = 0;
        ASSERT_TRUE(e.outputs[k] == row.want) << "the plain decoder disagrees with the bytes worked out by hand: "
                                              << testing::PrintToString(e.outputs[k]);
    }
    kutest::ScratchDir dir;
    kutest::write_file(dir / "T.KUH", archive_of(row.members));

    // One at a time, and on workers that decode members ahead of their turn:
    // a member that rests on the history before it is made again in its turn.
    for (const char* threads : {"1", "2", "8", "16"}) {
        SCOPED_TRACE(std::string("KU_THREADS=") + threads);
        setenv("KU_THREADS", threads, 1);
        auto x = kutest::run_ku({"x", "T.KUH"}, dir.path());
        auto p = kutest::run_ku({"p", "T.KUH"}, dir.path());
        unsetenv("KU_THREADS");

        EXPECT_EQ(x.status, e.status) << kutest::brief(x.err);
        EXPECT_EQ(x.err, e.x_err);
        for (size_t k = 0; k < row.members.size(); k++) {
            const std::string file = dir / row.members[k].name;
            EXPECT_TRUE(kutest::file_exists(file) && kutest::read_file(file) == e.outputs[k]) << row.members[k].name;
            std::remove(file.c_str());
        }

        EXPECT_EQ(p.status, e.status) << kutest::brief(p.err);
        EXPECT_EQ(p.err, e.p_err);
        Bytes all;
        for (const Bytes& o : e.outputs) all += o;
        EXPECT_TRUE(p.out == all) << "standard output";
    }
}

// A compressed member's matches reach back into the history the members
// before it left: after a stored member, the last piece at the front of the
// ring and the rest of the whole piece before behind it.
TEST(ExtractHistory, MatchesReachIntoTheMembersBefore) {
    const Bytes d = pattern(10000, 1), e = pattern(100, 2), f = pattern(8492, 3), g = pattern(8192, 4);
    const Bytes a = pattern(3000, 5);
    const std::vector<Row> rows = {
        {"distance 100 after 10000 stored bytes: their first piece",
         {stored("A", d), packed("B", {match(10, 100), lit('q')})},
         d.substr(8092, 10) + "q"},
        {"distance 7000 after 10000 stored bytes: their last piece",
         {stored("A", d), packed("B", {match(20, 7000)})},
         d.substr(8192 + 1192, 20)},
        {"after 8192 stored bytes the ring holds them all (-lh4-)",
         {stored("A", g), packed("B", {match(256, 8192), match(256, 8192)}, "-lh4-")},
         g.substr(0, 512)},
        {"after 8192 + 300 stored bytes: a match across the end of the last piece into the first",
         {stored("A", f), packed("B", {match(10, 7900), match(10, 7890)})},
         f.substr(8484, 8) + f.substr(300, 2) + f.substr(312, 10)},
        {"100 stored bytes after 10000 leave the rest of the ring as it was",
         {stored("A", d), stored("E", e), packed("B", {match(10, 100)})},
         d.substr(8092, 10)},
        {"distance 5500 right after a compressed member of 3000 bytes: its bytes at the ring's front",
         {packed("A", literals(a)), packed("B", {match(10, 5500), lit('q')})},
         a.substr(2692, 10) + "q"},
        {"distance 100 in the run's first member: the zeroed history",
         {packed("A", literals("ab") + std::vector<Symbol>{match(6, 100)}), packed("N", literals("next"))},
         "ab" + Bytes(6, '\0')},
        {"a member with an extension block before, extracted apart from the others",
         {packed("A", literals(a)), with_extension(packed("E", literals("extension member"))),
          packed("B", {match(10, 8192), match(5, 5300)})},
         "extension " + a.substr(2902, 5)},
        {"100 stored bytes after a compressed member",
         {packed("A", literals(a)), stored("E", e), packed("B", {match(10, 5300)})},
         a.substr(2892, 10)},
        {"matches that reach exactly the member's own first byte",
         {stored("A", d), packed("B", literals("abc") + std::vector<Symbol>{match(3, 3), match(6, 6)})},
         "abcabcabcabc"},
        {"a match that starts one byte before the member's first",
         {stored("A", d), packed("B", literals("ab") + std::vector<Symbol>{match(5, 3)})},
         "ab" + d.substr(8191, 1) + "ab" + d.substr(8191, 1) + "a"},
    };
    for (const Row& r : rows) check(r);
}

// Bits past a member's compressed data read as zeros and decoding goes on to
// its original size; the next members are extracted as usual.
TEST(ExtractHistory, BitsPastTheDataDecodeOnToTheOriginalSize) {
    const Bytes sound =
        kutest::make_stream({BlockPlan{literals("sound member") + std::vector<Symbol>{match(40, 7)}, {}, {}, {}}});
    const Bytes first =
        kutest::make_stream({BlockPlan{literals("AB") + std::vector<Symbol>{match(200, 1)}, {}, {}, {}}});
    const Bytes two_blocks =
        kutest::make_stream({BlockPlan{literals(pattern(5000, 6)), {}, {}, {}},
                             BlockPlan{literals("tail") + std::vector<Symbol>{match(30, 4)}, {}, {}, {}}});
    const std::vector<Row> rows = {
        {"the data ends inside the first block's header",
         {raw("A", first.substr(0, 3), 20000), stored("S", "abc"), raw("C", sound, 52)},
         ""},
        {"the data ends after its last block; two blocks of zeros follow, the check fails",
         {raw("A", two_blocks, 5000 + 34 + 70000, 0x1234), stored("S", "abc"), raw("C", sound, 52)},
         ""},
    };
    for (const Row& r : rows) check(r);
}

// A c, t or p list without a single length builds nothing: the table it would
// replace stays, from the block or the member before, or zeroed at the run's
// start, and its codes take no bits.
TEST(ExtractHistory, ListsWithoutLengthsKeepTheTablesBefore) {
    BitWriter c_first;  // 5 symbols; the zeroed c table gives literal 0
    c_first.put(16, 5);
    t_four(c_first);
    c_none(c_first);
    p_single(c_first);

    BitWriter c_later;  // 'a' 0, 'b' 1; then 6 symbols of that code, taking no bits
    kutest::write_block(c_later, BlockPlan{literals("ab"), {}, {}, {}});
    c_later.put(16, 6);
    t_four(c_later);
    c_none(c_later);
    p_single(c_later);
    bits(c_later, "1");

    BitWriter c_member;  // the same block as the member's first
    c_member.put(16, 4);
    t_four(c_member);
    c_none(c_member);
    p_single(c_member);
    bits(c_member, "1");

    BitWriter t_first;  // the zeroed t table gives t symbol 0: every c length 0
    t_first.put(16, 3);
    t_none(t_first);
    t_first.put(9, 5);
    p_single(t_first);

    // The p code of the block before is the single symbol 3: each c length
    // item is length 1 and takes no bits, so c symbols 0 and 1 take one bit.
    BitWriter t_later;
    kutest::write_block(t_later, BlockPlan{literals("abcdefgh") + std::vector<Symbol>{match(3, 6)}, {}, {}, {}});
    t_later.put(16, 4);
    t_none(t_later);
    t_later.put(9, 2);
    p_single(t_later);
    bits(t_later, "0110");

    // The block's own t code decodes the p symbol from three bits that stay
    // in the stream: 010 is symbol 2, whose one extra bit is that 0.
    BitWriter p_first;
    p_first.put(16, 7);
    t_eight(p_first);
    c_x_y_match(p_first);
    p_none(p_first);
    bits(p_first, "10 11 10 11 0 010 10 10");

    BitWriter p_later;  // after a block with a p code of its own
    kutest::write_block(p_later,
                        BlockPlan{literals("0123456789") + std::vector<Symbol>{match(4, 2), match(3, 5)}, {}, {}, {}});
    p_later.put(16, 6);
    t_eight(p_later);
    c_x_y_match(p_later);
    p_none(p_later);
    bits(p_later, "0 01 11 10 0 0 10 11");

    const Rec next = packed("N", literals("next"));
    const std::vector<Row> rows = {
        {"c list in the run's first block", {raw("A", c_first.bytes(), 5), next}, Bytes(5, '\0')},
        {"c list in a later block", {raw("A", c_later.bytes(), 8), next}, "abbbbbbb"},
        {"c list in a member's first block",
         {packed("A", literals("ab")), raw("B", c_member.bytes(), 4), next},
         "bbbb"},
        {"t list in the run's first block", {raw("A", t_first.bytes(), 3), next}, Bytes(3, '\0')},
        {"t list in a later block", {raw("A", t_later.bytes(), 15), next}, Bytes("abcdefghcde\0\1\1\0", 15)},
        {"p list in the first block", {raw("A", p_first.bytes(), 9), next}, "xyxyyxyxx"},
        {"p list in a later block",
         {raw("A", p_later.bytes(), 27), next},
         "01234567898989989"
         "989yx9yxxy"},
    };
    for (const Row& r : rows) check(r);
}

// A large member found to rest on an earlier table only after many of its
// pieces have gone out on workers: the run gives every byte once, in order.
TEST(ExtractHistory, AListWithoutLengthsLateInALargeMember) {
    BitWriter late;
    for (uint32_t k = 0; k < 5; k++) kutest::write_block(late, BlockPlan{literals(pattern(60000, 20 + k)), {}, {}, {}});
    late.put(16, 6);
    t_four(late);
    c_none(late);
    p_single(late);
    bits(late, "1");
    check({"a c list without lengths after 300000 bytes",
           {stored("S", "abc"), raw("A", late.bytes(), 300006), packed("N", literals("next"))},
           ""});
}

}  // namespace
