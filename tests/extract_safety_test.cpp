// extract_safety_test.cpp: extraction over existing files under faults: signals
// at seeded moments, a file-size limit, a full file system, damaged members.
// Every file is its old or its new self afterwards, and nothing else is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "clock.h"
#include "kuproc.h"
#include "members.h"
#include "sanitizers.h"
#include "testutil.h"

using kutest::brief;
using kutest::Bytes;
using kutest::KuOutcome;
using kutest::KuPlan;
using kutest::mode_of;
using kutest::read_file;
using kutest::write_file;
using Names = std::vector<std::string>;

namespace {

// The signals a person or a supervisor sends to end a run. ThreadSanitizer
// counts SIGPIPE among the signals a thread causes itself and runs the handler
// the moment it arrives, even inside its own bookkeeping, where the handler's
// first call into the checked C library then waits forever on a lock the
// interrupted code holds. A SIGPIPE sent from outside is tried in the other
// builds; a SIGPIPE from a closed pipe, which comes inside a write, in all.
#ifdef KU_THREAD_CHECKED
constexpr int ENDING[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
#else
constexpr int ENDING[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
#endif

// The members in archive order, each with its new bytes and the old file
// (absent when old is empty and absent_before is set) that extraction replaces.
struct Target {
    std::string path;
    Bytes old_bytes;
    Bytes new_bytes;
    mode_t old_mode;
    bool exists_before;
};

class ExtractSafety : public ::testing::Test {
protected:
    kutest::ScratchDir dir;
    std::string work;  // where ku runs: the archive and the old files
    std::vector<Target> targets;
    Bytes archive;

    void SetUp() override {
        kutest::ScratchDir src;
        ASSERT_EQ(mkdir((src / "SUB").c_str(), 0755), 0);
        targets = {{"SMALL", "old small", "new small", 0600, true},
                   {"SUB/MID", kutest::sample_data(20000, 21), kutest::sample_data(30000, 22), 0640, true},
                   {"BIG", kutest::sample_data(1 << 20, 23), kutest::sample_data(3 << 20, 24), 0604, true},
                   {"LAST", "", "new last", 0, false}};
        std::vector<std::string> args = {"a", "ARC"};
        for (const auto& t : targets) {
            write_file(src / t.path, t.new_bytes);
            args.push_back(t.path);
        }
        KuPlan s;
        s.args = args;
        s.cwd = src.path();
        ASSERT_EQ(kutest::run_ku_plan(s).status, 0);
        archive = read_file(src / "ARC.KUH");
        use_folder(dir.path());
    }

    void use_folder(const std::string& where) {
        work = where;
        mkdir((work + "/SUB").c_str(), 0755);
        put_old_files(archive);
    }

    // The archive and every old file as they were; nothing else.
    void put_old_files(const Bytes& arc) {
        for (const auto& n : kutest::extra_files(work, {"SUB"})) unlink((work + "/" + n).c_str());
        for (const auto& n : kutest::list_dir(work + "/SUB")) unlink((work + "/SUB/" + n).c_str());
        write_file(work + "/ARC.KUH", arc);
        for (const auto& t : targets) {
            if (!t.exists_before) continue;
            write_file(work + "/" + t.path, t.old_bytes);
            ASSERT_EQ(chmod((work + "/" + t.path).c_str(), t.old_mode), 0);
        }
    }

    KuOutcome ku(long fsize = -1) {
        KuPlan s;
        s.args = {"x", "ARC"};
        s.cwd = work;
        s.fsize_limit = fsize;
        s.ignore_sigxfsz = true;
        return kutest::run_ku_plan(s);
    }

    bool is_new(const Target& t) {
        return kutest::file_exists(work + "/" + t.path) && read_file(work + "/" + t.path) == t.new_bytes;
    }
    bool is_old(const Target& t) {
        if (!t.exists_before) return !kutest::file_exists(work + "/" + t.path);
        return read_file(work + "/" + t.path) == t.old_bytes && mode_of(work + "/" + t.path) == t.old_mode;
    }

    // Each file is old or new, new ones come before old ones (the archive's
    // order; with in_order false, as workers may put a new name in place
    // before an earlier member's file replaces its old one, in any order), and
    // no temporary file is left anywhere. Returns how many are new.
    size_t expect_old_or_new(bool in_order = true) {
        size_t done = 0;
        while (done < targets.size() && is_new(targets[done])) done++;
        for (size_t k = done; k < targets.size(); k++)
            EXPECT_TRUE(is_old(targets[k]) || (!in_order && is_new(targets[k])))
                << targets[k].path << " is neither old nor new (" << done << " new)";
        Names top = {"ARC.KUH", "BIG", "SMALL", "SUB"};
        if (kutest::file_exists(work + "/LAST")) top = {"ARC.KUH", "BIG", "LAST", "SMALL", "SUB"};
        EXPECT_EQ(kutest::list_dir(work), top);
        EXPECT_EQ(kutest::list_dir(work + "/SUB"), Names{"MID"});
        return done;
    }
};

TEST_F(ExtractSafety, CompletedExtractionReplacesEachFileKeepingItsBits) {
    const mode_t mask = umask(0);
    umask(mask);
    KuOutcome r = ku();
    EXPECT_EQ(r.status, 0) << brief(r.err);
    EXPECT_EQ(expect_old_or_new(), targets.size());
    for (const auto& t : targets)
        EXPECT_EQ(mode_of(work + "/" + t.path), t.exists_before ? t.old_mode : 0666 & ~mask) << t.path;
}

TEST_F(ExtractSafety, SignalsAtSeededMomentsLeaveOldOrNewFiles) {
    const long long start = kutest::now_us();
    ASSERT_EQ(ku().status, 0);
    const double full_us = static_cast<double>(kutest::now_us() - start);
    constexpr size_t kinds = sizeof ENDING / sizeof ENDING[0];
    std::mt19937 random(2027);
    int interrupted = 0;
    for (int run = 0; run < 40; run++) {
        put_old_files(archive);
        const int sig = ENDING[random() % kinds];
        const long wait_us = static_cast<long>(std::uniform_real_distribution<double>(0, 1.1 * full_us)(random));
        SCOPED_TRACE("run " + std::to_string(run) + ": signal " + std::to_string(sig) + " after " +
                     std::to_string(wait_us) + " us");
        // Every other run one at a time, where the new files come in order.
        const bool one_at_a_time = run % 2 == 1;
        KuPlan s;
        s.args = {"x", "ARC"};
        s.cwd = work;
        if (one_at_a_time) setenv("KU_THREADS", "1", 1);
        kutest::KuChild child(s);
        unsetenv("KU_THREADS");
        child.send_after(wait_us, sig);
        KuOutcome r = child.finish();
        EXPECT_FALSE(r.hung);
        const size_t done = expect_old_or_new(one_at_a_time);
        if (r.status == 128 + sig) {
            interrupted++;
        } else {
            EXPECT_EQ(r.status, 0) << brief(r.err);  // ended before the signal came
            EXPECT_EQ(done, targets.size());
        }
    }
    EXPECT_GT(interrupted, 0);
}

// Writes fail at a file-size limit (a full disk as a process sees it): the
// member being written ends the run, its old file stays.
TEST_F(ExtractSafety, FileSizeLimitKeepsTheOldFile) {
    for (long limit : {0L, 1L, 100L, 8192L, 25000L, 100000L, 1L << 20, (3L << 20) - 1}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        put_old_files(archive);
        KuOutcome r = ku(limit);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("\nUnable to write\n"), std::string::npos) << brief(r.err);
        EXPECT_LT(expect_old_or_new(), targets.size());
        EXPECT_TRUE(is_old(targets[2]));
    }
}

// A small file system that really fills up while BIG is written.
TEST_F(ExtractSafety, FullFileSystemKeepsTheOldFile) {
    kutest::ScratchDir mnt;
    if (mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt.path()};
    use_folder(mnt.path());  // the archive and the old files take about half of it
    KuOutcome r = ku();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nUnable to write\n"), std::string::npos) << brief(r.err);
    EXPECT_EQ(expect_old_or_new(), 2u);
}

// A member that ends the run with a fatal message, before or after some of its
// data is written, leaves its old file; so does one that fails its CRC check.
TEST_F(ExtractSafety, DamagedMemberKeepsTheOldFile) {
    const Target& big = targets[2];
    kutest::Member bad_ext;
    bad_ext.name = "BIG";
    bad_ext.payload = Bytes("xyz\0\0", 5) + "abc";
    bad_ext.origsize = 3;
    bad_ext.first_ext = 9;  // the chain runs past the member
    kutest::Member bad_table;
    bad_table.method = "-lh5-";
    bad_table.name = "BIG";
    bad_table.payload = Bytes(64, '\xFF');  // a t count of 31
    bad_table.origsize = 100000;
    const Bytes stored_big = kutest::stored("BIG", big.new_bytes);
    const Bytes small = kutest::stored("SMALL", "new small");
    const size_t big_at = archive.find("BIG");
    const struct {
        const char* what;
        Bytes arc;
        const char* message;
    } cases[] = {
        {"extension header past the member", kutest::archive(small + kutest::member_bytes(bad_ext)), "\nCan't read\n"},
        {"bad table", kutest::archive(small + kutest::member_bytes(bad_table)), "\nBad table\n"},
        {"stored data cut short", small + stored_big.substr(0, stored_big.size() / 2), "\nCan't read\n"},
        {"compressed data cut short", archive.substr(0, big_at + 40000), "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_old_files(c.arc);
        KuOutcome r = ku();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << brief(r.err);
        EXPECT_TRUE(is_old(big));
        expect_old_or_new();
    }

    kutest::Member wrong_crc;
    wrong_crc.name = "BIG";
    wrong_crc.payload = big.new_bytes;
    wrong_crc.origsize = static_cast<uint32_t>(big.new_bytes.size());
    wrong_crc.crc = static_cast<uint16_t>(kutest::crc16(big.new_bytes) ^ 1);
    put_old_files(kutest::archive(kutest::member_bytes(wrong_crc)));
    KuOutcome r = ku();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("CRC error\r\n"), std::string::npos) << brief(r.err);
    EXPECT_TRUE(is_old(big));
    EXPECT_EQ(kutest::list_dir(work), (Names{"ARC.KUH", "BIG", "SMALL", "SUB"}));
    EXPECT_EQ(kutest::list_dir(work + "/SUB"), Names{"MID"});
}

}  // namespace
