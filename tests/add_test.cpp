// add_test.cpp: commands a, r and d end to end on small files that do not pay
// to compress (so they are stored), and members streamed out in process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "inprocess.h"
#include "ku.h"
#include "members.h"
#include "pipeline.h"
#include "testutil.h"

using namespace ku;

using kutest::Bytes;
using kutest::kWorkedExample;
using kutest::run_ku;
using kutest::stored;

namespace {

class Adding : public ::testing::Test {
protected:
    kutest::ScratchDir dir;
    kutest::RunResult ku(std::vector<std::string> args) { return run_ku(args, dir.path()); }
    Bytes arc() { return kutest::read_file(dir / "ARC.KUH"); }
    void put(const std::string& name, const Bytes& data) { kutest::write_file(dir / name, data); }
};

TEST_F(Adding, WorkedExampleFromANewArchive) {
    put("A", "abc");
    auto r = ku({"a", "ARC", "A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Adding A . 100.0%\r\n  1 files\n");
    EXPECT_EQ(arc(), kWorkedExample);
    EXPECT_EQ(kutest::list_dir(dir.path()), (std::vector<std::string>{"A", "ARC.KUH"}));
}

TEST_F(Adding, NamesAreUpperCasedAndFilesFoundByTheirTypedSpelling) {
    put("a", "abc");
    put("note.txt", "xy");
    auto r = ku({"a", "ARC", "a", "Note.Txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Adding A . 100.0%\r\nAdding NOTE.TXT . 100.0%\r\n  2 files\n");
    EXPECT_EQ(arc(), kutest::archive(stored("A", "abc") + stored("NOTE.TXT", "xy")));
}

TEST_F(Adding, EmptyFileAndFourteenCharacterName) {
    put("ABCDEFGHIJ.TXT", "");
    auto r = ku({"a", "ARC", "ABCDEFGHIJ.TXT"});
    EXPECT_EQ(r.err, "Adding ABCDEFGHIJ.TXT . 0.0%\r\n  1 files\n");
    const Bytes bytes = arc();
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 39);  // headersize
    EXPECT_EQ(bytes, kutest::archive(stored("ABCDEFGHIJ.TXT", "")));
}

// The new members come first, in command-line order; old members of the same
// names are dropped, the others follow in their old order.
TEST_F(Adding, MemberOrderOfTheRewrittenArchive) {
    kutest::write_file(dir / "ARC.KUH",
                       kutest::archive(stored("X", "old x") + stored("C", "old c") + stored("B", "old b")));
    put("C", "new c");
    put("NEW", "new");
    auto r = ku({"a", "ARC", "C", "NEW", "C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Adding C . 100.0%\r\nAdding NEW . 100.0%\r\n  2 files\n");
    EXPECT_EQ(arc(), kutest::archive(stored("C", "new c") + stored("NEW", "new") + stored("X", "old x") +
                                     stored("B", "old b")));
}

// Names the adding pass leaves out or cannot add never drop an old member.
TEST_F(Adding, NamesNotAddedKeepTheirOldMembers) {
    const Bytes old = stored("X.KUH", "inner") + stored("X", "old x") + stored("", "nameless");
    kutest::write_file(dir / "ARC.KUH", kutest::archive(old));
    put("NEW", "new");
    put("X.KUH", "file");
    put("Y", "y");
    auto r = ku({"a", "ARC", "NEW", "X.KUH"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Adding NEW . 100.0%\r\nX.KUH contains .KUH and is not added\r\n  1 files\n");
    EXPECT_EQ(arc(), kutest::archive(stored("NEW", "new") + old));

    kutest::write_file(dir / "ARC.KUH", kutest::archive(old));
    r = ku({"a", "ARC", "X", "Y", "X"});  // X cannot be read
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open X\r\nAdding Y . 100.0%\r\nCan't open X\r\n  1 files\n");
    EXPECT_EQ(arc(), kutest::archive(stored("Y", "y") + old));
}

TEST_F(Adding, NothingAddedMakesNoArchive) {
    auto r = ku({"a", "ARC", "MISSING", "ARC.KUH"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open MISSING\r\n  0 files\n");
    EXPECT_TRUE(kutest::list_dir(dir.path()).empty());

    kutest::write_file(dir / "ARC.KUH", kutest::archive(stored("A", "abc")));
    const std::string too_long(231, 'N');
    put(too_long, "n");
    mkdir((dir / "DIR").c_str(), 0755);
    r = ku({"a", "ARC", too_long, "DIR"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open " + too_long + "\r\nCan't open DIR\r\n  0 files\n");
    EXPECT_EQ(arc(), kutest::archive(stored("A", "abc")));
    EXPECT_EQ(kutest::list_dir(dir.path()), (std::vector<std::string>{"ARC.KUH", "DIR", too_long}));

    const std::string longest(230, 'N');
    put(longest, "n");
    r = ku({"a", "ARC", longest});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(static_cast<unsigned char>(arc()[0]), 255);
}

TEST_F(Adding, ExtensionHeadersOfOldMembersAreCopiedUnchanged) {
    kutest::Member ext;
    ext.name = "E";
    ext.payload = Bytes("xyz\0\0", 5) + "abc";
    ext.origsize = 3;
    ext.crc = kutest::crc16("abc");
    ext.first_ext = 5;
    kutest::Member extra;
    extra.name = "F";
    extra.extra = "123";
    extra.payload = "f";
    extra.origsize = 1;
    extra.crc = kutest::crc16("f");
    const Bytes old = kutest::member_bytes(ext) + kutest::member_bytes(extra) + stored("G", "g");
    kutest::write_file(dir / "ARC.KUH", kutest::archive(old));
    put("N", "n");
    EXPECT_EQ(ku({"a", "ARC", "N"}).status, 0);
    EXPECT_EQ(arc(), kutest::archive(stored("N", "n") + old));
    EXPECT_EQ(ku({"d", "ARC", "N", "G"}).status, 0);
    EXPECT_EQ(arc(), kutest::archive(kutest::member_bytes(ext) + kutest::member_bytes(extra)));

    // Replacing drops them: the new header has none.
    put("E", "new e");
    auto r = ku({"r", "ARC", "E"});
    EXPECT_EQ(r.err, "Replacing E . 100.0%\r\n  1 files\n");
    EXPECT_EQ(arc(), kutest::archive(stored("E", "new e") + kutest::member_bytes(extra)));
}

TEST_F(Adding, ReplaceKeepsMembersWhoseFilesCannotBeRead) {
    const Bytes old = stored("A", "old a") + stored("B", "old b") + stored("../UP", "up") + stored("C", "old c");
    kutest::write_file(dir / "ARC.KUH", kutest::archive(old));
    mkdir((dir / "SUB").c_str(), 0755);
    kutest::write_file(dir / "SUB/ARC.KUH", kutest::archive(old));
    put("SUB/A", "new a");
    put("SUB/C", "new c");
    put("UP", "a file outside");
    auto r = run_ku({"r", "ARC"}, dir / "SUB");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Replacing A . 100.0%\r\nCan't open B\r\nCan't open ../UP\r\nReplacing C . 100.0%\r\n  2 files\n");
    EXPECT_EQ(kutest::read_file(dir / "SUB/ARC.KUH"), kutest::archive(stored("A", "new a") + stored("B", "old b") +
                                                                      stored("../UP", "up") + stored("C", "new c")));

    r = run_ku({"r", "ARC", "c"}, dir / "SUB");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Replacing C . 100.0%\r\n  1 files\n");
}

// A file whose size is not what it was when it was opened (here one of the
// kernel's files, which claim 0 bytes and then give some) is not added: it is
// reported, the old member of its name stays, and the run fails.
TEST_F(Adding, FileThatChangesSizeWhileReadIsNotAdded) {
    if (symlink("/proc/self/stat", (dir / "STAT").c_str()) != 0 || !kutest::file_exists("/proc/self/stat"))
        GTEST_SKIP() << "no /proc";
    const Bytes old = kutest::archive(stored("STAT", "old") + stored("B", "b"));
    kutest::write_file(dir / "ARC.KUH", old);
    put("N", "n");
    // Command r follows no link: the file is not read.
    auto r = ku({"r", "ARC"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open STAT\r\nCan't open B\r\n  0 files\n");
    EXPECT_EQ(arc(), old);
    r = ku({"a", "ARC", "STAT", "N"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Adding STAT .\r\nSTAT changed while it was read\r\nAdding N . 100.0%\r\n  1 files\n");
    EXPECT_EQ(arc(), kutest::archive(stored("N", "n") + stored("STAT", "old") + stored("B", "b")));
}

// d and r that change nothing leave the very same archive file.
TEST_F(Adding, NothingMatchedLeavesTheArchiveAlone) {
    const Bytes old = kutest::archive(stored("A", "abc"));
    kutest::write_file(dir / "ARC.KUH", old);
    struct stat before, after;
    ASSERT_EQ(stat((dir / "ARC.KUH").c_str(), &before), 0);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"d", "ARC", "NONE"}, {"r", "ARC", "NONE"}, {"r", "ARC"}}) {
        auto r = ku(args);
        EXPECT_EQ(r.err.substr(r.err.size() - 10), "  0 files\n");
        ASSERT_EQ(stat((dir / "ARC.KUH").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(arc(), old);
        EXPECT_EQ(kutest::list_dir(dir.path()), (std::vector<std::string>{"ARC.KUH"}));
    }
}

TEST_F(Adding, DeleteWithPatternsAndTheEmptyArchive) {
    kutest::write_file(dir / "ARC.KUH", kutest::archive(stored("A.C", "1") + stored("B.H", "2") + stored("C.C", "3")));
    auto r = ku({"d", "ARC", "*.C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "  2 files\n");
    EXPECT_EQ(arc(), kutest::archive(stored("B.H", "2")));
    r = ku({"d", "ARC", "b.h"});
    EXPECT_EQ(r.err, "  1 files\n");
    EXPECT_EQ(arc(), Bytes(1, '\0'));
}

// In process, one member through the adding pipeline with no workers, as a
// run one at a time adds it: 1 when it is written.
int add_alone(const std::string& path) {
    AddingPipeline pipeline(0, nullptr);
    pipeline.give(path.c_str(), path.c_str(), false);
    return pipeline.add_next([&path](const AddJob&) { set_member_name(path.c_str()); });
}

// Bytes that never pay to compress, and bytes that pay but whose compressed
// form is too large to be held whole: both go out as they come.
Bytes noise(size_t n) {
    Bytes s(n, '\0');
    uint32_t x = 12345;
    for (auto& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    return s;
}
Bytes sixteen_letters(size_t n) {
    Bytes s = noise(n);
    for (auto& c : s) c = static_cast<char>('a' + (static_cast<unsigned char>(c) & 15));
    return s;
}
constexpr size_t kStreamed = 600 << 10;

// In process: when a member streamed out is stored, it ends where its data
// ends, even when the temporary archive already holds bytes beyond (the
// compressed bytes written before the stored copy reach further when the file
// shrank between the two passes).
TEST(AddInProcess, StoredMemberLeavesNoStaleTail) {
    kutest::ScratchDir dir;
    const Bytes data = noise(kStreamed);
    kutest::write_file(dir / "F", data);
    make_crctable();
    outfile = tmpfile();
    const Bytes stale(kStreamed + 5000, 'S');
    fwrite(stale.data(), 1, stale.size(), outfile);
    rewind(outfile);
    const std::string path = dir / "F";
    testing::internal::CaptureStderr();
    ASSERT_EQ(add_alone(path), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ftello(outfile),
              static_cast<off_t>(kutest::kHeaderLead + kutest::kHeaderBase + path.size() + data.size()));
    putc(0, outfile);
    fflush(outfile);
    rewind(outfile);
    Bytes out;
    int c;
    while ((c = getc(outfile)) != EOF) out += static_cast<char>(c);
    EXPECT_TRUE(out == kutest::archive(stored(path, data)));
    fclose(outfile);
    outfile = nullptr;
}

// In process: an archive being written where no seek can go (here a pipe)
// ends the run with "Can't write" at the seek before the stored copy (a file
// that does not pay) or before the final header (one that does), rather than
// writing them where the stream happens to stand.
TEST(AddInProcess, SeekThatFailsBeforeAHeaderOrAStoredCopyCannotWrite) {
    kutest::ScratchDir dir;
    make_crctable();
    const struct {
        const char* name;
        Bytes data;
    } cases[] = {{"STORED", noise(kStreamed)}, {"PACKED", sixteen_letters(kStreamed)}};
    for (const auto& c : cases) {
        const std::string path = dir / c.name;
        kutest::write_file(path, c.data);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        // What goes into the pipe is read away, so that no write waits.
        std::thread reader([fd = ends[0]] {
            char sink[8192];
            while (read(fd, sink, sizeof sink) > 0) {
            }
        });
        outfile = fdopen(ends[1], "wb");
        testing::internal::CaptureStderr();
        EXPECT_EQ(kutest::fatal_message([&] { add_alone(path); }), "Can't write") << c.name;
        testing::internal::GetCapturedStderr();
        fclose(outfile);
        outfile = nullptr;
        reader.join();
        close(ends[0]);
    }
}

}  // namespace
