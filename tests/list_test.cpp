// list_test.cpp: the per-mille ratio, and command l end to end: heading, line
// layout, long names, early stop and damaged archives; the listing on standard
// output, fatal messages on standard error.
#include <gtest/gtest.h>

#include "ku.h"
#include "members.h"
#include "testutil.h"

using namespace ku;

using kutest::Bytes;
using kutest::run_ku;

namespace {

// The ratio is a * 1000 / b rounded to the nearest whole number, with halves going up: 2/3 is
// 666.67 and gives 667, 1/2000 is exactly 0.5 and gives 1, 1/2001 falls just below and gives 0. A
// zero b gives 0 whatever a is. The rows in the thousands of millions need a product wider than 32
// bits, since 3000000000 * 1000 would wrap.
TEST(Ratio, Table) {
    struct Case {
        uint32_t a, b;
        uint16_t r;
    };
    const Case cases[] = {
        {543, 1000, 543},
        {1, 3, 333},
        {2, 3, 667},
        {1, 2000, 1},
        {1, 2001, 0},
        {3, 3, 1000},
        {0, 0, 0},
        {3000000000u, 4000000000u, 750},
        {4294967295u, 4294967295u, 1000},
        {5, 0, 0},
        {70000, 1, static_cast<uint16_t>(70000000u & 0xFFFF)},  // the low 16 bits of 70000000
    };
    for (const auto& c : cases) EXPECT_EQ(ratio(c.a, c.b), c.r) << c.a << "/" << c.b;
}

const std::string kHeading = "Filename         Original Compressed Ratio CRC Method\n";

class Listing : public ::testing::Test {
protected:
    kutest::ScratchDir dir;
    // Writes the bytes as ARC.KUH but names the archive ARC, so each listing also relies on the
    // program adding the extension. A test may call this repeatedly, because the file is written
    // afresh for each run.
    kutest::RunResult list(const Bytes& archive, std::vector<std::string> names = {}) {
        kutest::write_file(dir / "ARC.KUH", archive);
        std::vector<std::string> args{"l", "ARC"};
        args.insert(args.end(), names.begin(), names.end());
        return run_ku(args, dir.path());
    }
};

TEST_F(Listing, WorkedExample) {
    auto r = list(kutest::archive(kutest::stored("A", "abc")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHeading + "A                       3          3 1.000 9738 -lh0-\n  1 files\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Listing, NamesOfFourteenAndFifteenCharacters) {
    kutest::Member ext;  // an extension header counts in the compressed size
    ext.name = "ABCDEFGHIJK.TXT";
    // The length 5 is given explicitly because a plain literal would end at its first zero byte.
    // These 5 bytes and the 3 of data make the compressed size 8, and 8/3 is shown as 2.667.
    ext.payload = Bytes("xyz\0\0", 5) + "abc";
    ext.origsize = 3;
    ext.first_ext = 5;
    ext.crc = 0x00AB;
    // Fourteen characters still fit the name column; the fifteenth pushes the figures onto a line
    // of their own.
    auto r = list(kutest::archive(kutest::stored("ABCDEFGHIJ.TXT", "") + kutest::member_bytes(ext)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHeading +
                         "ABCDEFGHIJ.TXT          0          0 0.000 0000 -lh0-\n"
                         "ABCDEFGHIJK.TXT\n"
                         "                        3          8 2.667 00AB -lh0-\n"
                         "  2 files\n");
}

TEST_F(Listing, MethodIdIsShownAsItsFiveBytes) {
    kutest::Member m;
    m.method = "-lh5-";
    m.name = "C";
    // Listing decodes nothing, so two arbitrary bytes will do: the sizes and CRC shown are the
    // ones set here, and 2/1000 gives 0.002.
    m.payload = "zz";
    m.origsize = 1000;
    m.crc = 0xFFFF;
    auto r = list(kutest::archive(kutest::member_bytes(m)));
    EXPECT_EQ(r.out, kHeading + "C                    1000          2 0.002 FFFF -lh5-\n  1 files\n");
}

TEST_F(Listing, NoMatchingMemberShowsNoHeading) {
    // A single zero byte is an archive with no members, just the end mark.
    EXPECT_EQ(list(Bytes(1, '\0')).out, "  0 files\n");
    auto r = list(kutest::archive(kutest::stored("A", "abc")), {"NONE"});
    EXPECT_EQ(r.out, "  0 files\n");
    EXPECT_EQ(r.status, 1);  // a name that matched no member is a request not met
}

TEST_F(Listing, PatternsAndPlainNames) {
    Bytes arc = kutest::archive(kutest::stored("A.C", "1") + kutest::stored("B.H", "2") + kutest::stored("C.C", "3"));
    const std::string a = "A.C                     1          1 1.000 D4C1 -lh0-\n";
    const std::string b = "B.H                     1          1 1.000 D581 -lh0-\n";
    const std::string c = "C.C                     1          1 1.000 1540 -lh0-\n";
    EXPECT_EQ(list(arc, {"*.C"}).out, kHeading + a + c + "  2 files\n");
    // A plain name is upper-cased; a pattern and every name after it keep their case.
    EXPECT_EQ(list(arc, {"b.h"}).out, kHeading + b + "  1 files\n");
    EXPECT_EQ(list(arc, {"*.h"}).out, "  0 files\n");
    EXPECT_EQ(list(arc, {"*.q", "b.h"}).out, "  0 files\n");
    EXPECT_EQ(list(arc, {"?.?"}).out, kHeading + a + b + c + "  3 files\n");
}

TEST_F(Listing, StopsAfterAsManyMembersAsPlainNames) {
    // The damaged bytes after the first member are never read.
    auto r = list(kutest::stored("A", "abc") + "garbage", {"A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHeading + "A                       3          3 1.000 9738 -lh0-\n  1 files\n");
}

TEST_F(Listing, TruncatedArchives) {
    Bytes full = kutest::archive(kutest::stored("A", "abc"));
    // Only the end mark is lost, so the member is listed before the search for another header
    // fails. The fatal stop also leaves out the closing count of files.
    auto r = list(full.substr(0, full.size() - 1));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kHeading + "A                       3          3 1.000 9738 -lh0-\n");
    EXPECT_EQ(r.err, "\nHeader sum error\n");
    // An empty file, a lone first byte and a cut inside the first header all fail before any
    // member is known, so not even the heading appears.
    for (size_t cut : {0u, 1u, 10u}) {
        r = list(full.substr(0, cut));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "") << cut;
        EXPECT_EQ(r.err, "\nHeader sum error\n") << cut;
    }
}

}  // namespace
