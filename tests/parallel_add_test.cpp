// parallel_add_test.cpp: members compressed ahead on several workers give the
// archive and the console bytes of the one-at-a-time run, whatever the members.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "compressor.h"
#include "inprocess.h"
#include "testutil.h"
#include "workers.h"

namespace {

using kutest::Bytes;

// Text-like bytes from a small vocabulary, so that members find matches in
// the window bytes that earlier members left behind.
Bytes words(std::mt19937& rng, size_t n) {
    static const char* const vocab[] = {"the ", "window ", "member ", "archive ", "of ", "bytes ", "and ", "match ",
                                        "tree\n", "{ ", "} ", "return ", "int ", "0x1F, ", "static ", ";\n"};
    Bytes s;
    while (s.size() < n) s += vocab[rng() % 16];
    s.resize(n);
    return s;
}

// A member whose last bytes, TAG, stood twice before it, followed once by
// "alpha" and later by "omega": which one it matches depends on the window
// bytes behind its end. A long member made of it followed by "alpha", every 512
// bytes, leaves exactly those behind in the window.
const Bytes kTagged = "start of the member <<tag>>alpha-one-some filler words here <<tag>>omega-two-more filler text now <<tag>>";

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

// The window bytes a run leaves on its thread are those of its last member,
// however the members were compressed: a later run in the process goes on
// from them.
TEST(ParallelAdd, WindowLeftForTheNextRunIsTheLastMembers) {
    std::mt19937 rng(7);
    kutest::ScratchDir dir;
    std::vector<std::string> args{"ku", "a", "ARC"};
    for (int k = 0; k < 12; k++) {
        std::string name = "S";
        name += std::to_string(k);
        kutest::write_file(dir / name, words(rng, k == 6 ? 20000 : 300 + 40 * static_cast<size_t>(k)));
        args.push_back(name);
    }
    std::vector<std::string> left;
    for (const char* workers : {"1", "8"}) {
        const std::vector<uint8_t> zeros(WINDOW_STATE);
        main_compressor.set_window(zeros.data());
        unlink((dir / "ARC.KUH").c_str());
        kutest::WorkingFolder here(dir.path());
        setenv("KU_THREADS", workers, 1);
        testing::internal::CaptureStderr();
        const int status = kutest::run_ku_main(args);
        testing::internal::GetCapturedStderr();
        unsetenv("KU_THREADS");
        EXPECT_EQ(status, 0);
        const uint8_t* upper = main_compressor.mf->text + WINDOW_SIZE;
        left.emplace_back(reinterpret_cast<const char*>(upper), WINDOW_STATE);
    }
    EXPECT_TRUE(left[0] == left[1]);
}

}  // namespace
