// extracted_test.cpp: the files extraction creates and command r reads, in the
// process: no link followed on the way, temporary files, the folder index.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "exits.h"
#include "extracted.h"
#include "files.h"
#include "folders.h"
#include "folders_seam.h"
#include "inprocess.h"
#include "newfile_seam.h"
#include "testutil.h"

using namespace ku;

namespace {

using kutest::contents;
using kutest::file_exists;
using kutest::list_dir;
using kutest::mode_of;
using kutest::put_and_commit;
using kutest::read_file;
using kutest::write_file;
using Names = std::vector<std::string>;

// Works in base/work; base/out is outside, reached by links from work.
class Extracted : public testing::Test {
protected:
    kutest::ScratchDir base_;
    std::unique_ptr<kutest::WorkingFolder> in_work_;
    void SetUp() override {
        ASSERT_EQ(mkdir((base_ / "work").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((base_ / "out").c_str(), 0755), 0);
        write_file(base_ / "out/SECRET", "outside");
        in_work_ = std::make_unique<kutest::WorkingFolder>(base_ / "work");
        seam::unnamed_files = true;
        // A folder is read for one lookup without an index, and indexed at
        // the next: these few lookups take the way of a run of many.
        seam::unindexed_reading = 1;
    }
    void TearDown() override {
        seam::unnamed_files = true;
        seam::replace_named = nullptr;
        seam::unindexed_reading = default_reading_;
        in_work_.reset();
    }
    const size_t default_reading_ = seam::unindexed_reading;
    void expect_outside_untouched() {
        EXPECT_EQ(list_dir(base_ / "out"), Names{"SECRET"});
        EXPECT_EQ(read_file(base_ / "out/SECRET"), "outside");
    }
};

TEST_F(Extracted, MemberPathsNeverGoThroughALink) {
    ASSERT_EQ(symlink("../out", "sub"), 0);
    ASSERT_EQ(symlink((base_ / "out").c_str(), "SUB2"), 0);
    ASSERT_EQ(mkdir("real", 0755), 0);
    ASSERT_EQ(symlink("../../out", "real/deeper"), 0);
    ASSERT_EQ(symlink("../out/SECRET", "secret"), 0);
    write_file("plain", "a file");
    write_file("real/note", "inside");
    // Through a link found ignoring case, spelled exactly, deeper down, to a
    // file; through a file; a folder that is not there.
    const char* refused[] = {
        "SUB/PWNED", "sub2\\PWN2", "sub/SECRET", "REAL/DEEPER/PWN3", "real\\deeper\\SECRET", "SECRET",
        "secret",    "PLAIN/X",    "NOPE/X",     "./sub/X",          "real//deeper/SECRET"};
    for (const char* name : refused) {
        EXPECT_EQ(create_extracted(name, true), nullptr) << name;
        EXPECT_EQ(open_member_file(name), nullptr) << name;
    }
    expect_outside_untouched();
    EXPECT_EQ(list_dir("."), (Names{"SUB2", "plain", "real", "secret", "sub"}));

    // Real folders are found ignoring case, by both.
    EXPECT_EQ(contents(open_member_file("REAL\\NOTE")), "inside");
    EXPECT_EQ(contents(open_member_file("./real//note")), "inside");
    ASSERT_TRUE(put_and_commit(create_extracted("REAL\\NOTE", true), "new"));
    EXPECT_EQ(read_file("real/note"), "new");
    EXPECT_EQ(list_dir("real"), (Names{"deeper", "note"}));

    // A name the person types goes where they say, through links too.
    ASSERT_TRUE(put_and_commit(create_extracted("sub/TYPED", false), "typed"));
    EXPECT_EQ(read_file(base_ / "out/TYPED"), "typed");
    ASSERT_TRUE(put_and_commit(create_extracted("secret", false), "into the link's file"));
    EXPECT_EQ(read_file(base_ / "out/SECRET"), "into the link's file");
    struct stat st;
    ASSERT_EQ(lstat("secret", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(Extracted, CommandRReadsNeitherTheArchiveNorUnsafeNames) {
    write_file("books.kuh", "archive bytes");
    ASSERT_EQ(link("books.kuh", "HARD.KUH"), 0);
    ArchiveOpen how;
    FILE* arc = open_archive("BOOKS.KUH", &how);
    ASSERT_NE(arc, nullptr);
    for (const char* name :
         {"BOOKS.KUH", "books.kuh", "HARD.KUH", "./BOOKS.KUH", "../out/SECRET", "..\\OUT\\SECRET", "C:SECRET"})
        EXPECT_EQ(open_member_file(name), nullptr) << name;
    EXPECT_EQ(open_member_file((base_ / "out/SECRET").c_str()), nullptr);
    fclose(arc);
    expect_outside_untouched();
}

// Lookups ignoring case answer from an index of each folder kept by the
// system's notes, or read each time where none can be had; changes that others
// make between them are seen all the same.
class ExtractedEitherWay : public Extracted, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        Extracted::SetUp();
        seam::folder_notes = GetParam();
    }
    void TearDown() override {
        seam::folder_notes = true;
        Extracted::TearDown();
    }
};
INSTANTIATE_TEST_SUITE_P(Notes, ExtractedEitherWay, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Noted" : "ReadEachTime"; });

TEST_P(ExtractedEitherWay, LookupsSeeChangesMadeByOthers) {
    write_file("readme.txt", "1");
    write_file("ReadMe.txt", "2");
    put_and_commit(create_extracted("README.TXT", true), "3");  // two match: made as spelled
    EXPECT_EQ(read_file("README.TXT"), "3");
    ASSERT_EQ(unlink("README.TXT"), 0);
    ASSERT_EQ(unlink("ReadMe.txt"), 0);
    put_and_commit(create_extracted("README.TXT", true), "4");  // one match now
    EXPECT_EQ(list_dir("."), Names{"readme.txt"});
    EXPECT_EQ(read_file("readme.txt"), "4");
    ASSERT_EQ(rename("readme.txt", "Readme.Txt"), 0);
    EXPECT_EQ(contents(open_member_file("README.TXT")), "4");

    // Another process adds a file while ku writes one: the next lookup finds it.
    FILE* f = create_extracted("NEW", true);
    write_file("Other.txt", "o");
    ASSERT_TRUE(put_and_commit(f, "n"));
    ASSERT_TRUE(put_and_commit(create_extracted("OTHER.TXT", true), "replaced"));
    EXPECT_EQ(list_dir("."), (Names{"NEW", "Other.txt", "Readme.Txt"}));
    EXPECT_EQ(read_file("Other.txt"), "replaced");

    // Files ku made itself are known without a new read.
    for (int i = 0; i < 50; i++) {
        ASSERT_TRUE(put_and_commit(create_extracted(kutest::numbered("f", i).c_str(), true), "x"));
    }
    ASSERT_TRUE(put_and_commit(create_extracted("F7", true), "seven"));
    EXPECT_EQ(read_file("f7"), "seven");
    EXPECT_FALSE(file_exists("F7"));
}

// How a member's folder is looked up: indexed (by a lookup before), read for
// its first lookup, or read again for a later one, no index made yet.
struct FolderWay {
    const char* name;
    bool indexed_soon;  // indexed from the second lookup, not as by default
    bool looked_up_before;
};
constexpr FolderWay FOLDER_WAYS[] = {
    {"folder indexed", true, true}, {"first lookup", true, false}, {"read again", false, true}};

// Another process makes the one file that matches a member's name ignoring
// case: at once after the folder was read, or while the member is written.
// The member takes that file's place rather than landing beside it; damaged
// data replaces nothing and goes. So too when its folder has no index yet.
TEST_F(Extracted, FileMadeByAnotherAfterTheLookupIsReplaced) {
    for (const FolderWay& way : FOLDER_WAYS) {
        for (bool unnamed : {true, false}) {
            for (bool while_written : {false, true}) {
                for (bool damaged : {false, true}) {
                    SCOPED_TRACE(std::string(way.name) + (unnamed ? ", unnamed" : ", named") +
                                 (while_written ? ", while written" : ", before") + (damaged ? ", damaged" : ""));
                    seam::unnamed_files = unnamed;
                    seam::unindexed_reading = way.indexed_soon ? 1 : default_reading_;
                    folders_forget();
                    if (way.looked_up_before) {
                        ASSERT_TRUE(put_and_commit(create_extracted("FIRST", true), "first"));  // the folder is read
                    }
                    if (!while_written) write_file("readme.txt", "another's");
                    FILE* f = create_extracted("README.TXT", true);
                    ASSERT_NE(f, nullptr);
                    if (while_written) write_file("readme.txt", "another's");
                    fputs("new", f);
                    EXPECT_TRUE(commit_extracted(f, damaged));
                    EXPECT_EQ(list_dir("."), way.looked_up_before ? (Names{"FIRST", "readme.txt"}) : Names{"readme.txt"});
                    EXPECT_EQ(read_file("readme.txt"), damaged ? "another's" : "new");
                    ASSERT_EQ(system("rm -f ./*"), 0);
                }
            }
        }
    }
}

// A member that replaces the one file matching its name: a second match that
// another process makes meanwhile is no twin of it, and stays beside it.
TEST_F(Extracted, SecondMatchMadeWhileOneIsReplacedStays) {
    for (const FolderWay& way : FOLDER_WAYS) {
        SCOPED_TRACE(way.name);
        seam::unindexed_reading = way.indexed_soon ? 1 : default_reading_;
        folders_forget();
        if (way.looked_up_before) {
            ASSERT_TRUE(put_and_commit(create_extracted("FIRST", true), "first"));
        }
        write_file("readme.txt", "old");
        FILE* f = create_extracted("README.TXT", true);
        ASSERT_NE(f, nullptr);
        write_file("ReadMe.txt", "another's");
        fputs("new", f);
        EXPECT_TRUE(commit_extracted(f, false));
        EXPECT_EQ(read_file("readme.txt"), "new");
        EXPECT_EQ(read_file("ReadMe.txt"), "another's");
        ASSERT_EQ(system("rm -f ./*"), 0);
    }
}

// A run of a few lookups reads its folders and watches none, so that its end
// waits for no watch to go; one that has read enough indexes them, and its
// later lookups read no folder.
TEST_F(Extracted, FewLookupsWatchNoFolderAndManyIndexIt) {
    seam::unindexed_reading = default_reading_;
    folders_forget();
    auto numbered = [](const char* stem, int i) { return std::string(stem).append(std::to_string(i)); };
    for (int i = 0; i < 8; i++) ASSERT_TRUE(put_and_commit(create_extracted(numbered("F", i).c_str(), true), "few"));
    EXPECT_FALSE(seam::folder_watched());
    for (int i = 0; i < 100; i++) write_file(numbered("other", i), "another's");
    for (int i = 0; i < 30; i++) ASSERT_TRUE(put_and_commit(create_extracted(numbered("G", i).c_str(), true), "many"));
    EXPECT_TRUE(seam::folder_watched());
    EXPECT_EQ(list_dir(".").size(), 8u + 100u + 30u);
    EXPECT_EQ(read_file("G29"), "many");
}

// Just after a placement the next name is looked up without a new read of the
// folder's changes when it matches nothing: what another process has made by
// then is still met as a lookup that saw it would have met it.
TEST_F(Extracted, FilesMadeByAnotherJustAfterAPlacementAreMet) {
    struct Case {
        const char* what;
        Names made;      // by another process, after FIRST is placed
        Names after;     // the folder's entries then
        const char* to;  // the entry the member's data goes to
    };
    const Case cases[] = {
        {"the name itself", {"README.TXT"}, {"FIRST", "README.TXT"}, "README.TXT"},
        {"one match ignoring case", {"readme.txt"}, {"FIRST", "readme.txt"}, "readme.txt"},
        {"two matches: made as spelled",
         {"ReadMe.txt", "readme.txt"},
         {"FIRST", "README.TXT", "ReadMe.txt", "readme.txt"},
         "README.TXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(put_and_commit(create_extracted("FIRST", true), "first"));
        for (const std::string& name : c.made) write_file(name, "another's");
        ASSERT_TRUE(put_and_commit(create_extracted("README.TXT", true), "new"));
        EXPECT_EQ(list_dir("."), c.after);
        for (const std::string& name : c.made) {
            EXPECT_EQ(read_file(name), name == c.to ? "new" : "another's") << name;
        }
        EXPECT_EQ(read_file(c.to), "new");
        ASSERT_EQ(system("rm -f ./*"), 0);
    }
}

// Members spread over many folders: each lookup still finds the one match
// ignoring case, also one another process made after the folder was read.
TEST_P(ExtractedEitherWay, LookupsOverManyFoldersInTurn) {
    const int kFolders = 40;
    auto folder = [](int i) { return kutest::numbered("d", i); };
    for (int i = 0; i < kFolders; i++) {
        ASSERT_EQ(mkdir(folder(i).c_str(), 0755), 0);
        write_file(folder(i) + "/readme.txt", "old");
    }
    for (int i = 0; i < kFolders; i++)
        ASSERT_TRUE(put_and_commit(create_extracted((folder(i) + "\\README.TXT").c_str(), true), "new"));
    for (int i = 0; i < kFolders; i++) write_file(folder(i) + "/Other.txt", "another's");
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < kFolders; i++) {
            ASSERT_TRUE(put_and_commit(create_extracted((folder(i) + "\\OTHER.TXT").c_str(), true), "replaced"));
            ASSERT_TRUE(put_and_commit(create_extracted((folder(i) + "\\README.TXT").c_str(), true), "newer"));
        }
    for (int i = 0; i < kFolders; i++) {
        EXPECT_EQ(list_dir(folder(i)), (Names{"Other.txt", "readme.txt"})) << folder(i);
        EXPECT_EQ(read_file(folder(i) + "/Other.txt"), "replaced");
        EXPECT_EQ(read_file(folder(i) + "/readme.txt"), "newer");
    }
}

// A folder on the way that another process renames, replaces or removes
// between two members: the next member goes where its path leads now.
TEST_P(ExtractedEitherWay, FolderOnTheWayChangedByAnother) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_TRUE(put_and_commit(create_extracted("SUB\\FIRST", true), "1"));
    ASSERT_EQ(rename("sub", "old"), 0);
    ASSERT_EQ(mkdir("Sub", 0755), 0);
    ASSERT_TRUE(put_and_commit(create_extracted("SUB\\SECOND", true), "2"));
    EXPECT_EQ(list_dir("Sub"), Names{"SECOND"});
    EXPECT_EQ(list_dir("old"), Names{"FIRST"});
    ASSERT_EQ(system("rm -r Sub"), 0);
    EXPECT_EQ(create_extracted("SUB\\THIRD", true), nullptr);
    ASSERT_EQ(symlink("old", "sub"), 0);
    EXPECT_EQ(create_extracted("SUB\\THIRD", true), nullptr);
    EXPECT_EQ(list_dir("old"), Names{"FIRST"});
}

// The new file takes the bits of the one it replaces, a new one 0666 less the
// umask; with an unnamed temporary file and with a named one, nothing is left.
TEST_F(Extracted, CompletedFilesTakeTheirPlaceAndTheBits) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
        seam::unnamed_files = unnamed;
        ASSERT_EQ(mkdir("sub", 0755), 0);
        write_file("sub/old.txt", "an old and longer file");
        ASSERT_EQ(chmod("sub/old.txt", 0604), 0);
        ASSERT_TRUE(put_and_commit(create_extracted("SUB\\OLD.TXT", true), "new"));
        EXPECT_EQ(read_file("sub/old.txt"), "new");
        EXPECT_EQ(mode_of("sub/old.txt"), 0604u);
        const mode_t old_mask = umask(027);
        ASSERT_TRUE(put_and_commit(create_extracted("SUB/FRESH", true), "fresh"));
        umask(old_mask);
        EXPECT_EQ(mode_of("sub/FRESH"), 0640u);
        EXPECT_EQ(list_dir("sub"), (Names{"FRESH", "old.txt"}));
        EXPECT_EQ(list_dir("."), Names{"sub"});
        ASSERT_EQ(system("rm -r sub"), 0);
    }
}

// Damaged data (commit_extracted told so) never replaces an entry: neither the
// target found when it was begun, exactly or ignoring case, nor a file that
// another process puts under its name while it is written. Under a name where
// none stands it is placed. Nothing else is left, whichever temporary file.
TEST_F(Extracted, DamagedFileTakesOnlyANameWhereNoneStands) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
        seam::unnamed_files = unnamed;
        write_file("same", "old same");
        write_file("twin", "old twin");
        for (const char* name : {"same", "TWIN"}) {
            FILE* f = create_extracted(name, true);
            ASSERT_NE(f, nullptr) << name;
            fputs("damaged", f);
            EXPECT_TRUE(commit_extracted(f, true)) << name;
        }
        FILE* late = create_extracted("LATE", true);
        ASSERT_NE(late, nullptr);
        write_file("LATE", "another's");
        fputs("damaged", late);
        EXPECT_TRUE(commit_extracted(late, true));
        ASSERT_TRUE(put_and_commit(create_extracted("OK", true), "good"));
        FILE* fresh = create_extracted("FRESH", true);
        ASSERT_NE(fresh, nullptr);
        fputs("damaged", fresh);
        EXPECT_TRUE(commit_extracted(fresh, true));
        EXPECT_EQ(list_dir("."), (Names{"FRESH", "LATE", "OK", "same", "twin"}));
        EXPECT_EQ(read_file("same"), "old same");
        EXPECT_EQ(read_file("twin"), "old twin");
        EXPECT_EQ(read_file("LATE"), "another's");
        EXPECT_EQ(read_file("FRESH"), "damaged");
        EXPECT_EQ(read_file("OK"), "good");
        ASSERT_EQ(system("rm -f ./*"), 0);
    }
}

// Another file put under the temporary file's name just before its rename:
std::string swapped;  // the name it was put under
void swap_in_another_file(const char* path) {
    write_file("MOVED", "another's");
    if (rename("MOVED", path) == 0) swapped = path;
}

// the name no longer refers to the file written, so nothing is renamed: the
// old file stays, and so does the other file.
TEST_F(Extracted, SwappedTemporaryNameLeavesBothFiles) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
        seam::unnamed_files = unnamed;
        write_file("a.txt", "old");
        swapped.clear();
        seam::replace_named = swap_in_another_file;
        EXPECT_FALSE(put_and_commit(create_extracted("A.TXT", true), "new"));
        seam::replace_named = nullptr;
        ASSERT_FALSE(swapped.empty());
        EXPECT_EQ(read_file("a.txt"), "old");
        EXPECT_EQ(read_file(swapped), "another's");
        EXPECT_EQ(list_dir(".").size(), 2u);
        unlink(swapped.c_str());
    }
}

// A file ku may not write is not replaced (as it was not written in place
// before), nor one in a folder where no temporary file can be made beside it.
TEST_F(Extracted, FileThatCannotBeReplacedIsRefused) {
    write_file("ro.txt", "keep");
    ASSERT_EQ(chmod("ro.txt", 0444), 0);
    ASSERT_EQ(mkdir("fixed", 0755), 0);
    write_file("fixed/rw.txt", "keep too");
    ASSERT_EQ(chmod("fixed/rw.txt", 0666), 0);
    ASSERT_EQ(chmod("fixed", 0555), 0);
    ASSERT_EQ(chmod(base_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(".", 0777), 0);
    // As root the check runs as another user, whom the bits bind.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        const bool refused =
            create_extracted("RO.TXT", true) == nullptr && create_extracted("FIXED/RW.TXT", true) == nullptr;
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    chmod("fixed", 0755);
    EXPECT_EQ(read_file("ro.txt"), "keep");
    EXPECT_EQ(list_dir("fixed"), Names{"rw.txt"});
    EXPECT_EQ(read_file("fixed/rw.txt"), "keep too");
}

// A signal or a fatal end while a file is written removes its temporary file
// and leaves the old file as it was.
TEST_F(Extracted, InterruptedFileLeavesTheOldOne) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    for (bool unnamed : {true, false}) {
        for (bool by_signal : {true, false}) {
            SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + (by_signal ? ", signal" : ", fatal end"));
            write_file("sub/a.txt", "old");
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                install_signal_handlers();
                seam::unnamed_files = unnamed;
                FILE* f = create_extracted("SUB\\A.TXT", true);
                if (f == nullptr) _exit(2);
                fputs("half of the new", f);
                fflush(f);
                if (by_signal) raise(SIGTERM);
                exit(1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            if (by_signal) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            }
            EXPECT_EQ(list_dir("sub"), Names{"a.txt"});
            EXPECT_EQ(read_file("sub/a.txt"), "old");
        }
    }
}

}  // namespace
