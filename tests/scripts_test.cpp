// scripts_test.cpp: ku in scripts and pipelines: no file dropped without a word,
// no script input taken as a file name, listings and help on standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "kuproc.h"
#include "members.h"
#include "testutil.h"

using kutest::Bytes;
using kutest::KuOutcome;
using kutest::KuPlan;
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
        {"after a silent repeat",
         {"readme", "readme", "README"},
         "lower",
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

// The loop: each run's prompt would have read the loop's next line.
// From a pipe the prompt meets the end of input: nothing is taken as a name,
// no file is written, and the loop still reads all its lines.
TEST(Prompt, ScriptInputIsNeverTakenAsAName) {
    kutest::ScratchDir dir;
    kutest::write_file(dir / "L.KUH",
                       kutest::archive(stored("SUB/A.TXT", "a") + stored("B.TXT", "b") + stored("C.TXT", "c")));
    auto r = run_ku({"x", "L", "SUB/A.TXT"}, dir.path(), "B.TXT\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open SUB/A.TXT\r\nNew filename: Not extracted\r\n  1 files\n");
    EXPECT_FALSE(kutest::file_exists(dir / "B.TXT"));

    const std::string script = "cd '" + dir.path() +
                               "' && printf 'SUB/A.TXT\\nB.TXT\\nC.TXT\\n' | "
                               "while read -r n; do '" +
                               kutest::ku_binary() +
                               "' x L \"$n\" 2>>log; "
                               "echo \"$n $?\" >>seen; done";
    ASSERT_EQ(std::system(script.c_str()), 0);
    EXPECT_EQ(kutest::read_file(dir / "seen"), "SUB/A.TXT 1\nB.TXT 0\nC.TXT 0\n");
    EXPECT_EQ(kutest::read_file(dir / "B.TXT"), "b");
    EXPECT_EQ(kutest::read_file(dir / "C.TXT"), "c");
}

// A typed answer still names the file: a terminal on standard input is a person.
TEST(Prompt, AnswerFromATerminalIsTaken) {
    kutest::ScratchDir dir;
    kutest::write_file(dir / "L.KUH", kutest::archive(stored("SUB/A.TXT", "a")));
    auto r = kutest::run_ku_typed({"x", "L"}, dir.path(), "A.TXT\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Can't open SUB/A.TXT\r\nNew filename: Extracting A.TXT .\r\n  1 files\n");
    EXPECT_EQ(kutest::read_file(dir / "A.TXT"), "a");
}

const Bytes kListing =
    "Filename         Original Compressed Ratio CRC Method\n"
    "A                       3          3 1.000 9738 -lh0-\n  1 files\n";

// ku l ARC > list from a terminal: the terminal shows no console, the listing
// lands in the file.
TEST(Listing, RedirectedFromATerminalLandsInTheFile) {
    kutest::ScratchDir dir;
    kutest::write_file(dir / "ARC.KUH", kutest::archive(stored("A", "abc")));
    KuPlan s;
    s.args = {"l", "ARC"};
    s.cwd = dir.path();
    s.pty = true;
    s.stdout_path = dir / "list";
    KuOutcome r = kutest::run_ku_plan(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(kutest::alternate_screen_entered(r.err));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kutest::read_file(dir / "list"), kListing);
}

// A console text that cannot be written (a full disk, a closed stream) makes the run end with status 1 after its normal
// end; its work is done. Where nothing is lost (l's standard error unused), the run succeeds.
TEST(LostText, AnyTextNotWrittenIsNoSuccess) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string stdout_path, stderr_path;
        int closed_fds;
        int status;
    };
    const Case cases[] = {
        {"l, standard error full", {"l", "ARC"}, "", "/dev/full", 0, 0},
        {"l, standard error closed", {"l", "ARC"}, "", "", 4, 0},
        {"l, standard output full", {"l", "ARC"}, "/dev/full", "", 0, 1},
        {"l, standard output closed", {"l", "ARC"}, "", "", 2, 1},
        {"x, standard error full", {"x", "ARC"}, "", "/dev/full", 0, 1},
        {"a, standard error full", {"a", "NEW", "A"}, "", "/dev/full", 0, 1},
        {"d, standard error closed", {"d", "ARC", "B"}, "", "", 4, 1},
        {"fatal message lost", {"l", "BAD"}, "", "/dev/full", 0, 1},
        {"help lost", {"--help"}, "/dev/full", "", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kutest::ScratchDir dir;
        kutest::write_file(dir / "ARC.KUH", kutest::archive(stored("A", "abc") + stored("B", "")));
        kutest::write_file(dir / "BAD.KUH", "\x05");
        kutest::write_file(dir / "A", "abc");
        kutest::ScratchDir out;
        KuPlan s;
        s.args = c.args;
        s.cwd = c.args[0] == "x" ? out.path() : dir.path();
        if (c.args[0] == "x") s.args[1] = dir / "ARC.KUH";
        s.stdout_path = c.stdout_path;
        s.stderr_path = c.stderr_path;
        s.closed_fds = c.closed_fds;
        KuOutcome r = kutest::run_ku_plan(s);
        EXPECT_EQ(r.status, c.status);
        // The work itself is done as ever.
        if (c.args[0] == "l" && c.status == 0) {
            EXPECT_EQ(r.out, kListing.substr(0, kListing.size() - 10) +
                                 "B                       0          0 0.000 0000 -lh0-\n  2 files\n");
        }
        if (c.args[0] == "x") {
            EXPECT_EQ(kutest::read_file(out / "A"), "abc");
        }
        if (c.args[0] == "a") {
            EXPECT_EQ(kutest::read_file(dir / "NEW.KUH"), kutest::archive(stored("A", "abc")));
        }
        if (c.args[0] == "d") {
            EXPECT_EQ(kutest::read_file(dir / "ARC.KUH"), kutest::archive(stored("A", "abc")));
        }
    }
}

}  // namespace
