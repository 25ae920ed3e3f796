// files_test.cpp: DOS names on the file system and the files ku opens and
// creates: files to add, the archive, extracted files.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "extracted.h"
#include "files.h"
#include "inprocess.h"
#include "names.h"
#include "testutil.h"

using namespace ku;

namespace {

using kutest::contents;
using kutest::file_exists;
using kutest::list_dir;
using kutest::put_and_commit;
using kutest::read_file;
using kutest::ScratchDir;
using kutest::write_file;

// Runs the test in a fresh scratch folder as the current directory.
class Files : public testing::Test {
protected:
    // in_dir_ takes its path from dir_, so dir_ must be declared first: members are built in
    // declaration order and destroyed in reverse.
    ScratchDir dir_;
    kutest::WorkingFolder in_dir_{dir_.path()};
    void SetUp() override {
        alarm(60);  // a blocked open ends the test instead of hanging it
    }
    // Cancels the pending alarm, which would otherwise go off up to 60 seconds later in a test
    // that has nothing to do with this one.
    void TearDown() override { alarm(0); }
};

// Only the separators change. A leading ".." passes through, because refusing it is left to
// member_name_safe.
TEST(Names, BackslashesBecomeSlashes) {
    EXPECT_EQ(map_name("A.TXT"), "A.TXT");
    EXPECT_EQ(map_name("SUB\\DIR\\A.TXT"), "SUB/DIR/A.TXT");
    EXPECT_EQ(map_name("..\\BOOKS"), "../BOOKS");
    EXPECT_EQ(map_name("a/b\\c"), "a/b/c");
}

// A ".." is refused only as a whole component, with either separator: "A/../B" fails, while "...",
// "..A" and "A..B" pass. A letter and a colon at the start are refused in either case, but "1:X"
// passes because a digit is no drive letter. A leading separator and the empty name are refused
// too.
TEST(Names, MemberNamesThatMayBeCreated) {
    const struct {
        const char* name;
        bool safe;
    } table[] = {
        {"NOTE.TXT", true},  {"SUB\\NOTE.TXT", true}, {"SUB/NOTE.TXT", true},
        {"...", true},       {"..A", true},           {"A..B", true},
        {"A\\..B\\C", true}, {"1:X", true},           {"/etc/passwd", false},
        {"\\ETC\\X", false}, {"C:X", false},          {"c:\\x", false},
        {"..", false},       {"..\\X", false},        {"A/../B", false},
        {"A\\..", false},    {"A/..\\..", false},     {"", false},
    };
    for (const auto& t : table) EXPECT_EQ(member_name_safe(t.name), t.safe) << t.name;
}

// The first argument is the spelling as typed, or null when there is none; the second is the name
// looked up ignoring case when the typed one does not exist.
TEST_F(Files, TypedSpellingFirstThenComponentsIgnoringCase) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    write_file("sub/note.txt", "lower");
    write_file("sub/Note.txt", "mixed");
    // A longer name that must not count as a match. It sorts before "Note.txt" ('O' is 0x4F, 'o'
    // is 0x6F), so a comparison of the beginning alone would pick it and read "other".
    write_file("sub/NOTE.TXT.bak", "other");
    // Several match: the first by byte value ('N' before 'n').
    EXPECT_EQ(contents(open_to_add(nullptr, "SUB\\NOTE.TXT")), "mixed");
    // The typed spelling does not exist here, so the search ignoring case decides, as it does with
    // null.
    EXPECT_EQ(contents(open_to_add("SUB/NOTE.TXT", "SUB/NOTE.TXT")), "mixed");
    // The typed spelling, when it exists, is opened as typed.
    EXPECT_EQ(contents(open_to_add("sub/note.txt", "SUB/NOTE.TXT")), "lower");
    // An exact spelling is never replaced by another match.
    write_file("sub/NOTE.TXT", "upper");
    EXPECT_EQ(contents(open_to_add(nullptr, "SUB/NOTE.TXT")), "upper");
    EXPECT_EQ(contents(open_to_add(nullptr, "SUB/MISSING.TXT")), "<null>");
    // A folder that is not found gives null just as a missing file does.
    EXPECT_EQ(contents(open_to_add(nullptr, "NOPE/NOTE.TXT")), "<null>");
    // Absolute folders resolve too.
    EXPECT_EQ(contents(open_to_add(nullptr, (dir_.path() + "/SUB/NOTE.TXT").c_str())), "upper");
}

// Opening a pipe normally waits for the other end, and nobody opens it here, so a plain open would
// hang until the fixture's alarm.
TEST_F(Files, OnlyOrdinaryFilesAreOpenedAndNoneBlocks) {
    ASSERT_EQ(mkfifo("PIPE", 0644), 0);
    ASSERT_EQ(mkdir("DIR", 0755), 0);
    // A link to a folder: what counts is the kind of file the link leads to.
    ASSERT_EQ(symlink("DIR", "LINK"), 0);
    EXPECT_EQ(open_to_add(nullptr, "PIPE"), nullptr);
    EXPECT_EQ(open_to_add("PIPE", "PIPE"), nullptr);
    EXPECT_EQ(open_to_add(nullptr, "DIR"), nullptr);
    EXPECT_EQ(open_to_add(nullptr, "LINK"), nullptr);
    EXPECT_EQ(open_to_add(nullptr, "/dev/null"), nullptr);

    // Starts with a value that none of the calls below should leave, so the first check proves
    // that open_archive sets it even when it returns null.
    ArchiveOpen how = ArchiveOpen::opened;
    EXPECT_EQ(open_archive("PIPE", &how), nullptr);
    EXPECT_EQ(how, ArchiveOpen::failed);
    // The lower-case name finds the folder DIR. Something that exists but cannot serve as an
    // archive is failed, not missing.
    EXPECT_EQ(open_archive("dir", &how), nullptr);
    EXPECT_EQ(how, ArchiveOpen::failed);
    EXPECT_EQ(open_archive("GONE.KUH", &how), nullptr);
    EXPECT_EQ(how, ArchiveOpen::missing);
    // A missing folder on the way counts as a missing archive, too.
    EXPECT_EQ(open_archive("GONE/X.KUH", &how), nullptr);
    EXPECT_EQ(how, ArchiveOpen::missing);

    // True marks a name that comes from an archive, false one that a person typed. The two differ
    // for links and paths, but neither may open a pipe or a folder.
    EXPECT_EQ(create_extracted("PIPE", true), nullptr);
    EXPECT_EQ(create_extracted("PIPE", false), nullptr);
    EXPECT_EQ(create_extracted("DIR", true), nullptr);
    EXPECT_EQ(create_extracted("DIR", false), nullptr);
}

TEST_F(Files, UnreadableArchiveFailsRatherThanMissing) {
    // Root can open the file in spite of mode 0, so the expected failure would not happen.
    if (geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
    write_file("LOCKED.KUH", "x");
    ASSERT_EQ(chmod("LOCKED.KUH", 0), 0);
    ArchiveOpen how = ArchiveOpen::opened;
    EXPECT_EQ(open_archive("LOCKED.KUH", &how), nullptr);
    EXPECT_EQ(how, ArchiveOpen::failed);
}

TEST_F(Files, ArchiveFoundIgnoringCase) {
    write_file("books.kuh", "old");
    ArchiveOpen how = ArchiveOpen::failed;
    EXPECT_EQ(contents(open_archive("BOOKS.KUH", &how)), "old");
    EXPECT_EQ(how, ArchiveOpen::opened);
}

TEST_F(Files, FilesOfFourGibibytesAreRefused) {
    // The limit from both sides: 4294967295 bytes, the largest size that fits in 32 bits, must
    // open, and 4294967296 must not.
    for (off_t size : {(static_cast<off_t>(1) << 32) - 1, static_cast<off_t>(1) << 32}) {
        int fd = open("BIG", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Sets the length without writing data, so the file takes up next to no disk space where
        // sparse files are supported.
        if (ftruncate(fd, size) != 0) GTEST_SKIP() << "no sparse files here";
        close(fd);
        FILE* f = open_to_add(nullptr, "BIG");
        EXPECT_EQ(f != nullptr, size < (static_cast<off_t>(1) << 32)) << size;
        if (f) fclose(f);
    }
}

TEST_F(Files, ExtractionReplacesTheOneMatchIgnoringCase) {
    write_file("readme.txt", "old contents");
    ASSERT_TRUE(put_and_commit(create_extracted("README.TXT", true), "new"));
    // The existing spelling stays, and the listing shows that neither a README.TXT nor a leftover
    // temporary file stands beside it.
    EXPECT_EQ(list_dir("."), std::vector<std::string>{"readme.txt"});
    EXPECT_EQ(read_file("readme.txt"), "new");

    // Two match: the name as spelled is created beside them.
    kutest::next_tick();
    write_file("ReadMe.txt", "second");
    ASSERT_TRUE(put_and_commit(create_extracted("README.TXT", true), "third"));
    EXPECT_EQ(read_file("README.TXT"), "third");
    EXPECT_EQ(read_file("readme.txt"), "new");
    EXPECT_EQ(read_file("ReadMe.txt"), "second");

    // Folders of the member name are found ignoring case.
    ASSERT_EQ(mkdir("docs", 0755), 0);
    // Only the folder has a match, so the file goes into docs under its own spelling, A.TXT.
    ASSERT_TRUE(put_and_commit(create_extracted("DOCS\\A.TXT", true), "in docs"));
    EXPECT_EQ(read_file("docs/A.TXT"), "in docs");
}

TEST_F(Files, ExtractionRefusesUnsafeNamesLinksAndTheArchive) {
    ASSERT_EQ(mkdir("inner", 0755), 0);
    write_file("target", "keep");
    ASSERT_EQ(symlink("target", "LINK.TXT"), 0);
    // Creating a file through a dangling link would make the link's target, so the check below
    // looks for "nowhere" as well as for null.
    ASSERT_EQ(symlink("nowhere", "DANGLE.TXT"), 0);
    EXPECT_EQ(create_extracted("LINK.TXT", true), nullptr);
    // The search ignoring case arrives at LINK.TXT, so the link has to be refused after the
    // lookup, not only under its exact spelling.
    EXPECT_EQ(create_extracted("link.txt", true), nullptr);
    EXPECT_EQ(create_extracted("DANGLE.TXT", true), nullptr);
    EXPECT_FALSE(file_exists("nowhere"));
    EXPECT_EQ(read_file("target"), "keep");

    EXPECT_EQ(create_extracted("..\\OUT.TXT", true), nullptr);
    // Since inner exists, the system could resolve this path, and it would end one level above the
    // scratch folder.
    EXPECT_EQ(create_extracted("inner/../../OUT.TXT", true), nullptr);
    EXPECT_EQ(create_extracted((dir_.path() + "/ABS.TXT").c_str(), true), nullptr);
    EXPECT_EQ(create_extracted("C:ABS.TXT", true), nullptr);
    EXPECT_FALSE(file_exists("../OUT.TXT"));
    EXPECT_FALSE(file_exists("ABS.TXT"));

    // The archive being read, under any of its names, keeps its bytes.
    write_file("books.kuh", "archive bytes");
    // A second name for the same file, which comparing names could not reveal.
    ASSERT_EQ(link("books.kuh", "HARD.KUH"), 0);
    ArchiveOpen how;
    // The archive stays open during the four refusals below; they concern the file being read at
    // that moment.
    FILE* arc = open_archive("BOOKS.KUH", &how);
    ASSERT_NE(arc, nullptr);
    EXPECT_EQ(create_extracted("BOOKS.KUH", true), nullptr);
    EXPECT_EQ(create_extracted("books.kuh", false), nullptr);
    EXPECT_EQ(create_extracted("HARD.KUH", true), nullptr);
    EXPECT_EQ(create_extracted("./books.kuh", false), nullptr);
    fclose(arc);
    EXPECT_EQ(read_file("books.kuh"), "archive bytes");

    // A name the person types may go where they say, through a link too.
    ASSERT_TRUE(put_and_commit(create_extracted("LINK.TXT", false), "typed"));
    EXPECT_EQ(read_file("target"), "typed");
    ASSERT_TRUE(put_and_commit(create_extracted("../typed.out", false), "outside"));
    EXPECT_EQ(read_file(dir_.path() + "/../typed.out"), "outside");
    // This file lies outside the scratch folder, so the test removes it itself.
    unlink((dir_.path() + "/../typed.out").c_str());
}

// The old file has 22 bytes and the new one 2. Without the cut, 20 old bytes would still follow
// "ab".
TEST_F(Files, ExtractedFileIsCutToItsNewContents) {
    write_file("A.TXT", "a much longer old file");
    ASSERT_TRUE(put_and_commit(create_extracted("A.TXT", true), "ab"));
    EXPECT_EQ(read_file("A.TXT"), "ab");
}

}  // namespace
