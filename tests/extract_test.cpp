// extract_test.cpp: commands x and p end to end on stored members: files and
// standard output, prompts for new names, unsafe member names, unknown methods,
// extension headers, sizes that disagree with the data, CRC errors, early stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "kuproc.h"
#include "members.h"
#include "testutil.h"

using kutest::Bytes;
using kutest::Member;
using kutest::run_ku;

namespace {

class Extracting : public ::testing::Test {
protected:
    kutest::ScratchDir dir;
    void put_archive(const Bytes& members) { kutest::write_file(dir / "ARC.KUH", kutest::archive(members)); }
    // Answers to the prompts are typed on a terminal: only a person answers.
    kutest::RunResult ku(std::vector<std::string> args, const Bytes& input = "") {
        return input.empty() ? run_ku(args, dir.path()) : kutest::run_ku_typed(args, dir.path(), input);
    }
};

Member with_method(const std::string& method, uint16_t crc) {
    Member m{method, "A", "abc", 3, crc, 0, ""};
    return m;
}

Member with_extension(uint16_t first, const Bytes& payload, uint32_t origsize) {
    Member m;
    m.name = "E";
    m.payload = payload;
    m.origsize = origsize;
    m.crc = kutest::crc16("abc");
    m.first_ext = first;
    return m;
}

TEST_F(Extracting, WorkedExampleToFileAndToStandardOutput) {
    put_archive(kutest::stored("A", "abc"));
    kutest::write_file(dir / "A", "an older and longer A");
    auto r = ku({"x", "ARC"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Extracting A .\r\n  1 files\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(kutest::read_file(dir / "A"), "abc");

    r = ku({"p", "ARC"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "===== A =====\r\n\r\n  1 files\n");
    EXPECT_EQ(r.out, "abc");
}

TEST_F(Extracting, PiecesOfUpTo8192BytesEachShowAMark) {
    const Bytes big(8193, 'b');
    put_archive(kutest::stored("Z", "") + kutest::stored("S8192", big.substr(1)) + kutest::stored("S8193", big));
    auto r = ku({"x", "ARC"});
    EXPECT_EQ(r.err, "Extracting Z \r\nExtracting S8192 .\r\nExtracting S8193 ..\r\n  3 files\n");
    EXPECT_EQ(kutest::read_file(dir / "Z"), "");
    EXPECT_EQ(kutest::read_file(dir / "S8192"), big.substr(1));
    EXPECT_EQ(kutest::read_file(dir / "S8193"), big);
    r = ku({"p", "ARC", "S8193", "Z"});
    EXPECT_EQ(r.out, big);
    EXPECT_EQ(r.err, "===== Z =====\r\n\r\n===== S8193 =====\r\n\r\n  2 files\n");
}

// A member that fails its check never replaces an existing file, whether it
// has the member's name or is its one match ignoring case: the old bytes stay
// and no temporary file is left. Into a new name the damaged data is written,
// so that it can be salvaged; p prints it as it is.
TEST_F(Extracting, CrcErrorNeverReplacesAnExistingFile) {
    put_archive(kutest::member_bytes(with_method("-lh0-", 0x1234)) + kutest::stored("B", "def"));
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* existing;  // nullptr: none
    } cases[] = {
        {"new name", {"x", "ARC"}, nullptr},
        {"same name", {"x", "ARC"}, "A"},
        {"one match ignoring case", {"x", "ARC"}, "a"},
        {"named", {"x", "ARC", "A", "B"}, "A"},
        {"pattern", {"x", "ARC", "?"}, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* n : {"A", "a", "B"}) unlink((dir / n).c_str());
        std::vector<std::string> files = {"ARC.KUH", "B", c.existing ? c.existing : "A"};
        std::sort(files.begin(), files.end());
        if (c.existing) kutest::write_file(dir / c.existing, "the good old bytes");
        auto r = ku(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Extracting A .\r\nCRC error\r\nExtracting B .\r\n  2 files\n");
        EXPECT_EQ(kutest::list_dir(dir.path()), files);
        EXPECT_EQ(kutest::read_file(dir / (c.existing ? c.existing : "A")), c.existing ? "the good old bytes" : "abc");
        EXPECT_EQ(kutest::read_file(dir / "B"), "def");
    }
    auto r = ku({"p", "ARC", "A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "===== A =====\r\n\r\nCRC error\r\n  1 files\n");
    EXPECT_EQ(r.out, "abc");
}

// An unknown method is found before any file is made: an existing file of
// that name keeps its bytes, and the walk goes on with the next member.
TEST_F(Extracting, UnknownMethods) {
    struct Case {
        std::string method;
        uint16_t crc;
        std::string err;
    };
    const Case cases[] = {
        {"-lh6-", 0x9738, "Extracting A Unknown method: 54\r\n\r\nCRC error\r\n"},
        {"-lz5-", 0x9738, "Extracting A Unknown method: 53\r\n\r\nCRC error\r\n"},
        {std::string("-lh\0-", 5), 0x9738, "Extracting A Unknown method: 0\r\n\r\nCRC error\r\n"},
        {"-lh6-", 0, "Extracting A Unknown method: 54\r\n\r\n"},  // no CRC error when the stored CRC is 0
        {"xlh0-", 0x9738, "Extracting A Unknown method: 48\r\n\r\nCRC error\r\n"},
    };
    for (const auto& c : cases) {
        put_archive(kutest::member_bytes(with_method(c.method, c.crc)) + kutest::stored("B", "def"));
        kutest::write_file(dir / "A", "keep");
        auto r = ku({"x", "ARC"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err + "Extracting B .\r\n  2 files\n");
        EXPECT_EQ(kutest::read_file(dir / "A"), "keep");
    }
    // No file at all when none was there, and no prompt even where one could not be made.
    unlink((dir / "A").c_str());
    Member m = with_method("-lh6-", 0);
    m.name = "NODIR/A";
    put_archive(kutest::member_bytes(with_method("-lh6-", 0)) + kutest::member_bytes(m));
    auto r = ku({"x", "ARC"});
    EXPECT_EQ(r.err, "Extracting A Unknown method: 54\r\n\r\nExtracting NODIR/A Unknown method: 54\r\n\r\n  2 files\n");
    EXPECT_FALSE(kutest::file_exists(dir / "A"));
    r = ku({"p", "ARC", "A"});
    EXPECT_EQ(r.err, "===== A =====\r\nUnknown method: 54\r\n\r\n  1 files\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(Extracting, NewNameWhenTheFileCannotBeMade) {
    put_archive(kutest::stored("NODIR\\A", "abc") + kutest::stored("B", "def"));
    auto r = ku({"x", "ARC"}, "TYPED\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Can't open NODIR\\A\r\nNew filename: Extracting TYPED .\r\nExtracting B .\r\n  2 files\n");
    EXPECT_EQ(kutest::read_file(dir / "TYPED"), "abc");

    // An empty answer, or the end of input, gives up on the member; it still counts.
    for (const Bytes& input : {Bytes("\n"), Bytes()}) {
        r = ku({"x", "ARC"}, input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can't open NODIR\\A\r\nNew filename: Not extracted\r\nExtracting B .\r\n  2 files\n");
    }
    // A typed name that cannot be made either is asked for again; a long one is cut to 230.
    const std::string longname(300, 'L');
    r = ku({"x", "ARC", "NODIR\\A"}, "NODIR/B\n" + longname + "\n");
    EXPECT_EQ(r.err, "Can't open NODIR\\A\r\nNew filename: Can't open NODIR/B\r\nNew filename: Extracting " +
                         longname.substr(0, 230) + " .\r\n  1 files\n");
    EXPECT_EQ(kutest::read_file(dir / longname.substr(0, 230)), "abc");
}

TEST_F(Extracting, UnsafeMemberNamesAreNeverCreatedAsGiven) {
    mkdir((dir / "SUB").c_str(), 0755);
    const std::string absolute = dir / "ABS";
    const std::string names[] = {"..\\OUT", "../OUT", "SUB/../../OUT", absolute, "C:OUT", "c:\\OUT", ".."};
    for (const auto& name : names) {
        kutest::write_file(dir / "SUB/ARC.KUH", kutest::archive(kutest::stored(name, "abc")));
        auto r = run_ku({"x", "ARC"}, dir / "SUB");
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, "Can't open " + name + "\r\nNew filename: Not extracted\r\n  1 files\n");
        EXPECT_EQ(kutest::list_dir(dir.path()), (std::vector<std::string>{"SUB"})) << name;
        EXPECT_EQ(kutest::list_dir(dir / "SUB"), (std::vector<std::string>{"ARC.KUH"})) << name;
    }
    // The archive being read is never the target, whatever is typed.
    kutest::write_file(dir / "SUB/ARC.KUH", kutest::archive(kutest::stored("ARC.KUH", "abc")));
    auto r = kutest::run_ku_typed({"x", "ARC"}, dir / "SUB", "ARC.KUH\n");
    EXPECT_EQ(r.err,
              "Can't open ARC.KUH\r\nNew filename: Can't open ARC.KUH\r\nNew filename: Not extracted\r\n  1 files\n");
    EXPECT_EQ(kutest::read_file(dir / "SUB/ARC.KUH"), kutest::archive(kutest::stored("ARC.KUH", "abc")));
}

TEST_F(Extracting, ExtensionHeadersArePassedOver) {
    // One extension header of 5 bytes, then two of 4 and 2 bytes chained.
    put_archive(kutest::member_bytes(with_extension(5, Bytes("xyz\0\0", 5) + "abc", 3)) +
                kutest::member_bytes(with_extension(4, Bytes("ab\x02\0", 4) + Bytes("\0\0", 2) + "abc", 3)));
    auto r = ku({"x", "ARC"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "Extracting E There's an extended header of size 5.\r\n.\r\n"
              "Extracting E There's an extended header of size 4.\r\nThere's an extended header of size 2.\r\n.\r\n"
              "  2 files\n");
    EXPECT_EQ(kutest::read_file(dir / "E"), "abc");
}

// A chain that runs past the member, or a block too small for its own size
// field, is a damaged archive; it never reads past the member or loops.
TEST_F(Extracting, BrokenExtensionChainsCannotRead) {
    const Member cases[] = {
        with_extension(1, Bytes("\0\0", 2) + "abc", 3),        // size 1
        with_extension(9, Bytes("xyz\0\0", 5) + "abc", 3),     // longer than the member
        with_extension(2, Bytes("\x02\0\x02\0\x02\0", 6), 0),  // 2-byte blocks to the member's end
        with_extension(0xFFFF, Bytes("abc"), 3),
    };
    for (const auto& m : cases) {
        // A good member follows: its bytes must not be taken for the chain.
        put_archive(kutest::member_bytes(m) + kutest::stored("B", Bytes("\x02\0\0\0", 4)));
        auto r = ku({"x", "ARC"});
        EXPECT_EQ(r.status, 1) << m.first_ext;
        EXPECT_EQ(r.err.substr(r.err.size() - 12), "\nCan't read\n") << m.first_ext;
        EXPECT_EQ(r.err.find("Extracting B"), std::string::npos);
    }
}

// After each member, extraction goes on at the member's end as its compressed
// size gives it, and stored data is taken from the member only.
TEST_F(Extracting, SizesThatDisagreeWithTheData) {
    Member longer = with_method("-lh0-", kutest::crc16("abc"));
    longer.payload = "abcXY";  // two bytes more than the original size
    put_archive(kutest::member_bytes(longer) + kutest::stored("B", "def"));
    auto r = ku({"x", "ARC"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Extracting A .\r\nExtracting B .\r\n  2 files\n");
    EXPECT_EQ(kutest::read_file(dir / "A"), "abc");
    EXPECT_EQ(kutest::read_file(dir / "B"), "def");

    Member shorter = with_method("-lh0-", kutest::crc16("abc"));
    shorter.payload = "ab";  // the third byte would be the next member's
    put_archive(kutest::member_bytes(shorter) + kutest::stored("B", "def"));
    r = ku({"p", "ARC"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "===== A =====\r\n\nCan't read\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(Extracting, StopsAfterAsManyMembersAsPlainNames) {
    // Damaged bytes after the members asked for are never read.
    kutest::write_file(dir / "ARC.KUH", kutest::stored("F.C", "1") + kutest::stored("G.C", "2") + "garbage");
    auto r = ku({"x", "ARC", "f.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Extracting F.C .\r\n  1 files\n");

    // The same name twice: two members of that name are both extracted, the
    // second over the first.
    kutest::write_file(dir / "ARC.KUH", kutest::stored("A.C", "1") + kutest::stored("A.C", "22") + "garbage");
    r = ku({"x", "ARC", "A.C", "A.C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Extracting A.C .\r\nExtracting A.C .\r\n  2 files\n");
    EXPECT_EQ(kutest::read_file(dir / "A.C"), "22");

    // With one member of that name, the walk reads on to the end marker.
    put_archive(kutest::stored("A.C", "1") + kutest::stored("B.C", "2"));
    r = ku({"x", "ARC", "A.C", "A.C"});
    EXPECT_EQ(r.err, "Extracting A.C .\r\n  1 files\n");

    // A pattern among the names: no early stop.
    kutest::write_file(dir / "ARC.KUH", kutest::stored("F.C", "1") + "garbage");
    r = ku({"p", "ARC", "F.C", "*.Q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "1");
    EXPECT_EQ(r.err, "===== F.C =====\r\n\r\n\nHeader sum error\n");
}

}  // namespace
