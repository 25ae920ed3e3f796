// io_test.cpp: the CRC-16 and its CRC-keeping reads and writes, the fatal-error
// exit, and the bit reader and bit writer with their byte accounting.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "compressor.h"
#include "decoder.h"
#include "inprocess.h"
#include "ku.h"
#include "members.h"
#include "testutil.h"

using namespace ku;

namespace {

using kutest::stream_of;

// The pointer is valid only as long as s; a temporary as in bytes("abc") lasts to the end of the
// full call it is passed to, which is enough for these uses.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Works through the shared crc and leaves the result there too, so a test that has set crc must
// not expect it to survive this call.
uint16_t crc_from_zero(const std::string& s) {
    crc = 0;
    update_crc(bytes(s), static_cast<uint32_t>(s.size()));
    return crc;
}

class Io : public testing::Test {
protected:
    void SetUp() override {
        // The table comes first because the CRC checks depend on it. The variables below belong to
        // the library, not the fixture, and would otherwise carry values over from the test
        // before.
        make_crctable();
        crc = 0;
        origsize = 0;
        compsize = 0;
        unpackable = 0;
    }
    void TearDown() override {
        // Closes whatever the test left in the two shared streams. A test that closes one itself
        // must store a new stream or null there before it ends, or the stream would be closed
        // twice.
        if (arcfile) fclose(arcfile);
        if (outfile) fclose(outfile);
        arcfile = outfile = nullptr;
    }
    // Everything written to outfile so far.
    std::string written() {
        fflush(outfile);
        // The file position is taken as the length, so outfile must stand at its end, where the
        // last write left it.
        long end = ftell(outfile);
        std::string s(static_cast<size_t>(end), '\0');
        rewind(outfile);
        EXPECT_EQ(fread(s.data(), 1, s.size(), outfile), s.size());
        return s;
    }
    // Starts reading a member held in file (size bytes of it are the member).
    void start_reading(const std::string& file, uint32_t size) {
        // Keeping the stream in arcfile lets tests ask ftell how many bytes the reader took. The
        // old stream is not closed here, so a test that starts a second member closes the first
        // one before.
        arcfile = stream_of(file);
        in.init_getbits(arcfile, size);
    }
    uint16_t take(int n) { return in.getbits(n); }
    // The bit reader under test: a decoder's.
    std::unique_ptr<Decoder> reader = std::make_unique<Decoder>();
    // Must stay declared after reader: members are initialised in order of declaration, and this
    // binds to what reader points to.
    Decoder& in = *reader;
};

TEST_F(Io, CrcValuesAndTableEntries) {
    EXPECT_EQ(crc_from_zero(""), 0x0000);
    EXPECT_EQ(crc_from_zero("abc"), 0x9738);
    EXPECT_EQ(crc_from_zero("123456789"), 0xBB3D);
    // With crc 0, one byte b leaves table entry b.
    const struct {
        uint8_t index;
        uint16_t entry;
    } entries[] = {{0, 0x0000}, {1, 0xC0C1}, {128, 0xA001}, {255, 0x4040}};
    // The count-and-character constructor makes index 0 a string of one zero byte, not an empty
    // one. For index 128 the single set bit reaches the bottom after seven right shifts, and the
    // eighth drops it and leaves the polynomial 0xA001.
    for (const auto& e : entries) EXPECT_EQ(crc_from_zero(std::string(1, static_cast<char>(e.index))), e.entry);
}

TEST_F(Io, CrcOfAnyLengthAndStartMatchesTheBitwiseDefinition) {
    std::mt19937 rng(11);
    std::vector<int> lengths;
    for (int length = 0; length < 70; length++) lengths.push_back(length);
    // Long blocks take another way through: their edges and odd sizes.
    for (int length : {255, 256, 257, 271, 319, 320, 321, 335, 1000, 4097, 8191, 8192, 8448}) lengths.push_back(length);
    for (int length : lengths) {
        std::string data(static_cast<size_t>(length), '\0');
        for (char& ch : data) ch = static_cast<char>(rng());
        // A random starting value shows that update_crc continues from the current crc and does
        // not begin again at 0.
        uint16_t start = static_cast<uint16_t>(rng());
        crc = start;
        update_crc(bytes(data), static_cast<uint32_t>(data.size()));
        EXPECT_EQ(crc, kutest::crc16(data, start)) << "length " << length;
    }
}

TEST_F(Io, FreadCrcCountsOnlyWhatItReads) {
    std::string data(100, '\0');
    for (size_t k = 0; k < data.size(); k++) data[k] = static_cast<char>(k * 37 + 1);
    FILE* f = stream_of(data);
    uint8_t buf[8192];
    crc = 0x1234;
    // Starting from 5 shows that the count is added to: the 100 bytes read below make it 105, not
    // 100.
    origsize = 5;
    EXPECT_EQ(fread_crc(buf, 0, f), 0);
    EXPECT_EQ(crc, 0x1234);
    EXPECT_EQ(origsize, 5u);

    crc = 0;
    EXPECT_EQ(fread_crc(buf, 8192, f), 100);
    EXPECT_EQ(origsize, 105u);
    EXPECT_EQ(crc, kutest::crc16(data));
    EXPECT_EQ(0, memcmp(buf, data.data(), 100));

    uint16_t before = crc;
    EXPECT_EQ(fread_crc(buf, 8192, f), 0);  // at end of file
    EXPECT_EQ(crc, before);
    EXPECT_EQ(origsize, 105u);
    fclose(f);
}

TEST_F(Io, FreadCrcInPiecesMatchesOnePiece) {
    std::string data(20000, '\0');
    std::mt19937 rng(3);
    for (char& ch : data) ch = static_cast<char>(rng());
    // As large as the biggest request in the plans below.
    static uint8_t buf[8448];
    const std::vector<int16_t> plans[] = {{8448}, {1, 7, 8192, 3}, {4096, 0, 8191, 2}};
    for (const auto& plan : plans) {
        FILE* f = stream_of(data);
        crc = 0;
        origsize = 0;
        for (size_t k = 0;; k++) {
            int16_t n = plan[k % plan.size()];
            // A result of 0 means end of file only if something was asked for. The third plan asks
            // for 0 bytes in each round, and stopping there would end the loop after 4096 of the
            // 20000 bytes.
            if (fread_crc(buf, n, f) == 0 && n != 0) break;
        }
        EXPECT_EQ(origsize, data.size());
        EXPECT_EQ(crc, kutest::crc16(data));
        fclose(f);
    }
}

// A member compressed on a worker counts in its compressor alone: the reads and
// writes of its input and stored copy leave the shared sizes and CRC as they are.
TEST_F(Io, CompressorReadsAndWritesCountInItsOwnSizesAndCrc) {
    const std::string data = "compressed on a worker";
    Compressor cs;
    cs.start(stream_of(data), tmpfile());
    // Values that the compressor's own counting would not produce, so any change to the shared
    // ones shows at the end.
    crc = 0x1234;
    origsize = 77;
    uint8_t buf[64];
    EXPECT_EQ(cs.fread_crc(buf, 64), static_cast<int16_t>(data.size()));
    EXPECT_EQ(cs.bits.origsize, data.size());
    EXPECT_EQ(cs.crc, kutest::crc16(data));
    // Cleared so that the write has to build the same CRC by itself from the bytes the read left
    // in buf.
    cs.crc = 0;
    cs.fwrite_crc(buf, static_cast<int16_t>(data.size()));
    EXPECT_EQ(cs.crc, kutest::crc16(data));
    EXPECT_EQ(crc, 0x1234);
    EXPECT_EQ(origsize, 77u);
    // Neither stream is in arcfile or outfile, so TearDown would not close them.
    fclose(cs.infile);
    fclose(cs.bits.outfile);
}

TEST_F(Io, FwriteCrcOfNothingChangesNothing) {
    outfile = tmpfile();
    crc = 0x4321;
    fwrite_crc(bytes("x"), 0, outfile);
    EXPECT_EQ(crc, 0x4321);
    EXPECT_EQ(written(), "");
    fwrite_crc(bytes("abc"), 3, outfile);
    EXPECT_EQ(written(), "abc");
}

TEST_F(Io, ShortWriteEndsWithUnableToWrite) {
    FILE* f = fopen("/dev/full", "wb");
    // Every write to /dev/full fails for lack of space. Without buffering the failure reaches
    // fwrite_crc itself; with it, three bytes would sit in the buffer and fail only at a later
    // flush.
    setvbuf(f, nullptr, _IONBF, 0);
    EXPECT_EQ(kutest::fatal_message([f] { fwrite_crc(bytes("abc"), 3, f); }), "Unable to write");
    fclose(f);
}

// The message between two line breaks, written when the run's top catches it;
// where nothing can catch it (a path that may not throw) the program ends the
// same way, with status 1.
TEST_F(Io, ErrorFormatsBetweenLineBreaks) {
    const std::string message = kutest::fatal_message([] { error("Can't open archive '%s'", "BOOKS.KUH"); });
    EXPECT_EQ(message, "Can't open archive 'BOOKS.KUH'");
    // The statement runs in a child process, so its exit does not end the tests. An exception
    // cannot leave a noexcept function and leads to std::terminate instead. The pattern leaves no
    // room for other output around the message.
    EXPECT_EXIT([]() noexcept { error("Can't open archive '%s'", "BOOKS.KUH"); }(), testing::ExitedWithCode(1),
                "^\nCan't open archive 'BOOKS.KUH'\n$");
}

// Throws what a failed allocation throws, so no memory has to be used up.
[[noreturn]] void run_out() { throw std::bad_alloc(); }

// Memory the library's allocations cannot have ends the run with the program's
// own message, also where nothing can catch it (not an abort).
TEST_F(Io, OutOfMemoryEndsWithTheProgramsMessage) {
    kutest::ScratchDir dir;
    kutest::write_file(dir / "EMPTY.KUH", std::string(1, '\0'));  // the end marker alone
    {
        kutest::WorkingFolder here(dir.path());
        // Needed for its side effect: the terminate handler it installs stays in place in this
        // process, and both checks below rely on it.
        ASSERT_EQ(kutest::run_ku_main({"ku", "l", "EMPTY"}), 0);
    }
    EXPECT_EQ(std::get_terminate(), &end_uncaught) << "ku_main sets the handler";
    EXPECT_EXIT([]() noexcept { run_out(); }(), testing::ExitedWithCode(1), "^\nOut of memory.\n$");
}

TEST_F(Io, InitGetbitsOnEmptyAndOneByteMembers) {
    start_reading("\x12\x34", 0);
    EXPECT_EQ(in.bitbuf, 0);
    EXPECT_EQ(ftell(arcfile), 0);
    fclose(arcfile);

    start_reading("\xC3\x34", 1);
    // The only byte fills the upper half of the window. The lower half is zero, not 0x34, because
    // that byte lies outside the member.
    EXPECT_EQ(in.bitbuf, 0xC300);
    EXPECT_EQ(take(16), 0xC300);
    EXPECT_EQ(take(16), 0);
    EXPECT_EQ(ftell(arcfile), 1);
}

TEST_F(Io, ThreeByteMemberWindowsAndCounts) {
    start_reading("\x12\x34\x56\x78", 3);
    EXPECT_EQ(in.bitbuf, 0x1234);
    EXPECT_EQ(in.compsize, 1u);
    // compsize counts the member's bytes not yet fetched: two of three went into the first window.
    // Moving on 4 bits drops the 1 and fetches 0x56, whose upper half completes 0x2345, and
    // compsize falls to 0. Taking 12 bits then leaves 5 and 6 followed by zeros.
    in.fillbuf(4);
    EXPECT_EQ(in.bitbuf, 0x2345);
    EXPECT_EQ(in.compsize, 0u);
    EXPECT_EQ(take(12), 0x234);
    EXPECT_EQ(in.bitbuf, 0x5600);
    in.fillbuf(0);
    EXPECT_EQ(in.bitbuf, 0x5600);
    in.fillbuf(16);
    EXPECT_EQ(in.bitbuf, 0);
    EXPECT_EQ(ftell(arcfile), 3);  // the fourth byte belongs to the next member
}

TEST_F(Io, AnyWidthsUpToTwentyLeaveTheNextSixteenBits) {
    std::mt19937 rng(11);
    std::string data(400, '\0');
    for (char& ch : data) ch = static_cast<char>(rng());
    // The expected stream, highest bit of each byte first, with zeros after the last byte.
    auto bit_at = [&](size_t k) -> unsigned {
        return k / 8 < data.size() ? (static_cast<uint8_t>(data[k / 8]) >> (7 - k % 8)) & 1 : 0;
    };
    start_reading(data, static_cast<uint32_t>(data.size()));
    size_t pos = 0;
    // The data is 3200 bits long; going 40 bits further also checks windows that lie partly or
    // wholly past the end.
    while (pos < data.size() * 8 + 40) {
        int n = static_cast<int>(rng() % 21);
        in.fillbuf(n);
        pos += static_cast<size_t>(n);
        uint16_t want = 0;
        for (size_t k = 0; k < 16; k++) want = static_cast<uint16_t>(2u * want | bit_at(pos + k));
        ASSERT_EQ(in.bitbuf, want) << "after " << pos << " bits";
    }
    EXPECT_EQ(in.compsize, 0u);
    EXPECT_EQ(ftell(arcfile), static_cast<long>(data.size()));
}

TEST_F(Io, EndOfFileInsideTheMemberReadsOnes) {
    // The member claims four bytes but the file has two. The missing two are read as 0xFF and
    // still count against compsize, so the reader comes to an end on a truncated file too.
    start_reading("\x12\x34", 4);
    in.fillbuf(16);
    EXPECT_EQ(in.bitbuf, 0xFFFF);
    EXPECT_EQ(in.compsize, 0u);
    in.fillbuf(16);
    EXPECT_EQ(in.bitbuf, 0x0000);  // past compsize: zeros
}

// A stream whose every read fails, as a device error would.
ssize_t failing_read(void*, char*, size_t) {
    errno = EIO;
    // A result of -1 sets the stream's error flag; 0 would mean end of file, which the reader
    // accepts.
    return -1;
}

TEST_F(Io, ReadErrorEndsWithCantRead) {
    cookie_io_functions_t io{};
    io.read = failing_read;
    arcfile = fopencookie(nullptr, "rb", io);
    EXPECT_EQ(kutest::fatal_message([this] { in.init_getbits(arcfile, 10); }), "Can't read");
    fclose(arcfile);
    // Already closed, so TearDown must not find it.
    arcfile = nullptr;
}

TEST_F(Io, PutbitsEmitsWholeBytesOnly) {
    BitWriter w;
    // The same stream goes to the fixture's outfile, so that written() can read it and TearDown
    // closes it.
    w.outfile = outfile = tmpfile();
    w.origsize = 1000;
    w.init_putbits();
    w.putbits(16, 0x1234);
    EXPECT_EQ(written(), "\x12\x34");
    w.putbits(3, 5);
    w.putbits(0, 0);
    EXPECT_EQ(written(), "\x12\x34");
    // The pending bits 101 and seven zeros make ten bits: 1010 0000 goes out as 0xA0 and two bits
    // stay pending.
    w.putbits(7, 0);
    EXPECT_EQ(written(), std::string("\x12\x34\xA0", 3));
    EXPECT_EQ(w.compsize, 3u);
    EXPECT_EQ(w.unpackable, 0);

    // Drops those two bits; had they stayed, the next seven would complete a byte.
    w.init_putbits();
    w.putbits(7, 0);  // nothing pending: nothing emitted
    EXPECT_EQ(w.compsize, 3u);
    EXPECT_EQ(written(), std::string("\x12\x34\xA0", 3));
}

TEST_F(Io, PutbitsReadsBackThroughTheBitReader) {
    std::mt19937 rng(5);
    std::vector<std::pair<int, uint16_t>> fields;
    for (int k = 0; k < 3000; k++) {
        int n = static_cast<int>(rng() % 17);
        // Each value is masked to its width, since only n bits can come back. The unsigned shift
        // also holds for n = 16, giving the mask 0xFFFF.
        fields.push_back({n, static_cast<uint16_t>(n == 0 ? 0 : rng() & ((1U << n) - 1))});
    }
    BitWriter w;
    w.outfile = outfile = tmpfile();
    w.origsize = UINT32_MAX;
    w.init_putbits();
    for (auto [n, x] : fields) w.putbits(n, x);
    // Seven zero bits push out a last partial byte of one to seven bits, and add nothing if none
    // is pending.
    w.putbits(7, 0);
    std::string data = written();
    start_reading(data, static_cast<uint32_t>(data.size()));
    for (auto [n, x] : fields) ASSERT_EQ(take(n), x);
}

TEST_F(Io, CutOffDropsTheByteThatWouldOutgrowTheInput) {
    BitWriter w;
    w.outfile = outfile = tmpfile();
    w.origsize = 3;
    w.init_putbits();
    for (int k = 0; k < 3; k++) w.putbits(8, 0xAB);
    EXPECT_EQ(w.unpackable, 0);
    EXPECT_EQ(w.compsize, 3u);
    // Output as long as the input is still allowed; the byte that would make it longer is neither
    // written nor counted, and sets unpackable.
    w.putbits(8, 0xAB);
    EXPECT_EQ(w.unpackable, 1);
    EXPECT_EQ(w.compsize, 3u);
    EXPECT_EQ(written(), "\xAB\xAB\xAB");

    fclose(outfile);
    // A fresh writer clears unpackable and the count. origsize keeps its default here, which
    // leaves no room even for the first byte.
    w = BitWriter();
    w.outfile = outfile = tmpfile();
    w.init_putbits();
    w.putbits(8, 0x01);
    EXPECT_EQ(w.unpackable, 1);
    EXPECT_EQ(written(), "");
}

}  // namespace
