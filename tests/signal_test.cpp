// signal_test.cpp: SIGINT, SIGTERM, SIGHUP and SIGQUIT at random moments of
// ku a and ku d: the archive is the old or the new one, whole, nothing is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "clock.h"
#include "kuproc.h"
#include "members.h"
#include "testutil.h"

using kutest::Bytes;
using kutest::has_unnamed_files;
using kutest::KuOutcome;
using kutest::KuPlan;
using kutest::read_file;
using kutest::write_file;

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// args name the archive as "@ARC"; elsewhere puts it on another file system
// than the current folder, so that the replace goes through a copy.
struct Scenario {
    const char* what;
    std::vector<std::string> args;
    int runs;
    bool elsewhere;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.what; }

class SignalDuringUpdate : public ::testing::TestWithParam<Scenario> {
protected:
    kutest::ScratchDir dir;
    Bytes old_archive, new_archive;
    std::vector<std::string> files;
    double full_us = 0;
    std::string other;     // the archive's folder when elsewhere
    std::string arc_path;  // the archive file

    void SetUp() override {
        arc_path = dir / "ARC.KUH";
        if (GetParam().elsewhere) {
            struct stat a, b;
            if (stat("/dev/shm", &a) != 0 || stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
                GTEST_SKIP() << "no second file system at /dev/shm";
            char pattern[] = "/dev/shm/kusignalXXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            other = pattern;
            arc_path = other + "/ARC.KUH";
        }
        write_file(dir / "BIG", kutest::sample_data(3 << 20, 7));
        write_file(dir / "SMALL", "small");
        write_file(dir / "MORE", kutest::sample_data(20000, 8));
        ASSERT_EQ(ku({"a", "@ARC", "BIG", "SMALL"}).status, 0);
        old_archive = read_file(arc_path);
        files = kutest::list_dir(dir.path());
        // The new archive, and how long ku takes to make it.
        const long long start = kutest::now_us();
        KuOutcome r = ku(GetParam().args);
        full_us = static_cast<double>(kutest::now_us() - start);
        ASSERT_EQ(r.status, 0);
        new_archive = read_file(arc_path);
        ASSERT_FALSE(new_archive == old_archive);
    }
    void TearDown() override {
        if (other.empty()) return;
        for (const auto& n : kutest::list_dir(other)) unlink((other + "/" + n).c_str());
        rmdir(other.c_str());
    }
    std::vector<std::string> with_archive(std::vector<std::string> args) {
        for (auto& a : args)
            if (a == "@ARC") a = other.empty() ? "ARC" : arc_path;
        return args;
    }
    // The scenario's command on the old archive, sent sig after wait_us.
    KuOutcome interrupted_run(int sig, long wait_us, bool pty) {
        write_file(arc_path, old_archive);
        KuPlan s;
        s.args = with_archive(GetParam().args);
        s.cwd = dir.path();
        s.pty = pty;
        kutest::KuChild child(s);
        child.pump(0);
        kutest::pause_us(wait_us);
        child.send(sig);
        return child.finish();
    }
    KuOutcome ku(std::vector<std::string> args) {
        KuPlan s;
        s.args = with_archive(std::move(args));
        s.cwd = dir.path();
        return kutest::run_ku_plan(s);
    }
};

TEST_P(SignalDuringUpdate, ArchiveIsOldOrNewAndNothingIsLeft) {
    std::mt19937 random(12345);
    int interrupted = 0;
    for (int run = 0; run < GetParam().runs; run++) {
        const int sig = kSignals[random() % 4];
        const bool pty = run % 3 == 0;
        const long wait_us = static_cast<long>(std::uniform_real_distribution<double>(0, 1.1 * full_us)(random));
        SCOPED_TRACE("run " + std::to_string(run) + ": signal " + std::to_string(sig) + " after " +
                     std::to_string(wait_us) + " us" + (pty ? " on a terminal" : ""));
        KuOutcome r = interrupted_run(sig, wait_us, pty);
        EXPECT_FALSE(r.hung);
        const Bytes now = read_file(arc_path);
        EXPECT_TRUE(now == old_archive || now == new_archive) << "archive of " << now.size() << " bytes";
        EXPECT_EQ(kutest::extra_files(dir.path(), files), std::vector<std::string>{});
        if (!other.empty()) {
            EXPECT_EQ(kutest::list_dir(other), std::vector<std::string>{"ARC.KUH"});
            for (const auto& n : kutest::extra_files(other, {"ARC.KUH"})) unlink((other + "/" + n).c_str());
        }
        if (r.status == 128 + sig) {
            interrupted++;
        } else {
            EXPECT_EQ(r.status, 0);  // ended before the signal came
            EXPECT_TRUE(now == new_archive);
        }
        if (pty) {
            EXPECT_TRUE(kutest::alternate_screen_left(r.err));
        }
        // Leftovers would spoil the next run's check.
        for (const auto& n : kutest::extra_files(dir.path(), files)) unlink((dir / n).c_str());
    }
    EXPECT_GT(interrupted, 0);
}

// SIGKILL, which no handler sees: where unnamed files can be made, the
// temporary archive (in the archive's own folder) has no name while it is
// written, so nothing is left behind.
TEST_P(SignalDuringUpdate, KillLeavesNothingNamed) {
    if (!has_unnamed_files(dir.path()) || (!other.empty() && !has_unnamed_files(other)))
        GTEST_SKIP() << "no unnamed files on this file system";
    std::mt19937 random(4242);
    int killed = 0;
    for (int run = 0; run < GetParam().runs / 2; run++) {
        const long wait_us = static_cast<long>(std::uniform_real_distribution<double>(0, 1.1 * full_us)(random));
        SCOPED_TRACE("run " + std::to_string(run) + ": SIGKILL after " + std::to_string(wait_us) + " us");
        KuOutcome r = interrupted_run(SIGKILL, wait_us, false);
        EXPECT_FALSE(r.hung);
        const Bytes now = read_file(arc_path);
        EXPECT_TRUE(now == old_archive || now == new_archive) << "archive of " << now.size() << " bytes";
        std::vector<std::string> left = kutest::extra_files(dir.path(), files);
        if (!other.empty())
            for (const auto& n : kutest::extra_files(other, {"ARC.KUH"})) left.push_back(other + "/" + n);
        // A name exists only in the instant between naming the finished file
        // and renaming it over the archive; a run killed just then leaves the
        // whole new archive under it, and the old archive in place.
        for (const auto& n : left) {
            const std::string path = n[0] == '/' ? n : dir / n;
            EXPECT_TRUE(now == old_archive && read_file(path) == new_archive) << n << " left behind";
            unlink(path.c_str());
        }
        if (r.status == 128 + SIGKILL) killed++;
    }
    EXPECT_GT(killed, 0);
}

INSTANTIATE_TEST_SUITE_P(Fault, SignalDuringUpdate,
                         ::testing::Values(Scenario{"add", {"a", "@ARC", "MORE", "BIG"}, 45, false},
                                           Scenario{"delete", {"d", "@ARC", "SMALL"}, 45, false},
                                           Scenario{"add_elsewhere", {"a", "@ARC", "MORE", "BIG"}, 24, true},
                                           Scenario{"delete_elsewhere", {"d", "@ARC", "SMALL"}, 24, true}),
                         [](const ::testing::TestParamInfo<Scenario>& p) { return std::string(p.param.what); });

// Command l on archive in dir, its console on a pseudo-terminal.
KuPlan listing_on_a_terminal(const kutest::ScratchDir& dir, const std::string& archive) {
    KuPlan s;
    s.args = {"l", archive};
    s.cwd = dir.path();
    s.pty = true;
    s.tty_stdout = true;  // l shows its console only with its listing's terminal
    return s;
}

// Signals while the console is shown: the terminal leaves the alternate screen
// whichever signal ends the run, and the fatal-error path leaves it too.
TEST(FaultTerminal, AlternateScreenIsLeftOnEveryWayOut) {
    kutest::ScratchDir dir;
    write_file(dir / "ARC.KUH", kutest::archive(kutest::stored("A", "abc")));
    for (int sig : kSignals) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        kutest::KuChild child(listing_on_a_terminal(dir, "ARC"));
        // The final two-second wait: the console is on the screen.
        ASSERT_TRUE(child.wait_for_err("files", 10000));
        child.send(sig);
        KuOutcome r = child.finish();
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_TRUE(kutest::alternate_screen_entered(r.err));
        EXPECT_TRUE(kutest::alternate_screen_left(r.err));
    }
    write_file(dir / "BAD.KUH", "\x05");
    KuOutcome r = kutest::run_ku_plan(listing_on_a_terminal(dir, "BAD"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(kutest::alternate_screen_entered(r.err));
    EXPECT_TRUE(kutest::alternate_screen_left(r.err));
    EXPECT_NE(r.err.find("Header sum error"), std::string::npos);
}

// Signals in the first milliseconds, while ku enters the terminal: whenever
// the alternate screen was entered, it is left.
TEST(FaultTerminal, SignalsWhileTheConsoleIsBeingDrawn) {
    kutest::ScratchDir dir;
    write_file(dir / "ARC.KUH", kutest::archive(kutest::stored("A", "abc")));
    const KuPlan s = listing_on_a_terminal(dir, "ARC");
    // How long ku takes to show the console on this build and machine.
    long enter_us = 0;
    {
        const long long start = kutest::now_us();
        kutest::KuChild child(s);
        ASSERT_TRUE(child.wait_for_err("\x1b[?1049h", 10000));
        enter_us = static_cast<long>(kutest::now_us() - start);
        child.send(SIGTERM);
        child.finish();
    }
    std::mt19937 random(777);
    for (int run = 0; run < 100; run++) {
        const int sig = kSignals[random() % 4];
        const long wait_us = static_cast<long>(random() % static_cast<unsigned>(2 * enter_us + 1));
        SCOPED_TRACE("run " + std::to_string(run) + ": signal " + std::to_string(sig) + " after " +
                     std::to_string(wait_us) + " us");
        kutest::KuChild child(s);
        kutest::pause_us(wait_us);
        child.send(sig);
        KuOutcome r = child.finish();
        EXPECT_FALSE(r.hung);
        EXPECT_TRUE(kutest::alternate_screen_left(r.err))
            << "status " << r.status << ", terminal output ending "
            << ::testing::PrintToString(r.err.substr(r.err.size() > 60 ? r.err.size() - 60 : 0));
    }
}

}  // namespace
