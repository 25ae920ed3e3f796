// scripts_test.cpp: ku in scripts and pipelines: no file dropped without a word,
// no script input taken as a file name, listings and help on standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "members.h"
#include "testutil.h"

using kutest::Bytes;
using kutest::run_ku;
using kutest::stored;

namespace {

// Two different files that get one member name: the later one is not added,
// ku says so, and the run ends with status 1. The same file named again (by
// the same spelling, by another that resolves to it, or through a hard link)
// is added once without a word.
TEST(SameMemberName, AnotherFileIsReportedTheSameFileIsSilent) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        Bytes member;  // the data of the one member README
        std::string notice;
    };
    const Case cases[] = {
        {"two files", {"readme", "README"}, "lower", "README has the same member name as an earlier file\r\n"},
        {"the other order", {"README", "readme"}, "UPPER", "readme has the same member name as an earlier file\r\n"},
        {"after a silent repeat", {"readme", "readme", "README"}, "lower",
         "README has the same member name as an earlier file\r\n"},
        {"the same spelling", {"readme", "readme"}, "lower", ""},
        {"a spelling that resolves to it", {"only", "ONLY"}, "", ""},
        {"a hard link", {"readme", "ReadMe"}, "lower", ""},
    };
    for (const auto& c : cases) {
        kutest::ScratchDir dir;
        kutest::write_file(dir / "readme", "lower");
        kutest::write_file(dir / "README", "UPPER");
        kutest::write_file(dir / "only", "just one");
        ASSERT_EQ(link((dir / "readme").c_str(), (dir / "ReadMe").c_str()), 0);
        std::vector<std::string> args = {"a", "ARC"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        auto r = run_ku(args, dir.path());
        const bool reported = !c.notice.empty();
        EXPECT_EQ(r.status, reported ? 1 : 0) << c.what;
        const std::string name = c.names[0] == "only" ? "ONLY" : "README";
        const Bytes data = c.names[0] == "only" ? "just one" : c.member;
        EXPECT_EQ(kutest::read_file(dir / "ARC.KUH"), kutest::archive(stored(name, data))) << c.what;
        // The notice stands where the later file's line would have stood.
        const std::string adding = "Adding " + name + " . 100.0%\r\n";
        EXPECT_EQ(r.err, adding + c.notice + "  1 files\n") << c.what;
    }
}

// The notice does not stop the run: later names are still added, and an old
// member of that name is replaced by the earlier file.
TEST(SameMemberName, TheRunGoesOnAndTheOldMemberIsReplaced) {
    kutest::ScratchDir dir;
    kutest::write_file(dir / "readme", "lower");
    kutest::write_file(dir / "README", "UPPER");
    kutest::write_file(dir / "B", "bee");
    kutest::write_file(dir / "ARC.KUH", kutest::archive(stored("README", "old") + stored("X", "keep")));
    auto r = run_ku({"a", "ARC", "readme", "README", "B"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Adding README . 100.0%\r\nREADME has the same member name as an earlier file\r\n"
              "Adding B . 100.0%\r\n  2 files\n");
    EXPECT_EQ(kutest::read_file(dir / "ARC.KUH"),
              kutest::archive(stored("README", "lower") + stored("B", "bee") + stored("X", "keep")));
}

}  // namespace
