// cli_test.cpp: the command line end to end: usage text, command letters,
// archive names, archives that cannot be opened, and fatal ends that leave the
// old archive as it was with no temporary file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ku.h"
#include "newfile_seam.h"

#include "kuproc.h"
#include "members.h"
#include "testutil.h"

using namespace ku;

using kutest::Bytes;
using kutest::run_ku;

namespace {

const char* const kUsage = kutest::kUsageMessage;

TEST(CommandLine, BadCommandLinesGiveTheUsageText) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"l"},
        {"a", "BOOKS"},
        {"d", "BOOKS"},
        {"A", "BOOKS"},
        {"ax", "BOOKS", "F"},
        {"q", "BOOKS", "F"},
        {"", "BOOKS"},
        {"-", "BOOKS"},
        {"-h"},
        {"-h", "BOOKS", "F"},
        {"--help", "BOOKS"},
        {"--version", "BOOKS", "F"},
        {"--HELP"},
        {"--vers"},
        {"-V"},
    };
    kutest::ScratchDir dir;
    kutest::write_file(dir / "F", "abc");
    for (const auto& args : cases) {
        auto r = run_ku(args, dir.path());
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_EQ(r.err, kUsage);
        EXPECT_EQ(r.out, "");
    }
    // Nothing was made.
    EXPECT_EQ(kutest::list_dir(dir.path()), std::vector<std::string>{"F"});
}

// The version of the project, as its build file states it.
std::string project_version() {
    const std::string cmake = kutest::read_file(std::string(KU_SOURCE_DIR) + "/CMakeLists.txt");
    const std::string key = "project(ku VERSION ";
    const size_t at = cmake.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return cmake.substr(from, cmake.find_first_of(" )", from) - from);
}

// Asked for, the help and the version are the run's product: standard output,
// status 0, nothing on standard error. Lost, they are no success.
TEST(CommandLine, HelpAndVersionOnStandardOutput) {
    kutest::ScratchDir dir;
    const std::string usage = std::string(kUsage).substr(1, strlen(kUsage) - 2);
    ASSERT_FALSE(project_version().empty());
    const struct {
        const char* arg;
        std::string text;
    } cases[] = {{"--help", usage}, {"--version", "ku " + project_version() + "\n"}};
    for (const auto& c : cases) {
        auto r = run_ku({c.arg}, dir.path());
        EXPECT_EQ(r.status, 0) << c.arg;
        EXPECT_EQ(r.out, c.text);
        EXPECT_EQ(r.err, "");
        kutest::KuPlan full;
        full.args = {c.arg};
        full.cwd = dir.path();
        full.stdout_path = "/dev/full";
        EXPECT_EQ(kutest::run_ku_plan(full).status, 1) << c.arg;
    }
    EXPECT_EQ(kutest::list_dir(dir.path()), std::vector<std::string>{});
}

TEST(CommandLine, CommandLetterInEitherCaseAndArchiveNames) {
    kutest::ScratchDir dir;
    // Each archive holds a different number of members, so the count line
    // tells which one was opened.
    auto members = [](int n) {
        Bytes b;
        for (int k = 0; k < n; k++) b += kutest::stored(std::string(1, static_cast<char>('A' + k)), "abc");
        return kutest::archive(b);
    };
    mkdir((dir / "SUB").c_str(), 0755);
    mkdir((dir / "sub.d").c_str(), 0755);
    kutest::write_file(dir / "BOOKS.KUH", members(1));
    kutest::write_file(dir / "BOOKS", members(2));
    kutest::write_file(dir / "BOOKS.OLD", members(3));
    kutest::write_file(dir / "sub.d/BOOKS", members(4));
    kutest::write_file(dir / "sub.d/BOOKS.KUH", members(5));
    struct Case {
        std::string cmd, archive, cwd;
        int count;
    };
    const Case cases[] = {
        {"l", "BOOKS", "", 1},         // the default extension
        {"L", "BOOKS", "", 1},         // both cases of the letter
        {"l", "BOOKS.OLD", "", 3},     // an extension of its own
        {"l", "..\\BOOKS", "SUB", 1},  // a '.' in the directory part does not count
        {"l", "sub.d/BOOKS", "", 5},
    };
    for (const auto& c : cases) {
        auto r = run_ku({c.cmd, c.archive}, dir / c.cwd);
        EXPECT_EQ(r.status, 0) << c.archive;
        const std::string tail = "  " + std::to_string(c.count) + " files\n";
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << c.archive;
    }
    auto x = run_ku({"X", "BOOKS"}, dir.path());
    EXPECT_EQ(x.err, "Extracting A .\r\n  1 files\n");
    EXPECT_EQ(kutest::read_file(dir / "A"), "abc");
}

TEST(CommandLine, ArchiveThatCannotBeOpened) {
    kutest::ScratchDir dir;
    kutest::write_file(dir / "F", "abc");
    for (const char* cmd : {"l", "x", "p", "r", "d"}) {
        auto r = run_ku({cmd, "NONE", "F"}, dir.path());
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_EQ(r.err, "\nCan't open archive 'NONE'\n") << cmd;
    }
    // An archive that exists but cannot be read is not a missing one: a does
    // not replace it with a new archive.
    mkdir((dir / "DIR.KUH").c_str(), 0755);
    for (const char* cmd : {"a", "l", "d"}) {
        auto r = run_ku({cmd, "DIR", "F"}, dir.path());
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_EQ(r.err, "\nCan't open archive 'DIR'\n") << cmd;
    }
    struct stat st;
    ASSERT_EQ(stat((dir / "DIR.KUH").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(kutest::list_dir(dir.path()), (std::vector<std::string>{"DIR.KUH", "F"}));
}

TEST(CommandLine, AddRefusesWildcardNames) {
    kutest::ScratchDir dir;
    kutest::write_file(dir / "F", "abc");
    for (const char* name : {"*.Q", "F?"}) {
        auto r = run_ku({"a", "ARC", "F", name}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "\nFilenames may not contain '*' and '?'\n");
    }
    EXPECT_EQ(kutest::list_dir(dir.path()), std::vector<std::string>{"F"});
}

// Every fatal end leaves the old archive byte for byte as it was, and no
// temporary archive behind.
TEST(CommandLine, FatalEndsLeaveTheOldArchive) {
    kutest::ScratchDir dir;
    kutest::write_file(dir / "NEW", "xyz");
    kutest::write_file(dir / "A", "new A");
    const Bytes good = kutest::stored("A", "abc") + kutest::stored("B", "def");
    struct Case {
        Bytes archive;
        std::vector<std::string> args;
        std::string err_tail;
    };
    const Case cases[] = {
        {good, {"d", "ARC", "A"}, "\nHeader sum error\n"},  // no end marker
        {good, {"a", "ARC", "NEW"}, "\nHeader sum error\n"},
        {good, {"r", "ARC"}, "\nHeader sum error\n"},
        {good + "\x05", {"d", "ARC", "B"}, "\nHeader sum error\n"},  // cut inside a header
        {Bytes(), {"d", "ARC", "B"}, "\nHeader sum error\n"},        // an empty file
        {Bytes(), {"a", "ARC", "NEW"}, "\nHeader sum error\n"},
        {kutest::stored("A", "abc").substr(0, 30), {"a", "ARC", "NEW"}, "\nCan't read\n"},  // data cut short
    };
    for (const auto& c : cases) {
        kutest::write_file(dir / "ARC.KUH", c.archive);
        auto r = run_ku(c.args, dir.path());
        EXPECT_EQ(r.status, 1) << c.args[0];
        ASSERT_GE(r.err.size(), c.err_tail.size());
        EXPECT_EQ(r.err.substr(r.err.size() - c.err_tail.size()), c.err_tail) << c.args[0];
        EXPECT_EQ(kutest::read_file(dir / "ARC.KUH"), c.archive) << c.args[0];
        EXPECT_EQ(kutest::list_dir(dir.path()), (std::vector<std::string>{"A", "ARC.KUH", "NEW"})) << c.args[0];
    }
}

TEST(CommandLine, ExitStatusIsZeroOnlyWhenEverythingSucceeded) {
    kutest::ScratchDir dir;
    kutest::Member bad;
    bad.name = "BAD";
    bad.payload = "abc";
    bad.origsize = 3;
    bad.crc = 0x1111;
    kutest::write_file(dir / "ARC.KUH", kutest::archive(kutest::stored("A", "abc") + kutest::member_bytes(bad)));
    EXPECT_EQ(run_ku({"x", "ARC", "A"}, dir.path()).status, 0);
    EXPECT_EQ(run_ku({"l", "ARC"}, dir.path()).status, 0);
    auto r = run_ku({"x", "ARC"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Extracting A .\r\nExtracting BAD .\r\nCRC error\r\n  2 files\n");
    EXPECT_EQ(run_ku({"p", "ARC", "BAD"}, dir.path()).status, 1);
}

// A name that matches no member is a request not met: the run keeps its
// console texts and its archive, and ends with status 1, as tar and zip do.
TEST(CommandLine, NameThatMatchesNoMemberGivesStatusOne) {
    kutest::ScratchDir dir;
    const Bytes arc = kutest::archive(kutest::stored("A", "abc") + kutest::stored("B.C", "xy"));
    kutest::write_file(dir / "A", "abc");
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"l", "ARC", "A", "B.C"}, 0},  {{"l", "ARC", "*.C"}, 0},    {{"l", "ARC", "NONE"}, 1},
        {{"l", "ARC", "A", "NONE"}, 1}, {{"l", "ARC", "*.Q"}, 1},    {{"x", "ARC", "NONE"}, 1},
        {{"p", "ARC", "A", "NONE"}, 1}, {{"d", "ARC", "NONE"}, 1},   {{"r", "ARC", "NONE"}, 1},
        {{"r", "ARC", "A"}, 0},         {{"x", "ARC", "A", "A"}, 0},
    };
    for (const auto& c : cases) {
        kutest::write_file(dir / "ARC.KUH", arc);
        auto r = run_ku(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back() << ": " << r.err;
        if (c.args[0] == "d") {
            EXPECT_EQ(kutest::read_file(dir / "ARC.KUH"), arc);
        }
    }
}

// When the new archive cannot be put in the old one's place, the run ends
// with "Can't write", the old archive as it was and no temporary file left.
int failing_rename(int, const char*, int, const char*) {
    errno = EXDEV;
    return -1;
}

void delete_with_failing_replace(const std::string& cwd) {
    seam::replace_rename = failing_rename;
    if (chdir(cwd.c_str()) != 0) exit(2);
    std::string args[] = {"ku", "d", "ARC", "A"};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    exit(ku_main(4, argv));
}

TEST(CommandLine, ArchiveThatCannotBeReplaced) {
    kutest::ScratchDir dir;
    const Bytes old = kutest::archive(kutest::stored("A", "abc") + kutest::stored("B", "def"));
    kutest::write_file(dir / "ARC.KUH", old);
    EXPECT_EXIT(delete_with_failing_replace(dir.path()), ::testing::ExitedWithCode(1), "\nCan't write\n");
    EXPECT_EQ(kutest::read_file(dir / "ARC.KUH"), old);
    EXPECT_EQ(kutest::list_dir(dir.path()), std::vector<std::string>{"ARC.KUH"});
}

}  // namespace
