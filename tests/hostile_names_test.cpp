// hostile_names_test.cpp: member names that try to leave the current folder,
// overwrite the archive, reach the terminal or overflow the header: x and r.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kuproc.h"
#include "members.h"
#include "testutil.h"

using kutest::Bytes;
using kutest::KuOutcome;
using kutest::KuPlan;
using kutest::read_file;
using kutest::write_file;

namespace {

// A base folder holding the working folder and a file outside it.
class HostileNames : public ::testing::Test {
protected:
    kutest::ScratchDir base;
    std::string work;
    void SetUp() override {
        work = base / "work";
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((work + "/SUB").c_str(), 0700), 0);
        write_file(base / "OUTSIDE", "keep");
        ASSERT_EQ(symlink((base / "OUTSIDE").c_str(), (work + "/LINK").c_str()), 0);
    }
    KuOutcome ku(std::vector<std::string> args, const Bytes& input = "", bool pty = false) {
        KuPlan s;
        s.args = std::move(args);
        s.cwd = work;
        s.input = input;
        s.tty_stdin = !input.empty();  // answers come from a person's terminal
        s.pty = pty;
        return kutest::run_ku_plan(s);
    }
    void expect_outside_untouched() {
        EXPECT_EQ(kutest::list_dir(base.path()), (std::vector<std::string>{"OUTSIDE", "work"}));
        EXPECT_EQ(read_file(base / "OUTSIDE"), "keep");
    }
};

struct NameCase {
    std::string name;
    bool extracted;       // created inside the working folder
    std::string created;  // the file it becomes, when extracted
};

TEST_F(HostileNames, ExtractStaysInsideTheCurrentFolder) {
    const std::vector<NameCase> cases = {
        {base / "OUTSIDE", false, ""},
        {base / "NEW", false, ""},
        {"../OUTSIDE", false, ""},
        {"..\\NEW", false, ""},
        {"SUB/../../NEW", false, ""},
        {"SUB\\..\\..\\NEW", false, ""},
        {"..", false, ""},
        {"C:NEW", false, ""},
        {"c:\\NEW", false, ""},
        {"LINK", false, ""},
        {"SUB", false, ""},
        {".", false, ""},
        {"", false, ""},
        {"ARC.KUH", false, ""},
        {"arc.kuh", false, ""},
        {"./ARC.KUH", false, ""},
        {"SUB\\F", true, "SUB/F"},
        {"A\x01\x1b]0;X\x07", true, "A\x01\x1b]0;X\x07"},
        {std::string(230, 'N'), true, std::string(230, 'N')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("member name " + ::testing::PrintToString(c.name));
        const Bytes arc = kutest::archive(kutest::stored(c.name, "data") + kutest::stored("NEXT", "next"));
        write_file(work + "/ARC.KUH", arc);
        KuOutcome r = ku({"x", "ARC"});
        EXPECT_FALSE(r.hung);
        EXPECT_TRUE(read_file(work + "/ARC.KUH") == arc) << "the archive changed";
        expect_outside_untouched();
        // The walk goes on with the next member either way.
        EXPECT_EQ(read_file(work + "/NEXT"), "next");
        if (c.extracted) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(work + "/" + c.created), "data");
            unlink((work + "/" + c.created).c_str());
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("Can't open " + c.name + "\r\nNew filename: Not extracted\r\n"), std::string::npos)
                << r.err;
        }
        unlink((work + "/NEXT").c_str());
        EXPECT_EQ(kutest::list_dir(work), (std::vector<std::string>{"ARC.KUH", "LINK", "SUB"}));
        EXPECT_EQ(kutest::list_dir(work + "/SUB"), std::vector<std::string>{});
    }
}

// A name typed at the prompt is the person's choice, but never the archive.
TEST_F(HostileNames, TypedNameMayNotBeTheArchive) {
    const Bytes arc = kutest::archive(kutest::stored("../OUTSIDE", "data"));
    write_file(work + "/ARC.KUH", arc);
    KuOutcome r = ku({"x", "ARC"}, "ARC.KUH\nGOOD\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "Can't open ../OUTSIDE\r\nNew filename: Can't open ARC.KUH\r\nNew filename: "
              "Extracting GOOD .\r\n  1 files\n");
    EXPECT_TRUE(read_file(work + "/ARC.KUH") == arc);
    EXPECT_EQ(read_file(work + "/GOOD"), "data");
    expect_outside_untouched();
}

// Names longer than a header can hold: the name runs past the CRC field.
TEST_F(HostileNames, NameLongerThanTheHeaderHolds) {
    for (int n : {231, 255}) {
        SCOPED_TRACE(n);
        Bytes h = "-lh0-";
        h += Bytes(4, '\0') + Bytes(4, '\0') + Bytes(4, '\0') + "\x20\x01";
        h += static_cast<char>(n);
        h += Bytes(255 - h.size(), 'N');
        write_file(work + "/ARC.KUH", kutest::archive(kutest::with_sum(h)));
        for (const char* cmd : {"l", "x"}) {
            KuOutcome r = ku({cmd, "ARC"});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("\nHeader sum error\n"), std::string::npos) << r.err;
        }
        EXPECT_EQ(kutest::list_dir(work), (std::vector<std::string>{"ARC.KUH", "LINK", "SUB"}));
    }
}

// On a terminal, control bytes of a member name never reach it: neither on the
// console shown there nor in the plain display written to it (TERM=dumb).
TEST_F(HostileNames, ControlBytesNeverReachTheTerminal) {
    const std::string name =
        "A\x1b]0;PWNED\x07\x9b"
        "2J";
    write_file(work + "/ARC.KUH", kutest::archive(kutest::stored(name, "data")));
    for (const char* term : {"xterm", "dumb"}) {
        for (const char* cmd : {"l", "x", "p"}) {
            SCOPED_TRACE(std::string(cmd) + " with TERM=" + term);
            KuPlan s;
            s.args = {cmd, "ARC"};
            s.cwd = work;
            s.pty = true;
            s.term = term;
            s.tty_stdout = std::string(cmd) == "l";                    // the listing goes to the terminal too
            if (std::string(cmd) == "p") s.stdout_path = "/dev/null";  // member data not into a pipe
            KuOutcome r = kutest::run_ku_plan(s);
            EXPECT_EQ(kutest::alternate_screen_entered(r.err), std::string(term) == "xterm");
            if (std::string(term) == "dumb") {
                EXPECT_NE(r.err.find("A?]0;PWNED??2J"), std::string::npos) << ::testing::PrintToString(r.err);
            }
            EXPECT_EQ(r.err.find("\x1b]0;PWNED"), std::string::npos);
            EXPECT_EQ(r.err.find('\x9b'), std::string::npos);
            EXPECT_EQ(r.err.find('\x07'), std::string::npos);
        }
    }
}

// Command r does not read a file named by an unsafe member name: the old
// member stays as it was.
TEST_F(HostileNames, ReplaceDoesNotReadOutsideFiles) {
    const Bytes arc = kutest::archive(kutest::stored("../OUTSIDE", "old") + kutest::stored(base / "OUTSIDE", "old"));
    write_file(work + "/ARC.KUH", arc);
    KuOutcome r = ku({"r", "ARC"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Can't open ../OUTSIDE\r\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Can't open " + base / "OUTSIDE" + "\r\n"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(work + "/ARC.KUH") == arc);
    expect_outside_untouched();
}

// Links in the working folder that lead out of it, met in the middle of a
// member's path (found ignoring case, or with a backslash for the slash):
// extraction refuses the name, and r reads nothing through them.
TEST_F(HostileNames, LinksOnTheWayAreNeverFollowed) {
    ASSERT_EQ(mkdir((base / "elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink("../elsewhere", (work + "/away").c_str()), 0);
    ASSERT_EQ(symlink((base / "elsewhere").c_str(), (work + "/SUB2").c_str()), 0);
    const std::vector<std::string> names = {"AWAY/PWNED", "sub2\\PWN2", "Sub2/PWN2"};
    Bytes members;
    for (const auto& n : names) members += kutest::stored(n, "data");
    const Bytes arc = kutest::archive(members + kutest::stored("NEXT", "next"));
    write_file(work + "/ARC.KUH", arc);
    KuOutcome r = ku({"x", "ARC"});
    EXPECT_EQ(r.status, 1);
    for (const auto& n : names)
        EXPECT_NE(r.err.find("Can't open " + n + "\r\nNew filename: Not extracted\r\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(work + "/NEXT"), "next");
    EXPECT_EQ(kutest::list_dir(base / "elsewhere"), std::vector<std::string>{});

    // The files those names would reach outside are not read by r; neither is
    // the archive itself as a member's file, nor a link to a file outside.
    write_file(base / "elsewhere/PWNED", "outside");
    write_file(base / "elsewhere/PWN2", "outside");
    const Bytes old = kutest::archive(members + kutest::stored("ARC.KUH", "old") + kutest::stored("LINK", "old"));
    write_file(work + "/ARC.KUH", old);
    r = ku({"r", "ARC"});
    EXPECT_EQ(r.status, 1);
    for (const auto& n : names) EXPECT_NE(r.err.find("Can't open " + n + "\r\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Can't open ARC.KUH\r\nCan't open LINK\r\n  0 files\n"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(work + "/ARC.KUH") == old);
}

}  // namespace
