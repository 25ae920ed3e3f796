// archive_place_test.cpp: where an update puts the new archive: only at the
// place the run opened and locked, whatever happens to the names meanwhile.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "huf_write_seam.h"
#include "inprocess.h"
#include "kuproc.h"
#include "members.h"
#include "testutil.h"

using namespace ku;

namespace {

using kutest::file_exists;
using kutest::list_dir;
using kutest::read_file;
using kutest::ScratchDir;
using kutest::write_file;

// What another process does to the archive's names while ku compresses.
enum class Meddling {
    link_as_name,      // the archive's name becomes a symbolic link to another user's file
    link_as_folder,    // the archive's folder is moved away and a link to another folder takes its name
    extracted_as_name  // a ku x of another archive writes a member of the archive's name
};

std::function<void()> meddle;  // done once, in the middle of the compression
bool meddled;

void meddle_once(uint16_t) {
    if (meddled) return;
    meddled = true;
    meddle();
}

struct Race {
    const char* what;
    Meddling how;
    bool archive_exists;
};
void PrintTo(const Race& r, std::ostream* os) { *os << r.what; }

class ArchivePlace : public testing::TestWithParam<Race> {
protected:
    ScratchDir dir_;
    kutest::WorkingFolder in_dir_{dir_.path()};

    void TearDown() override {
        seam::send_block_trace = nullptr;
        meddle = nullptr;
    }
};

const kutest::Bytes kOld = kutest::archive(kutest::stored("A", "abc"));
const kutest::Bytes kVictim = "another user's file";

TEST_P(ArchivePlace, NewArchiveGoesOnlyWhereTheRunLocked) {
    const Race& race = GetParam();
    const kutest::Bytes big = kutest::sample_data(200000, 5);
    write_file("BIG", big);
    ASSERT_EQ(mkdir("private", 0700), 0);
    write_file("private/ARC.KUH", kVictim);
    const bool in_folder = race.how == Meddling::link_as_folder;
    if (in_folder) {
        ASSERT_EQ(mkdir("d", 0755), 0);
    }
    const std::string arc = in_folder ? "d/ARC.KUH" : "ARC.KUH";
    if (race.archive_exists) write_file(arc, kOld);
    write_file("OTHER.KUH", kutest::archive(kutest::stored("ARC.KUH", "extracted")));

    switch (race.how) {
        case Meddling::link_as_name:
            meddle = [&] {
                if (race.archive_exists) {
                    ASSERT_EQ(rename("ARC.KUH", "ARC.SAVED"), 0);
                }
                ASSERT_EQ(symlink("private/ARC.KUH", "ARC.KUH"), 0);
            };
            break;
        case Meddling::link_as_folder:
            meddle = [&] {
                ASSERT_EQ(rename("d", "d.moved"), 0);
                ASSERT_EQ(symlink("private", "d"), 0);
            };
            break;
        case Meddling::extracted_as_name:
            meddle = [&] { ASSERT_EQ(kutest::run_ku({"x", "OTHER"}, dir_.path()).status, 0); };
            break;
    }
    meddled = false;
    seam::send_block_trace = meddle_once;
    testing::internal::CaptureStderr();
    const int status = kutest::run_ku_main({"ku", "a", in_folder ? "d/ARC" : "ARC", "BIG"});
    const std::string err = testing::internal::GetCapturedStderr();
    seam::send_block_trace = nullptr;
    ASSERT_TRUE(meddled);

    // The other user's file is never reached.
    EXPECT_TRUE(read_file("private/ARC.KUH") == kVictim) << "the other user's file was written";
    EXPECT_EQ(list_dir("private"), std::vector<std::string>{"ARC.KUH"});
    std::vector<std::string> left = {"BIG", "OTHER.KUH", "private"};
    if (in_folder) {
        // The folder the run locked is where the archive goes, under its new name.
        EXPECT_EQ(status, 0) << err;
        const std::vector<kutest::FoundMember> got = kutest::members_in(read_file("d.moved/ARC.KUH"));
        ASSERT_EQ(got.size(), race.archive_exists ? 2u : 1u);
        EXPECT_EQ(got[0].name, "BIG");
        EXPECT_EQ(list_dir("d.moved"), std::vector<std::string>{"ARC.KUH"});
        left.insert(left.end(), {"d", "d.moved"});
    } else {
        // Another file stands under the name: the run ends and leaves it.
        EXPECT_EQ(status, 1);
        EXPECT_NE(err.find("\nCan't write\n"), std::string::npos) << err;
        struct stat st;
        ASSERT_EQ(lstat("ARC.KUH", &st), 0);
        if (race.how == Meddling::link_as_name) {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            if (race.archive_exists) {
                EXPECT_EQ(read_file("ARC.SAVED"), kOld);
                left.push_back("ARC.SAVED");
            }
        } else {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_TRUE(read_file("ARC.KUH") == "extracted") << "the extracted file was replaced";
        }
        left.push_back("ARC.KUH");
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(list_dir("."), left) << "a temporary archive was left";
}

INSTANTIATE_TEST_SUITE_P(Races, ArchivePlace,
                         testing::Values(Race{"NameBecomesLinkToNewArchive", Meddling::link_as_name, false},
                                         Race{"NameBecomesLink", Meddling::link_as_name, true},
                                         Race{"FolderBecomesLinkToNewArchive", Meddling::link_as_folder, false},
                                         Race{"FolderBecomesLink", Meddling::link_as_folder, true},
                                         Race{"MemberExtractedAsNewArchive", Meddling::extracted_as_name, false},
                                         Race{"MemberExtractedOverArchive", Meddling::extracted_as_name, true}),
                         [](const testing::TestParamInfo<Race>& p) { return std::string(p.param.what); });

}  // namespace

namespace {

// ".KUH" is added when the archive's own name has no '.', wherever the
// folders on its path have one; the archive and its temporary archive are
// made in that folder, and nothing is left anywhere else.
TEST(ArchiveNames, ExtensionByTheLastComponent) {
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "run").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "run/dir.d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "abs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "abs/dir").c_str(), 0755), 0);
    write_file(dir / "run/F", "some text to keep");
    struct Case {
        std::string arg;   // the archive as typed, from the folder run
        std::string made;  // the file it names, from the scratch folder
    };
    const Case cases[] = {
        {"./A", "run/A.KUH"},           {"../A", "A.KUH"},
        {"dir.d/A", "run/dir.d/A.KUH"}, {"dir.d\\B", "run/dir.d/B.KUH"},
        {"A.OLD", "run/A.OLD"},         {dir / "abs/dir/A", "abs/dir/A.KUH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        const kutest::RunResult a = kutest::run_ku({"a", c.arg, "F"}, dir / "run");
        EXPECT_EQ(a.status, 0) << a.err;
        const std::vector<kutest::FoundMember> got = kutest::members_in(read_file(dir / c.made));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, "F");
        const kutest::RunResult l = kutest::run_ku({"l", c.arg, "F"}, dir / "run");
        EXPECT_EQ(l.status, 0) << l.err;
        ASSERT_EQ(unlink((dir / c.made).c_str()), 0);
    }
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"abs", "run"}));
    EXPECT_EQ(list_dir(dir / "run"), (std::vector<std::string>{"F", "dir.d"}));
    EXPECT_EQ(list_dir(dir / "run/dir.d"), std::vector<std::string>{});
    EXPECT_EQ(list_dir(dir / "abs/dir"), std::vector<std::string>{});
    // The message names the archive as typed.
    const kutest::RunResult none = kutest::run_ku({"l", "./NONE"}, dir / "run");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "\nCan't open archive './NONE'\n");
}

// A person without write access to the current folder, or with a full one,
// still updates an archive kept elsewhere: the temporary archive is made in
// the archive's folder, not in the current one.
class CurrentFolder : public testing::Test {
protected:
    ScratchDir dir_;
    std::string home_;  // where the archive is, writable by the one who runs ku

    void SetUp() override {
        if (!kutest::unprivileged_can_run()) GTEST_SKIP() << "user 65534 cannot run the built ku from here";
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        home_ = dir_ / "home";
        ASSERT_EQ(mkdir(home_.c_str(), 0777), 0);
        ASSERT_EQ(chmod(home_.c_str(), 0777), 0);
    }
    // ku a home/ARC notes.txt from cwd as user 65534 (or as the user the
    // tests run as, when not root): the archive holds the file.
    void adds_from(const std::string& cwd) {
        kutest::KuPlan plan;
        plan.args = {"a", home_ + "/ARC", "notes.txt"};
        plan.cwd = cwd;
        plan.unprivileged = true;
        const kutest::KuOutcome r = kutest::run_ku_plan(plan);
        EXPECT_EQ(r.status, 0) << kutest::brief(r.err);
        const std::vector<kutest::FoundMember> got = kutest::members_in(read_file(home_ + "/ARC.KUH"));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, "NOTES.TXT");
        EXPECT_EQ(list_dir(home_), std::vector<std::string>{"ARC.KUH"});
    }
};

TEST_F(CurrentFolder, ReadOnly) {
    const std::string ro = dir_ / "ro";
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    write_file(ro + "/notes.txt", "notes in a folder nobody may write");
    ASSERT_EQ(chmod((ro + "/notes.txt").c_str(), 0644), 0);
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    adds_from(ro);
    EXPECT_EQ(list_dir(ro), std::vector<std::string>{"notes.txt"});
    chmod(ro.c_str(), 0755);
}

TEST_F(CurrentFolder, SmallAndFull) {
    const std::string small = dir_ / "small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    write_file(small + "/notes.txt", kutest::sample_data(20000, 3));
    ASSERT_EQ(chmod((small + "/notes.txt").c_str(), 0644), 0);
    // The rest of it filled up.
    const int fd = open((small + "/FILL").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
    adds_from(small);
    EXPECT_EQ(list_dir(small), (std::vector<std::string>{"FILL", "notes.txt"}));
}

}  // namespace
