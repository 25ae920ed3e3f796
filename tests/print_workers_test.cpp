// print_workers_test.cpp: ku p with members decoded ahead on workers against ku
// p one at a time: the same standard output, console bytes and status.
//
// Each archive holds many small members, large ones (several slabs), stored,
// empty, unknown-method and extension-header members and a CRC error; some
// add a damaged member or header in the middle. Each is printed with standard
// output into its own file, into one file with standard error (where the
// order of the two streams' bytes shows), and under a file-size limit that
// stops the run in the middle.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "kuproc.h"
#include "members.h"
#include "streamwriter.h"
#include "testutil.h"

using kutest::Bytes;

namespace {

// Text that compresses, different for each seed.
Bytes text(size_t n, unsigned seed) {
    static const char* words[] = {"archive ", "member ", "window ", "block ", "code ", "tree\n", "match ", "the "};
    Bytes b;
    while (b.size() < n) {
        seed = seed * 1103515245u + 12345u;
        b += words[(seed >> 16) % 8];
    }
    b.resize(n);
    return b;
}

// The archive ku a makes of the files (one at a time), without its end marker.
Bytes added(kutest::ScratchDir& dir, const std::vector<std::pair<std::string, Bytes>>& files) {
    std::vector<std::string> args = {"a", "SRC"};
    for (const auto& f : files) {
        kutest::write_file(dir / f.first, f.second);
        args.push_back(f.first);
    }
    setenv("KU_THREADS", "1", 1);
    const auto r = kutest::run_ku(args, dir.path());
    unsetenv("KU_THREADS");
    EXPECT_EQ(r.status, 0) << kutest::brief(r.err);
    const Bytes arc = kutest::read_file(dir / "SRC.KUH");
    return arc.substr(0, arc.size() - 1);
}

kutest::Member member(const std::string& method, const std::string& name, const Bytes& payload, uint32_t size,
                      uint16_t crc) {
    kutest::Member m;
    m.method = method;
    m.name = name;
    m.payload = payload;
    m.origsize = size;
    m.crc = crc;
    return m;
}

// A block header whose t code is over-full: "Bad table".
Bytes bad_table() {
    kutest::BitWriter w;
    w.put(16, 5);
    w.put(5, 3);
    for (int k = 0; k < 3; k++) w.put_len(1);
    w.put(2, 0);
    return w.bytes();
}

struct Corpus {
    Bytes front, back;  // members before and after the one of the row
};

Corpus corpus(kutest::ScratchDir& dir) {
    std::vector<std::pair<std::string, Bytes>> first, second;
    for (unsigned k = 0; k < 300; k++)
        first.push_back({kutest::numbered("S", static_cast<int>(k)), text(200 + 7 * k % 400, k)});
    first.push_back({"LARGE1", text(400000, 1000)});
    first.push_back({"EMPTY", ""});
    first.push_back({"RANDOM", kutest::sample_data(50000, 7)});
    for (unsigned k = 0; k < 200; k++)
        second.push_back({kutest::numbered("T", static_cast<int>(k)), text(300 + 3 * k, 2000 + k)});
    second.push_back({"LARGE2", text(300000, 3000)});
    Corpus c;
    c.front = added(dir, first);
    kutest::Member ext = member("-lh0-", "EXT", Bytes("abcde\0\0", 7) + "extended", 8, kutest::crc16("extended"));
    ext.first_ext = 7;
    c.front += kutest::member_bytes(member("-lh6-", "UNKNOWN", "??", 2, 0x1234)) + kutest::member_bytes(ext) +
               kutest::member_bytes(member("-lh0-", "BADCRC", "data", 4, 0x4321));
    c.back = added(dir, second);
    return c;
}

struct Outcome {
    int status;
    Bytes out, err;
};

enum class To { own_file, with_console, size_limit };

Outcome print(const std::string& dir, To to) {
    kutest::KuPlan s;
    s.cwd = dir;
    s.stdout_path = dir + "/OUT";
    if (to == To::with_console) {
        // One open file for both streams, as a shell's 2>&1 gives.
        const auto r = kutest::run_program({"/bin/sh", "-c", "exec \"$0\" p ARC >OUT 2>&1", kutest::ku_binary()}, dir);
        return {r.status, kutest::read_file(dir + "/OUT"), r.err};
    }
    s.args = {"p", "ARC"};
    if (to == To::size_limit) {
        s.fsize_limit = 600000;
        s.ignore_sigxfsz = true;
    }
    const kutest::KuOutcome r = kutest::run_ku_plan(s);
    EXPECT_FALSE(r.hung);
    return {r.status, kutest::read_file(dir + "/OUT"), r.err};
}

TEST(PrintWorkers, TheSameBytesAndTextAsOneAtATime) {
    kutest::ScratchDir dir;
    const Corpus c = corpus(dir);
    kutest::Member broken_ext = member("-lh0-", "BROKENEXT", Bytes("\x01\x00", 2) + "data", 4, 0);
    broken_ext.first_ext = 1;
    const struct {
        const char* what;
        Bytes middle;
        int status;
    } rows[] = {
        {"sound members", "", 1},
        {"a damaged table in the middle", kutest::member_bytes(member("-lh5-", "BADTABLE", bad_table(), 20000, 0)), 1},
        {"a broken extension chain in the middle", kutest::member_bytes(broken_ext), 1},
        {"a damaged header in the middle", Bytes("\x30\x00", 2) + Bytes(48, 'x'), 1},
        {"a stored member shorter than its size says",
         kutest::member_bytes(member("-lh0-", "SHORT", kutest::sample_data(200000, 9), 300000, 0)), 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        kutest::write_file(dir / "ARC.KUH", kutest::archive(c.front + row.middle + c.back));
        for (To to : {To::own_file, To::with_console, To::size_limit}) {
            SCOPED_TRACE(to == To::own_file       ? "into a file of its own"
                         : to == To::with_console ? "into one file with the console"
                                                  : "under a file-size limit");
            setenv("KU_THREADS", "1", 1);
            const Outcome one = print(dir.path(), to);
            EXPECT_EQ(one.status, row.status);
            for (const char* threads : {"2", "8", "16"}) {
                SCOPED_TRACE(std::string("KU_THREADS=") + threads);
                setenv("KU_THREADS", threads, 1);
                const Outcome many = print(dir.path(), to);
                EXPECT_EQ(many.status, one.status);
                EXPECT_EQ(many.err, one.err);
                EXPECT_TRUE(many.out == one.out)
                    << "standard output: " << many.out.size() << " bytes against " << one.out.size();
            }
            unsetenv("KU_THREADS");
        }
    }
}

// A run whose members fit one batch, or that holds one large member, goes one
// at a time on the walk's thread with no worker started: still the same bytes,
// text and status, also when a damaged header follows them.
TEST(PrintWorkers, ARunOfOneBatchTheSameAsOneAtATime) {
    kutest::ScratchDir dir;
    const Bytes small = added(dir, {{"A", text(300, 1)}, {"B", text(500, 2)}, {"C", ""}});
    const Bytes large = added(dir, {{"LARGE", text(400000, 3)}});
    const Bytes damaged = Bytes("\x30\x00", 2) + Bytes(48, 'x');
    const struct {
        const char* what;
        Bytes members;
        int status;
    } rows[] = {
        {"three small members", small, 0},
        {"one large member", large, 0},
        {"small members, then a damaged header", small + damaged, 1},
        {"one large member, then a damaged header", large + damaged, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        kutest::write_file(dir / "ARC.KUH", kutest::archive(row.members));
        for (To to : {To::own_file, To::with_console}) {
            setenv("KU_THREADS", "1", 1);
            const Outcome one = print(dir.path(), to);
            EXPECT_EQ(one.status, row.status);
            for (const char* threads : {"2", "8"}) {
                SCOPED_TRACE(std::string("KU_THREADS=") + threads);
                setenv("KU_THREADS", threads, 1);
                const Outcome many = print(dir.path(), to);
                EXPECT_EQ(many.status, one.status);
                EXPECT_EQ(many.err, one.err);
                EXPECT_TRUE(many.out == one.out);
            }
            unsetenv("KU_THREADS");
        }
    }
}

// A reader that goes after the first bytes ends the run by SIGPIPE as one at a
// time does, and what standard error holds by then names the members it read:
// the console text of each member goes out before its bytes, never after a
// batch of them.
TEST(PrintWorkers, AReaderThatGoesHasSeenTheNamesOfWhatItRead) {
    kutest::ScratchDir dir;
    const Corpus c = corpus(dir);
    kutest::write_file(dir / "ARC.KUH", kutest::archive(c.front + c.back));
    setenv("KU_THREADS", "1", 1);
    const Outcome whole = print(dir.path(), To::own_file);
    // The first two members hold fewer bytes than the reader takes.
    const size_t two_lines = whole.err.find("\r\n", whole.err.find("\r\n\r\n") + 4);
    ASSERT_NE(two_lines, Bytes::npos);
    for (const char* threads : {"1", "2", "8", "16"}) {
        SCOPED_TRACE(std::string("KU_THREADS=") + threads);
        setenv("KU_THREADS", threads, 1);
        kutest::KuPlan s;
        s.cwd = dir.path();
        s.args = {"p", "ARC"};
        s.stdout_keep = 1000;
        const kutest::KuOutcome r = kutest::run_ku_plan(s);
        EXPECT_FALSE(r.hung);
        EXPECT_EQ(r.status, 128 + SIGPIPE);
        EXPECT_GT(r.err.size(), two_lines) << kutest::brief(r.err);
        EXPECT_EQ(r.err, whole.err.substr(0, r.err.size()));
    }
    unsetenv("KU_THREADS");
}

}  // namespace
