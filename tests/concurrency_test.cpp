// concurrency_test.cpp: several ku runs changing one archive at once: each
// waits for the update lock, so the archive ends up with every run's change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kuproc.h"
#include "members.h"
#include "testutil.h"

using kutest::Bytes;
using kutest::KuOutcome;
using kutest::KuPlan;
using kutest::numbered;
using kutest::read_file;
using kutest::write_file;

namespace {

// Starts all runs before any is waited for; gives their outcomes.
std::vector<KuOutcome> run_together(const std::vector<KuPlan>& specs) {
    std::vector<std::unique_ptr<kutest::KuChild>> children;
    for (const auto& s : specs) children.push_back(std::make_unique<kutest::KuChild>(s));
    std::vector<KuOutcome> outcomes;
    for (auto& c : children) outcomes.push_back(c->finish());
    return outcomes;
}

using Contents = std::vector<std::pair<std::string, Bytes>>;

// Names and sizes, for a readable failure message.
std::string outline(const Contents& c) {
    std::string s;
    for (const auto& [name, data] : c) s += name + ":" + std::to_string(data.size()) + " ";
    return s;
}

// The members of an archive, extracted into a fresh folder: name to bytes.
Contents contents(const std::string& archive) {
    kutest::ScratchDir out;
    KuPlan s;
    s.args = {"x", archive};
    s.cwd = out.path();
    KuOutcome r = kutest::run_ku_plan(s);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    std::vector<std::pair<std::string, Bytes>> got;
    for (const auto& n : kutest::list_dir(out.path())) got.emplace_back(n, read_file(out / n));
    return got;
}

// Eight runs add different files and four delete old members, half of them
// from another folder (the archive named by its path): no update is lost.
TEST(FaultConcurrency, ManyRunsOnOneArchive) {
    for (bool start_empty : {true, false}) {
        SCOPED_TRACE(start_empty ? "no archive at first" : "an archive of four members at first");
        kutest::ScratchDir dir, other;
        std::vector<std::pair<std::string, Bytes>> expected;
        for (int k = 0; k < 8; k++) {
            const std::string name = numbered("F", k);
            const Bytes data =
                kutest::sample_data(60000 + 5000 * static_cast<size_t>(k), 20 + static_cast<unsigned>(k));
            write_file(dir / name, data);
            write_file(other / name, data);
            expected.emplace_back(name, data);
        }
        Bytes old_members;
        if (!start_empty) {
            for (int k = 0; k < 4; k++) old_members += kutest::stored(numbered("D", k), numbered("old ", k));
            write_file(dir / "ARC.KUH", kutest::archive(old_members));
        }
        std::vector<KuPlan> specs;
        for (int k = 0; k < 8; k++) {
            KuPlan s;
            const bool elsewhere = k % 2 == 1;
            s.args = {"a", elsewhere ? dir / "ARC.KUH" : "ARC", numbered("F", k)};
            s.cwd = elsewhere ? other.path() : dir.path();
            specs.push_back(s);
            if (!start_empty && k < 4) {
                KuPlan d;
                d.args = {"d", elsewhere ? dir / "ARC.KUH" : "ARC", numbered("D", k)};
                d.cwd = s.cwd;
                specs.push_back(d);
            }
        }
        for (const auto& r : run_together(specs)) {
            EXPECT_FALSE(r.hung);
            EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
        }
        const Contents got = contents(dir / "ARC.KUH");
        EXPECT_EQ(outline(got), outline(expected));
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(kutest::extra_files(dir.path(), {"ARC.KUH", "F0", "F1", "F2", "F3", "F4", "F5", "F6", "F7"}),
                  std::vector<std::string>{});
        EXPECT_EQ(kutest::list_dir(other.path()).size(), 8u);
    }
}

// A run that replaces and a run that deletes, many times over.
TEST(FaultConcurrency, ReplaceAndDeleteAtOnce) {
    kutest::ScratchDir dir;
    const Bytes a = kutest::sample_data(200000, 30), b = kutest::sample_data(1000, 31);
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_file(dir / "ARC.KUH", kutest::archive(kutest::stored("A", "old a") + kutest::stored("B", b)));
        write_file(dir / "A", a);
        KuPlan r, d;
        r.args = {"r", "ARC", "A"};
        d.args = {"d", "ARC", "B"};
        r.cwd = d.cwd = dir.path();
        for (const auto& o : run_together({r, d})) {
            EXPECT_FALSE(o.hung);
            EXPECT_EQ(o.status, 0);
        }
        const Contents got = contents(dir / "ARC.KUH");
        EXPECT_EQ(outline(got), "A:200000 ");
        EXPECT_TRUE((got == Contents{{"A", a}}));
        EXPECT_EQ(kutest::list_dir(dir.path()), (std::vector<std::string>{"A", "ARC.KUH"}));
    }
}

// Runs that only read (l, x) while another replaces the archive see the old
// archive or the new one, never a mix: they always succeed.
TEST(FaultConcurrency, ReadersDuringAnUpdate) {
    kutest::ScratchDir dir;
    const Bytes big = kutest::sample_data(400000, 32);
    write_file(dir / "BIG", big);
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_file(dir / "ARC.KUH", kutest::archive(kutest::stored("A", "a") + kutest::stored("B", "b")));
        std::vector<KuPlan> specs;
        KuPlan add;
        add.args = {"a", "ARC", "BIG"};
        add.cwd = dir.path();
        specs.push_back(add);
        std::vector<std::unique_ptr<kutest::ScratchDir>> outs;
        for (int k = 0; k < 6; k++) {
            KuPlan r;
            outs.push_back(std::make_unique<kutest::ScratchDir>());
            r.args = {k % 2 ? "l" : "x", dir / "ARC.KUH"};
            r.cwd = outs.back()->path();
            specs.push_back(r);
        }
        for (const auto& o : run_together(specs)) {
            EXPECT_FALSE(o.hung);
            EXPECT_EQ(o.status, 0) << o.err.substr(0, 300);
        }
    }
}

// Runs as user 65534 in a folder it may write and search but not read (0333),
// where the folder cannot be locked: the archive file itself carries the lock,
// so fifteen runs at once each add their member.
TEST(FaultConcurrency, FolderThatCannotBeRead) {
    if (!kutest::unprivileged_can_run()) GTEST_SKIP() << "user 65534 cannot run the built ku from here";
    kutest::ScratchDir dir;
    Contents expected = {{"OLD", "the first member"}};
    write_file(dir / "ARC.KUH", kutest::archive(kutest::stored("OLD", "the first member")));
    ASSERT_EQ(chmod((dir / "ARC.KUH").c_str(), 0644), 0);
    std::vector<KuPlan> specs;
    for (int k = 0; k < 15; k++) {
        const std::string name = numbered("F", k);
        const Bytes data = kutest::sample_data(30000 + 3000 * static_cast<size_t>(k), 40 + static_cast<unsigned>(k));
        write_file(dir / name, data);
        ASSERT_EQ(chmod((dir / name).c_str(), 0644), 0);
        expected.emplace_back(name, data);
        KuPlan s;
        s.args = {"a", "ARC", name};
        s.cwd = dir.path();
        s.unprivileged = true;
        specs.push_back(s);
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(chmod(dir.path().c_str(), 0333), 0);
    for (const auto& r : run_together(specs)) {
        EXPECT_FALSE(r.hung);
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    const Contents got = contents(dir / "ARC.KUH");
    EXPECT_EQ(outline(got), outline(expected));
    EXPECT_TRUE(got == expected);
    std::vector<std::string> keep = {"ARC.KUH"};
    for (const auto& [name, data] : expected)
        if (name != "OLD") keep.push_back(name);
    EXPECT_EQ(kutest::extra_files(dir.path(), keep), std::vector<std::string>{});
}

// The same folder with no archive yet: nothing can be locked, so the run ends
// with a clear message and status 1 before it changes anything.
TEST(FaultConcurrency, NoArchiveYetInAFolderThatCannotBeRead) {
    if (!kutest::unprivileged_can_run()) GTEST_SKIP() << "user 65534 cannot run the built ku from here";
    kutest::ScratchDir dir;
    write_file(dir / "F", "data");
    ASSERT_EQ(chmod((dir / "F").c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0333), 0);
    KuPlan s;
    s.args = {"a", "ARC", "F"};
    s.cwd = dir.path();
    s.unprivileged = true;
    const KuOutcome r = kutest::run_ku_plan(s);
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nCan't lock archive 'ARC'\n"), std::string::npos) << r.err.substr(0, 300);
    EXPECT_EQ(r.err.find("Adding"), std::string::npos);
    EXPECT_EQ(kutest::list_dir(dir.path()), std::vector<std::string>{"F"});
}

}  // namespace
