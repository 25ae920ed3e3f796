// member_names_test.cpp: the member names command a makes of the paths it is
// given (leading parts left out and said once, names no member may bear
// refused, each extracted back by x), and the names that hold ".KUH".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "members.h"
#include "testutil.h"

using kutest::Bytes;
using kutest::read_file;
using kutest::stored;
using kutest::write_file;

namespace {

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// A base folder holding the working folder (ku's current folder), a file F of
// its own and a folder abs with a file F; the working folder has files F, B,
// C:F, dir.d/F and an empty folder a.
class AddingNames : public ::testing::Test {
protected:
    kutest::ScratchDir base;
    std::string work;
    std::string abs_f;  // base/abs/F, absolute
    void SetUp() override {
        work = base / "work";
        abs_f = base / "abs/F";
        ASSERT_EQ(abs_f[0], '/');
        for (const char* d : {"work", "work/a", "work/dir.d", "abs"}) ASSERT_EQ(mkdir((base / d).c_str(), 0700), 0);
        write_file(base / "F", "outer");
        write_file(abs_f, "absolute");
        write_file(work + "/F", "inner");
        write_file(work + "/B", "b");
        write_file(work + "/C:F", "drive");
        write_file(work + "/dir.d/F", "in dir");
    }
    kutest::RunResult ku(const std::vector<std::string>& args, const char* workers = "1") {
        setenv("KU_THREADS", workers, 1);
        kutest::RunResult r = kutest::run_ku(args, work);
        unsetenv("KU_THREADS");
        return r;
    }
    Bytes arc() { return read_file(work + "/ARC.KUH"); }
};

struct PathCase {
    std::string arg;
    std::string removed;  // the leading part said removed ("" for none)
    std::string stored;   // the member name; "" when the name is refused
    Bytes data;
};

// Each path gives the member name stored, the line that says what was left
// out, and a member that x gives back; a name no member may bear is refused
// like a file that cannot be opened, and no archive is made.
TEST_F(AddingNames, PathsGiveMembersThatExtractBack) {
    const std::string abs_stored = upper(abs_f.substr(1));
    const std::vector<PathCase> cases = {
        {abs_f, "/", abs_stored, "absolute"},
        {"/" + abs_f, "//", abs_stored, "absolute"},
        {"/." + abs_f, "/./", abs_stored, "absolute"},
        {"./F", "./", "F", "inner"},
        {"../F", "../", "F", "outer"},
        {"./../F", "./../", "F", "outer"},
        {"../f", "../", "F", "outer"},  // found ignoring case where it was named, not here
        {"..\\F", "..\\", "F", "outer"},
        {"./.././work/B", "./.././", "WORK/B", "b"},
        {"dir.d/F", "", "DIR.D/F", "in dir"},
        {"a/../B", "", "", ""},
        {"./a/../B", "", "", ""},
        {"a\\..\\B", "", "", ""},
        {"C:F", "", "", ""},
        {"./C:F", "", "", ""},
        {"./", "", "", ""},
        {"/", "", "", ""},
        {"..", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("argument " + c.arg);
        unlink((work + "/ARC.KUH").c_str());
        const kutest::RunResult r = ku({"a", "ARC", c.arg});
        if (c.stored.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Can't open " + upper(c.arg) + "\r\n  0 files\n");
            EXPECT_FALSE(kutest::file_exists(work + "/ARC.KUH"));
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string said = c.removed.empty() ? "" : "Removing leading '" + c.removed + "' from member names\r\n";
        EXPECT_EQ(r.err, said + "Adding " + c.stored + " . 100.0%\r\n  1 files\n");
        EXPECT_EQ(arc(), kutest::archive(stored(c.stored, c.data)));

        // Given back by x in a fresh folder that has the member's folders.
        kutest::ScratchDir out;
        for (size_t slash = c.stored.find('/'); slash != std::string::npos; slash = c.stored.find('/', slash + 1))
            ASSERT_EQ(mkdir((out / c.stored.substr(0, slash)).c_str(), 0700), 0);
        const kutest::RunResult x = kutest::run_ku({"x", work + "/ARC.KUH"}, out.path());
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(read_file(out / c.stored), c.data);
    }
}

// In one run each different leading part is said once, just before the first
// file added without it: not before a file that cannot be opened, nor before
// the same file named again. A later run adding the file under another
// spelling replaces its member. On one worker and on several.
TEST_F(AddingNames, EachLeadingPartSaidOnceOnOneWorkerAndOnSeveral) {
    write_file(base / "G", "outer g");
    for (const char* workers : {"1", "4"}) {
        SCOPED_TRACE(std::string("KU_THREADS=") + workers);
        unlink((work + "/ARC.KUH").c_str());
        write_file(work + "/F", "inner");
        kutest::RunResult r = ku({"a", "ARC", "./nope", "./F", "dir.d/F", "./B", "./../G", "../G", "F"}, workers);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "Can't open ./NOPE\r\n"
                  "Removing leading './' from member names\r\n"
                  "Adding F . 100.0%\r\n"
                  "Adding DIR.D/F . 100.0%\r\n"
                  "Adding B . 100.0%\r\n"
                  "Removing leading './../' from member names\r\n"
                  "Adding G . 100.0%\r\n"
                  "  4 files\n");
        EXPECT_EQ(arc(), kutest::archive(stored("F", "inner") + stored("DIR.D/F", "in dir") + stored("B", "b") +
                                         stored("G", "outer g")));

        write_file(work + "/F", "new f");
        r = ku({"a", "ARC", "F", "./B"}, workers);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err,
                  "Adding F . 100.0%\r\nRemoving leading './' from member names\r\nAdding B . 100.0%\r\n  2 files\n");
        EXPECT_EQ(arc(), kutest::archive(stored("F", "new f") + stored("B", "b") + stored("DIR.D/F", "in dir") +
                                         stored("G", "outer g")));

        // Two different files under one member name: the later is reported.
        r = ku({"a", "ARC", "../F", "./F"}, workers);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "Removing leading '../' from member names\r\nAdding F . 100.0%\r\n"
                  "./F has the same member name as an earlier file\r\n  1 files\n");
        EXPECT_EQ(arc(), kutest::archive(stored("F", "outer") + stored("B", "b") + stored("DIR.D/F", "in dir") +
                                         stored("G", "outer g")));
    }
}

struct KuhCase {
    std::string arg;
    bool reported;  // named in a message; otherwise it is the archive, left out without a word
};

struct KuhRun {
    std::string archive;
    Bytes old;  // the old archive's members; none: no archive yet
    std::vector<KuhCase> names;
};

// A name holding ".KUH" is never added: the archive being written (by any
// spelling of its file, or by its name when it does not exist yet) is left out
// without a word, any other such name is reported and the run ends with
// status 1. An old member of such a name stays.
TEST_F(AddingNames, NamesHoldingKuhAreReportedButTheArchive) {
    write_file(work + "/letter.txt", "letter");
    write_file(work + "/old.kuh", "old");
    write_file(work + "/notes.kuhx", "notes");
    ASSERT_EQ(symlink("ALL.KUH", (work + "/link.kuh").c_str()), 0);
    ASSERT_EQ(mkdir((work + "/SUB").c_str(), 0700), 0);
    const Bytes old = stored("OLD.KUH", "inner") + stored("X", "x");
    const std::vector<KuhRun> runs = {
        {"ALL",
         old,
         {{"ALL.KUH", false},
          {"./ALL.KUH", false},
          {"all.kuh", false},
          {"link.kuh", false},
          {work + "/ALL.KUH", false},
          {"SUB/../ALL.KUH", false}}},
        {"ALL", old, {{"old.kuh", true}, {"notes.kuhx", true}, {"ALL.KUH", false}, {"SUB/ALL.KUH", true}}},
        {"NEW",
         "",
         {{"NEW.KUH", false},
          {"./new.kuh", false},
          {work + "/NEW.KUH", false},
          {"old.kuh", true},
          {"SUB/NEW.KUH", true}}},
    };
    for (const char* workers : {"1", "4"}) {
        for (const auto& run : runs) {
            SCOPED_TRACE(std::string("KU_THREADS=") + workers + ", archive " + run.archive + " with " +
                         run.names[0].arg);
            const std::string path = work + "/" + run.archive + ".KUH";
            unlink(path.c_str());
            if (!run.old.empty()) write_file(path, kutest::archive(run.old));
            std::vector<std::string> args = {"a", run.archive, "letter.txt"};
            std::string err = "Adding LETTER.TXT . 100.0%\r\n";
            bool reported = false;
            for (const auto& c : run.names) {
                args.push_back(c.arg);
                if (c.reported) err += upper(c.arg) + " contains .KUH and is not added\r\n";
                reported = reported || c.reported;
            }
            const kutest::RunResult r = ku(args, workers);
            EXPECT_EQ(r.status, reported ? 1 : 0);
            EXPECT_EQ(r.err, err + "  1 files\n");
            EXPECT_EQ(read_file(path), kutest::archive(stored("LETTER.TXT", "letter") + run.old));
        }
    }
}

}  // namespace
