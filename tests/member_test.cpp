// member_test.cpp: member records in process: header fields, reading headers
// (good, damaged, hostile, truncated), and copying members byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "inprocess.h"
#include "ku.h"
#include "members.h"

using kutest::Bytes;
using kutest::kWorkedExample;
using kutest::Member;
using kutest::stream_of;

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
    put_to_header(5, 4, 0x11223344u);
    EXPECT_EQ(header[5], 0x44);
    EXPECT_EQ(header[8], 0x11);
    EXPECT_EQ(get_from_header(5, 4), 0x11223344u);
    EXPECT_EQ(get_from_header(6, 2), 0x2233u);
    header[2] = 0x22;
    put_to_header(0, 2, 0xABCDEFu);  // only the low bytes
    EXPECT_EQ(get_from_header(0, 2), 0xCDEFu);
    EXPECT_EQ(header[2], 0x22);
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
        EXPECT_EXIT(
            {
                arcfile = stream_of(bad);
                read_header();
                exit(0);
            },
            ::testing::ExitedWithCode(1), "Header sum error")
            << "byte " << k;
    }
}

// Headers that pass their checksum but whose fields would lead outside the
// 255 header bytes, and archives cut short: all are damaged archives.
TEST_F(MemberRecords, DamagedHeadersEndTheRun) {
    auto with_sum = [](Bytes h) {
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        return std::string(1, static_cast<char>(h.size())) + std::string(1, static_cast<char>(sum & 0xFF)) + h;
    };
    Bytes h24 = kWorkedExample.substr(2, 24);  // H = 24: no room for the fixed fields
    Bytes long_name = kWorkedExample.substr(2, 26);
    long_name[19] = 2;  // N = 2 > H - 25 = 1
    Bytes max_name(255, 'x');
    max_name[19] = static_cast<char>(255);  // N = 255 in a 255-byte header
    Bytes one(1, 'x');  // H = 1
    const Bytes cases[] = {
        with_sum(h24) + "abc\0",
        with_sum(long_name) + "abc\0",
        with_sum(max_name),
        with_sum(one),
        Bytes(),                      // a file of zero bytes
        kWorkedExample.substr(0, 1),  // size byte only
        kWorkedExample.substr(0, 2),  // no header bytes
        kWorkedExample.substr(0, 20), // cut inside the header
    };
    for (const Bytes& bytes : cases) {
        EXPECT_EXIT(
            {
                arcfile = stream_of(bytes);
                read_header();
                exit(0);
            },
            ::testing::ExitedWithCode(1), "Header sum error");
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
    EXPECT_EXIT(copy_all(cut), ::testing::ExitedWithCode(1), "Can't read");
}

}  // namespace
