// member_test.cpp: member records in process: header fields, reading headers
// (good, damaged, hostile, truncated), and copying members byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inprocess.h"
#include "ku.h"
#include "members.h"

using namespace ku;

using kutest::Bytes;
using kutest::kCompsizeAt;
using kutest::kHeaderBase;
using kutest::kHeaderLead;
using kutest::kNameAt;
using kutest::kNameLengthAt;
using kutest::kWorkedExample;
using kutest::Member;
using kutest::stream_of;
using kutest::with_sum;

namespace {

Bytes contents(FILE* f) {
    fflush(f);
    rewind(f);
    Bytes out;
    int c;
    while ((c = getc(f)) != EOF) out += static_cast<char>(c);
    return out;
}

class MemberRecords : public ::testing::Test {
protected:
    void SetUp() override { make_crctable(); }
    void TearDown() override {
        if (arcfile) fclose(arcfile);
        if (outfile) fclose(outfile);
        arcfile = outfile = nullptr;
    }
    // Reads every member of bytes and copies it to a fresh outfile.
    Bytes copy_all(const Bytes& bytes) {
        arcfile = stream_of(bytes);
        outfile = tmpfile();
        while (read_header()) copy();
        return contents(outfile);
    }
};

TEST_F(MemberRecords, TheTestBuilderMakesTheWorkedExample) {
    EXPECT_EQ(kutest::archive(kutest::stored("A", "abc")), kWorkedExample);
}

TEST_F(MemberRecords, FieldsAreLittleEndian) {
    put_to_header(COMPSIZE_AT, 4, 0x11223344u);
    EXPECT_EQ(header[COMPSIZE_AT], 0x44);
    EXPECT_EQ(header[COMPSIZE_AT + 3], 0x11);
    EXPECT_EQ(get_from_header(COMPSIZE_AT, 4), 0x11223344u);
    EXPECT_EQ(get_from_header(COMPSIZE_AT + 1, 2), 0x2233u);
    header[2] = 0x22;
    put_to_header(0, 2, 0xABCDEFu);  // only the low bytes
    EXPECT_EQ(get_from_header(0, 2), 0xCDEFu);
    EXPECT_EQ(header[2], 0x22);
}

// A field that would reach outside header is the program's own fault: it ends
// the program at once, touching no byte beside header.
TEST_F(MemberRecords, FieldOutsideTheHeaderEndsTheProgram) {
    struct Span {
        int at, count;
    };
    const Span outside[] = {{-1, 2}, {HEADER_SIZE - 1, 2}, {HEADER_SIZE, 1}, {0, 5}, {0, 0}};
    for (const Span& s : outside) {
        EXPECT_DEATH(put_to_header(s.at, s.count, 0), "Header field outside the header") << s.at << "+" << s.count;
        EXPECT_DEATH(get_from_header(s.at, s.count), "Header field outside the header") << s.at << "+" << s.count;
    }
    put_to_header(HEADER_SIZE - 4, 4, 0x01020304u);  // the last bytes are fields too
    EXPECT_EQ(get_from_header(HEADER_SIZE - 4, 4), 0x01020304u);
}

TEST_F(MemberRecords, ReadsTheWorkedExample) {
    arcfile = stream_of(kWorkedExample);
    ASSERT_EQ(read_header(), 1);
    EXPECT_EQ(headersize, 26);
    EXPECT_EQ(compsize, 3u);
    EXPECT_EQ(origsize, 3u);
    EXPECT_EQ(file_crc, 0x9738);
    EXPECT_STREQ(member_name(), "A");
    char data[3];
    ASSERT_EQ(fread(data, 1, 3, arcfile), 3u);
    EXPECT_EQ(std::string(data, 3), "abc");
    EXPECT_EQ(read_header(), 0);
}

TEST_F(MemberRecords, ChecksumOfAMultipleOf256IsZero) {
    // Pick a name whose header bytes sum to 0 modulo 256.
    for (int c = 'A'; c <= 'Z' + 200; c++) {
        Bytes bytes = kutest::stored(std::string(1, static_cast<char>(c & 0xFF)), "abc");
        if (bytes[1] != 0) continue;
        arcfile = stream_of(kutest::archive(bytes));
        EXPECT_EQ(read_header(), 1);
        EXPECT_EQ(headersum, 0);
        return;
    }
    FAIL() << "no name gave checksum 0";
}

TEST_F(MemberRecords, AnyChangedHeaderByteIsAHeaderSumError) {
    for (size_t k = 1; k < 28; k++) {
        Bytes bad = kWorkedExample;
        bad[k] = static_cast<char>(bad[k] ^ 0x10);
        EXPECT_EQ(kutest::fatal_message([&] {
                      arcfile = stream_of(bad);
                      read_header();
                  }),
                  "Header sum error")
            << "byte " << k;
    }
}

// Member records, each with what its first bytes hold.
struct HeaderCase {
    const char* what;
    Bytes bytes;
    HeaderIs is;
};

std::vector<HeaderCase> header_cases() {
    // The worked example's header bytes, H = 26.
    const Bytes worked_header = kWorkedExample.substr(kHeaderLead, 26);
    Bytes h24 = worked_header.substr(0, kHeaderBase - 1);  // H = 24: no room for the fixed fields
    Bytes long_name = worked_header;
    long_name[kNameLengthAt] = 2;  // N = 2 > H - 25 = 1
    Bytes max_name(255, 'x');
    max_name[kNameLengthAt] = static_cast<char>(255);  // N = 255 in a 255-byte header
    Bytes one(1, 'x');                                 // H = 1
    Bytes zero_in_name = worked_header;
    zero_in_name[kNameAt] = 0;  // the name ends at once
    Bytes fullest(255, 'n');    // N = 230, the most a 255-byte header holds
    fullest[kNameLengthAt] = static_cast<char>(NAME_MAX_LEN);
    Member extra;  // bytes between the name and the CRC
    extra.name = "EXTRA";
    extra.extra = Bytes("\x07\x08\x09", 3);
    extra.payload = "hi";
    extra.origsize = 2;
    extra.crc = 0xBEEF;
    Bytes flipped = kWorkedExample;
    const size_t in_compsize = kHeaderLead + kCompsizeAt + 2;
    flipped[in_compsize] = static_cast<char>(flipped[in_compsize] ^ 0x01);
    return {
        {"the worked example", kWorkedExample, HeaderIs::member},
        {"the end marker", Bytes(1, '\0'), HeaderIs::end_marker},
        {"extra header bytes", kutest::archive(kutest::member_bytes(extra)), HeaderIs::member},
        {"a zero byte in the name", with_sum(zero_in_name) + "abc\0", HeaderIs::member},
        {"the longest name", with_sum(fullest) + Bytes(1, '\0'), HeaderIs::member},
        {"a changed compressed size", flipped, HeaderIs::damaged},
        {"H = 24", with_sum(h24) + "abc\0", HeaderIs::damaged},
        {"N past the CRC", with_sum(long_name) + "abc\0", HeaderIs::damaged},
        {"N = 255", with_sum(max_name), HeaderIs::damaged},
        {"H = 1", with_sum(one), HeaderIs::damaged},
        {"a file of zero bytes", Bytes(), HeaderIs::cut_short},
        {"the size byte only", kWorkedExample.substr(0, 1), HeaderIs::cut_short},
        {"no header bytes", kWorkedExample.substr(0, kHeaderLead), HeaderIs::cut_short},
        {"cut inside the header", kWorkedExample.substr(0, 20), HeaderIs::cut_short},
    };
}

// Headers that pass their checksum but whose fields would lead outside the
// 255 header bytes, and archives cut short: all are damaged archives.
TEST_F(MemberRecords, DamagedHeadersEndTheRun) {
    for (const HeaderCase& c : header_cases()) {
        if (c.is == HeaderIs::member || c.is == HeaderIs::end_marker) continue;
        EXPECT_EQ(kutest::fatal_message([&] {
                      arcfile = stream_of(c.bytes);
                      read_header();
                  }),
                  "Header sum error")
            << c.what;
    }
}

// A look ahead parses headers from bytes where they stand in the archive: it
// sees what the walk's read_header sees in every case, hostile ones too.
TEST_F(MemberRecords, HeadersParsedFromBytesAreTheOnesTheWalkReads) {
    for (const HeaderCase& c : header_cases()) {
        SCOPED_TRACE(c.what);
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
        const ParsedHeader h = parse_header(bytes, c.bytes.size());
        EXPECT_EQ(h.is, c.is);
        if (h.is != HeaderIs::member) {
            if (h.is == HeaderIs::end_marker) {
                arcfile = stream_of(c.bytes);
                EXPECT_EQ(read_header(), 0);
            }
            continue;
        }
        // Cut just before the header's end, the bytes are too few.
        EXPECT_EQ(parse_header(bytes, static_cast<size_t>(HEADER_LEAD + h.size - 1)).is, HeaderIs::cut_short);
        arcfile = stream_of(c.bytes);
        ASSERT_EQ(read_header(), 1);
        EXPECT_EQ(h.size, headersize);
        EXPECT_EQ(h.compsize, compsize);
        EXPECT_EQ(h.origsize, origsize);
        EXPECT_EQ(h.crc, file_crc);
        EXPECT_EQ(h.name, std::string(member_name()));
        EXPECT_EQ(h.length(), static_cast<uint64_t>(HEADER_LEAD + headersize) + compsize);
        // The next record starts where the length says.
        skip();
        EXPECT_EQ(ftell(arcfile), static_cast<long>(h.length()));
        fclose(arcfile);
        arcfile = nullptr;
    }
}

TEST_F(MemberRecords, CopiedMembersAreUnchanged) {
    Member ext;
    ext.name = "EXT.TXT";
    ext.payload = "xyz" + Bytes("\x00\x00", 2) + "data";  // one extension header of 5 bytes, then the data
    ext.origsize = 4;
    ext.first_ext = 5;
    ext.crc = 0x1234;
    Member extra;  // bytes between the name and the CRC
    extra.name = "EXTRA";
    extra.extra = Bytes("\x07\x08\x09", 3);
    extra.payload = "hello";
    extra.origsize = 5;
    extra.crc = kutest::crc16("hello");
    Member big;  // more than one buffer of data
    big.name = "BIG";
    big.payload = Bytes(20000, '\x5A');
    big.origsize = 20000;
    const Bytes members = kutest::stored("A", "abc") + kutest::member_bytes(ext) + kutest::member_bytes(extra) +
                          kutest::member_bytes(big) + kutest::stored("EMPTY", "");
    EXPECT_EQ(copy_all(kutest::archive(members)), members);
}

TEST_F(MemberRecords, ExtraHeaderBytesAreReadAroundTheName) {
    Member extra;
    extra.name = "EXTRA";
    extra.extra = Bytes("\x07\x08\x09", 3);
    extra.payload = "hi";
    extra.origsize = 2;
    extra.crc = 0xBEEF;
    arcfile = stream_of(kutest::archive(kutest::member_bytes(extra)));
    ASSERT_EQ(read_header(), 1);
    EXPECT_EQ(file_crc, 0xBEEF);
    EXPECT_STREQ(member_name(), "EXTRA");
    skip();
    EXPECT_EQ(read_header(), 0);
}

TEST_F(MemberRecords, CopyOfAShortMemberCannotRead) {
    Bytes cut = kutest::stored("A", Bytes(10000, 'q')).substr(0, 5000);
    EXPECT_EQ(kutest::fatal_message([&] { copy_all(cut); }), "Can't read");
}

}  // namespace
