// parallel_add_test.cpp: members compressed ahead on several workers give the
// archive and the console bytes of the one-at-a-time run, whatever the members.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "compressor.h"
#include "inprocess.h"
#include "kuproc.h"
#include "members.h"
#include "testutil.h"
#include "workers.h"
#include "workers_seam.h"

using namespace ku;

namespace {

using kutest::Bytes;

// Text-like bytes from a small vocabulary, so that members find matches in
// the window bytes that earlier members left behind.
Bytes words(std::mt19937& rng, size_t n) {
    static const char* const vocab[] = {"the ", "window ", "member ", "archive ", "of ", "bytes ",
                                        "and ", "match ",  "tree\n",  "{ ",       "} ",  "return ",
                                        "int ", "0x1F, ",  "static ", ";\n"};
    Bytes s;
    while (s.size() < n) s += vocab[rng() % 16];
    s.resize(n);
    return s;
}

// A member whose last bytes, TAG, stood twice before it, followed once by
// "alpha" and later by "omega": which one it matches depends on the window
// bytes behind its end. A long member made of it followed by "alpha", every 512
// bytes, leaves exactly those behind in the window.
const Bytes kTagged =
    "start of the member <<tag>>alpha-one-some filler words here <<tag>>omega-two-more filler text now <<tag>>";

Bytes tagged_cycle() {
    Bytes unit = kTagged + "alpha-one-";
    unit.resize(512, '#');
    Bytes s;
    for (int k = 0; k < 48; k++) s += unit;
    return s;
}

Bytes noise(std::mt19937& rng, size_t n) {
    Bytes s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

struct Corpus {
    std::vector<std::pair<std::string, Bytes>> files;
    std::vector<std::string> links;  // name, target pairs
    std::vector<std::string> names;  // the command line
};

// Members of every kind, in an order where each kind is followed by small
// members that read the window bytes it leaves.
Corpus corpus() {
    std::mt19937 rng(20261223);
    Corpus c;
    auto add = [&](const std::string& name, const Bytes& data) {
        c.files.push_back({name, data});
        c.names.push_back(name);
    };
    auto smalls = [&](const std::string& stem, int count) {
        for (int k = 0; k < count; k++) {
            Bytes previous = c.files.back().second;
            // Some are the start of the one before: their own end runs into its bytes.
            const size_t n = 150 + rng() % 500;
            if (k % 3 == 1 && previous.size() > n)
                add(stem + std::to_string(k), previous.substr(0, n));
            else
                add(stem + std::to_string(k), words(rng, n));
        }
    };
    add("EMPTY", "");
    add("ABC", "abc");
    smalls("FIRST", 30);
    add("BIG.TXT", words(rng, 100000));
    smalls("AFTERBIG", 20);
    add("CYCLE.TXT", tagged_cycle());
    add("TAGGED", kTagged);
    add("NOISE.BIN", noise(rng, 30000));
    smalls("AFTERNOISE", 10);
    // Members whose data outgrows what a member may hold in memory: one that
    // compresses, and one whose compressed bytes run far before it is stored.
    add("LONG.TXT", words(rng, 2 << 20));
    smalls("AFTERLONG", 5);
    add("LONG.BIN", Bytes(1000, 'a') + noise(rng, 2 << 20));
    smalls("AFTERLONGBIN", 5);
    // 8302 bytes: its window slides once, and what it leaves behind the bytes
    // of the member after it is its own end, "alpha", not its start.
    Bytes edge = words(rng, 8192 + kTagged.size());
    edge[kTagged.size()] = 'x';
    add("EDGE.TXT", edge + "alpha");
    add("TAGGED2", kTagged);
    smalls("AFTEREDGE", 10);
    add("EXACT.TXT", words(rng, 8448));
    smalls("AFTEREXACT", 5);
    c.names.push_back("MISSING");
    // A file whose size changes while it is read (it says 0 and gives bytes),
    // and one whose read fails.
    c.links = {"CMDLINE", "/proc/self/cmdline", "MEM", "/proc/self/mem"};
    c.names.push_back("CMDLINE");
    smalls("AFTERCMD", 5);
    c.names.push_back("MEM");
    smalls("AFTERMEM", 5);
    c.names.push_back("MISSING");  // tried again: the first one was not added
    // The same file again (silently once), and another file under a member
    // name taken already.
    c.names.push_back("abc");
    add("dup.txt", words(rng, 300));
    add("DUP.TXT", words(rng, 300));
    smalls("LAST", 8);
    return c;
}

void make(const Corpus& c, const std::string& dir) {
    for (const auto& [name, data] : c.files) kutest::write_file(dir + "/" + name, data);
    for (size_t k = 0; k + 1 < c.links.size(); k += 2)
        ASSERT_EQ(symlink(c.links[k + 1].c_str(), (dir + "/" + c.links[k]).c_str()), 0);
}

kutest::RunResult run(const char* workers, const std::vector<std::string>& args, const std::string& dir) {
    setenv("KU_THREADS", workers, 1);
    kutest::RunResult r = kutest::run_ku(args, dir);
    unsetenv("KU_THREADS");
    return r;
}

struct InProcessRun {
    int status;
    Bytes err;
};

// A run of ku_main here, from a window of zeros (a run goes on from the window
// bytes the one before it in the process left).
InProcessRun run_here(const char* workers, std::vector<std::string> args, const std::string& dir) {
    args.insert(args.begin(), "ku");
    const std::vector<uint8_t> zeros(WINDOW_STATE);
    main_compressor.set_window(zeros.data());
    kutest::WorkingFolder here(dir);
    setenv("KU_THREADS", workers, 1);
    testing::internal::CaptureStderr();
    const int status = kutest::run_ku_main(args);
    const Bytes err = testing::internal::GetCapturedStderr();
    unsetenv("KU_THREADS");
    return {status, err};
}

TEST(ParallelAdd, SameArchiveAndConsoleAsOneAtATime) {
    const Corpus c = corpus();
    kutest::ScratchDir one, many;
    make(c, one.path());
    make(c, many.path());
    std::vector<std::string> args{"a", "ARC"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    const kutest::RunResult a1 = run("1", args, one.path());
    const kutest::RunResult a8 = run("8", args, many.path());
    EXPECT_EQ(a1.status, 1);  // the missing, changed, unreadable and clashing files
    EXPECT_EQ(a8.status, a1.status);
    EXPECT_EQ(a8.err, a1.err);
    const Bytes arc1 = kutest::read_file(one / "ARC.KUH");
    EXPECT_TRUE(kutest::read_file(many / "ARC.KUH") == arc1) << "archives differ";

    // With few files allowed open, no file fails to open ahead of its turn.
    {
        kutest::ScratchDir few;
        make(c, few.path());
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        struct rlimit low = saved;
        low.rlim_cur = 40;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        const kutest::RunResult limited = run("8", args, few.path());
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(limited.err, a1.err);
        EXPECT_TRUE(kutest::read_file(few / "ARC.KUH") == arc1) << "archives differ with few open files";
    }
    EXPECT_NE(a1.err.find("NOISE.BIN .... 100.0%"), std::string::npos) << a1.err;
    const size_t long_bin = a1.err.find("Adding LONG.BIN .");
    ASSERT_NE(long_bin, std::string::npos);
    EXPECT_EQ(a1.err.substr(a1.err.find('\r', long_bin) - 7, 9), " 100.0%\r\n");
    EXPECT_NE(a1.err.find("CMDLINE changed while it was read"), std::string::npos);
    EXPECT_NE(a1.err.find("Can't read MEM"), std::string::npos);

    // Adding them again over that archive; and replacing half of them.
    const kutest::RunResult again1 = run("1", args, one.path());
    const kutest::RunResult again8 = run("8", args, many.path());
    EXPECT_EQ(again8.err, again1.err);
    EXPECT_TRUE(kutest::read_file(many / "ARC.KUH") == kutest::read_file(one / "ARC.KUH"));
    std::vector<std::string> half{"r", "ARC"};
    for (size_t k = 0; k < c.names.size(); k += 2) half.push_back(c.names[k]);
    const kutest::RunResult r1 = run("1", half, one.path());
    const kutest::RunResult r8 = run("8", half, many.path());
    EXPECT_EQ(r8.status, r1.status);
    EXPECT_EQ(r8.err, r1.err);
    EXPECT_TRUE(kutest::read_file(many / "ARC.KUH") == kutest::read_file(one / "ARC.KUH"));
}

// A worker takes several members at a time, and the short ones after a longer
// member reach the workers only once its window is known, behind later ones.
// A member compressed ahead that outgrows what it may hold waits for its turn
// with its worker, so no worker may hold an earlier one behind it.
TEST(ParallelAdd, NoMemberIsHeldBehindALaterOneThatWaitsForItsTurn) {
    std::mt19937 rng(17);
    const Bytes stored = noise(rng, 270000);  // stored: more than a member may hold before its turn
    // Words of random letters: slow to compress, so that members queue.
    auto letters = [&rng](size_t n) {
        Bytes t;
        while (t.size() < n) {
            for (unsigned k = 2 + rng() % 8; k > 0; k--) t += static_cast<char>('a' + rng() % 26);
            t += ' ';
        }
        t.resize(n);
        return t;
    };
    kutest::ScratchDir one, two;
    std::vector<std::string> args{"a", "ARC"};
    for (int g = 0; g < 12; g++) {
        std::vector<std::pair<std::string, Bytes>> files{{kutest::numbered("S", g), letters(10000)}};
        for (int k = 0; k < 10; k++) files.push_back({"W" + std::to_string(g) + "_" + std::to_string(k), letters(800)});
        for (int k = 0; k < 6; k++) {
            const size_t at = static_cast<size_t>(k);
            files.push_back(
                {"B" + std::to_string(g) + "_" + std::to_string(k), stored.substr(at) + stored.substr(0, at)});
        }
        for (const auto& [name, data] : files) {
            kutest::write_file(one / name, data);
            kutest::write_file(two / name, data);
            args.push_back(name);
        }
    }
    const kutest::RunResult a1 = run("1", args, one.path());
    kutest::KuPlan plan;
    plan.args = args;
    plan.cwd = two.path();
    plan.time_limit = 120;
    setenv("KU_THREADS", "2", 1);
    const kutest::KuOutcome a2 = kutest::run_ku_plan(plan);
    unsetenv("KU_THREADS");
    ASSERT_FALSE(a2.hung);
    EXPECT_EQ(a2.status, a1.status);
    EXPECT_EQ(a2.err, a1.err);
    EXPECT_TRUE(kutest::read_file(two / "ARC.KUH") == kutest::read_file(one / "ARC.KUH")) << "archives differ";
}

// The window bytes a run leaves on its thread are those of its last member,
// however the members were compressed: a later run in the process goes on
// from them.
TEST(ParallelAdd, WindowLeftForTheNextRunIsTheLastMembers) {
    std::mt19937 rng(7);
    kutest::ScratchDir dir;
    std::vector<std::string> args{"a", "ARC"};
    for (int k = 0; k < 12; k++) {
        const std::string name = kutest::numbered("S", k);
        kutest::write_file(dir / name, words(rng, k == 6 ? 20000 : 300 + 40 * static_cast<size_t>(k)));
        args.push_back(name);
    }
    std::vector<std::string> left;
    for (const char* workers : {"1", "8"}) {
        unlink((dir / "ARC.KUH").c_str());
        EXPECT_EQ(run_here(workers, args, dir.path()).status, 0);
        const uint8_t* upper = main_compressor.mf->text + WINDOW_SIZE;
        left.emplace_back(reinterpret_cast<const char*>(upper), WINDOW_STATE);
    }
    EXPECT_TRUE(left[0] == left[1]);
}

// Window bytes are the base with each member's first fill written over its
// start in turn, past the point where the fills are written out into a new
// base; a copy taken earlier keeps the bytes it had while more fills go on.
TEST(ParallelAdd, WindowBytesAreEachFillOverThoseBefore) {
    std::mt19937 rng(3);
    std::vector<uint8_t> expect(WINDOW_STATE);
    for (uint8_t& b : expect) b = static_cast<uint8_t>(rng());
    WindowBytes w{std::make_shared<const std::vector<uint8_t>>(expect), {}};
    WindowBytes early;
    std::vector<uint8_t> early_expect;
    for (size_t k = 0; k < 70; k++) {
        std::vector<uint8_t> head((k * 397) % 900);  // some empty, some longer than the ones before
        for (uint8_t& b : head) b = static_cast<uint8_t>(rng());
        std::copy(head.begin(), head.end(), expect.begin());
        w.put(std::make_shared<const std::vector<uint8_t>>(std::move(head)));
        std::vector<uint8_t> got(WINDOW_STATE);
        w.copy_to(got.data());
        ASSERT_TRUE(got == expect) << "after fill " << k;
        if (k == 10) {
            early = w;
            early_expect = expect;
        }
    }
    std::vector<uint8_t> got(WINDOW_STATE);
    early.copy_to(got.data());
    EXPECT_TRUE(got == early_expect);
}

// The archive's bytes put in place of the old ones as a chosen member's
// compression begins ahead: the walk of command r then meets a member that its
// look through the headers did not foresee.
struct Swap {
    static std::string path, member;
    static Bytes bytes;
    static bool done;
    // The new bytes written over the old ones in place, the archive's length
    // unchanged: rewriting the whole file would leave it short for a moment, and
    // the walk reading it then would end the run ("Header sum error").
    static void overwrite_changed_bytes() {
        const Bytes old = kutest::read_file(path);
        ASSERT_EQ(old.size(), bytes.size());
        size_t first = 0, end = bytes.size();
        while (first < end && old[first] == bytes[first]) first++;
        while (end > first && old[end - 1] == bytes[end - 1]) end--;
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, bytes.data() + first, end - first, static_cast<off_t>(first)),
                  static_cast<ssize_t>(end - first));
        close(fd);
    }
    static bool at(const char* name, bool) {
        static std::mutex mu;  // asked on any thread
        std::lock_guard<std::mutex> lock(mu);
        if (!done && member == name) {
            done = true;
            overwrite_changed_bytes();
        }
        return false;
    }
};
std::string Swap::path, Swap::member;
Bytes Swap::bytes;
bool Swap::done;

// A member the walk of command r meets where another was foreseen (the archive
// changed under it) is replaced one at a time from there, from the window bytes
// the members before it left: archive and console are those of the one-at-a-time
// run over the changed archive.
TEST(ParallelAdd, ReplaceGoesOnAloneFromAMemberNotForeseen) {
    std::mt19937 rng(5);
    kutest::ScratchDir one, many;
    Bytes before, after;
    for (int k = 0; k < 10; k++) {
        const std::string name = kutest::numbered("M", k);
        // Old members far longer than the walk's read buffer, so that it has not
        // read the sixth header yet when the bytes change.
        const Bytes old_data = noise(rng, 20000);
        before += kutest::stored(name, old_data);
        after += kutest::stored(k == 5 ? "Q5" : name, old_data);
        // The fifth leaves window bytes that decide a match near the end of the
        // member after it.
        const Bytes data = k == 4 ? tagged_cycle() : words(rng, 3000 + 500 * static_cast<size_t>(k));
        kutest::write_file(one / name, data);
        kutest::write_file(many / name, data);
    }
    const Bytes q5 = kTagged;
    kutest::write_file(one / "Q5", q5);
    kutest::write_file(many / "Q5", q5);
    kutest::write_file(one / "ARC.KUH", kutest::archive(after));
    kutest::write_file(many / "ARC.KUH", kutest::archive(before));

    const InProcessRun alone = run_here("1", {"r", "ARC"}, one.path());
    Swap::path = many / "ARC.KUH";
    Swap::member = "M1";
    Swap::bytes = kutest::archive(after);
    Swap::done = false;
    seam::job_allocation_fails = Swap::at;
    const InProcessRun ahead = run_here("8", {"r", "ARC"}, many.path());
    seam::job_allocation_fails = nullptr;

    ASSERT_TRUE(Swap::done);
    EXPECT_EQ(alone.status, 0);
    EXPECT_NE(alone.err.find("Replacing Q5 "), std::string::npos) << alone.err;
    EXPECT_EQ(ahead.status, alone.status);
    EXPECT_EQ(ahead.err, alone.err);
    EXPECT_TRUE(kutest::read_file(many / "ARC.KUH") == kutest::read_file(one / "ARC.KUH")) << "archives differ";
}

}  // namespace
