// extract_pieces_test.cpp: the marks of ku x before a fatal end: one mark for
// each piece of 8192 bytes written whole before the run ends, whether a block
// of the member is damaged, a write falls short, or both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ku.h"
#include "kuproc.h"
#include "members.h"
#include "streamwriter.h"
#include "testutil.h"

using namespace ku;

namespace {

using kutest::BlockPlan;
using kutest::lit;
using kutest::Symbol;

// A member of `pieces` pieces whose first blocks hold the first `good` bytes
// (literals), followed by a block whose t count (20) no code has: decoding
// stops with "Bad table" in the piece after the good bytes.
std::string damaged_member(const std::string& name, uint32_t good, uint32_t pieces) {
    kutest::BitWriter w;
    uint32_t seed = 5;
    for (uint32_t done = 0; done < good;) {
        std::vector<Symbol> tokens;  // a block holds at most 65535 symbols
        for (; done < good && tokens.size() < 30000; done++) {
            seed = seed * 1103515245u + 12345u;
            tokens.push_back(lit(static_cast<uint8_t>('a' + (seed >> 16) % 20)));
        }
        kutest::write_block(w, BlockPlan{tokens, {}, {}, {}});
    }
    w.put(16, 100);  // the next block: its size, then a t count above 19
    w.put(5, 20);
    for (int k = 0; k < 8; k++) w.put(8, 0);
    kutest::Member m;
    m.method = "-lh5-";
    m.name = name;
    m.payload = w.bytes();
    m.origsize = pieces * BUFFER_SIZE;
    return kutest::member_bytes(m);
}

std::string marks(int n) { return std::string(static_cast<size_t>(n), '.'); }

TEST(ExtractPieces, MarksBeforeAFatalEndAreThePiecesWritten) {
    const struct {
        const char* what;
        uint32_t good;     // bytes decoded before the damage
        long fsize_limit;  // -1: none
        int marks;
        const char* message;
    } cases[] = {
        {"damage in piece 4", 3 * BUFFER_SIZE + 10, -1, 3, "Bad table"},
        {"damage in piece 12", 11 * BUFFER_SIZE + 10, -1, 11, "Bad table"},
        {"damage right after piece 9", 9 * BUFFER_SIZE, -1, 9, "Bad table"},
        {"write short in piece 3", 40 * BUFFER_SIZE, 2 * BUFFER_SIZE + 100, 2, "Unable to write"},
        {"write short in piece 10", 40 * BUFFER_SIZE, 9 * BUFFER_SIZE + 1, 9, "Unable to write"},
        {"write short in piece 2 before damage in piece 4", 3 * BUFFER_SIZE + 10, BUFFER_SIZE + 100, 1,
         "Unable to write"},
        {"damage in piece 4 before a write short in piece 6", 3 * BUFFER_SIZE + 10, 5 * BUFFER_SIZE + 100, 3,
         "Bad table"},
    };
    for (const auto& c : cases) {
        kutest::ScratchDir dir;
        kutest::write_file(dir / "T.KUH", damaged_member("BIG.BIN", c.good, 40) + std::string(1, '\0'));
        kutest::KuPlan plan;
        plan.args = {"x", "T.KUH"};
        plan.cwd = dir.path();
        plan.fsize_limit = c.fsize_limit;
        plan.ignore_sigxfsz = true;
        kutest::KuOutcome r = kutest::run_ku_plan(plan);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "Extracting BIG.BIN " + marks(c.marks) + "\n" + c.message + "\n") << c.what;
    }
}

}  // namespace
