// lengthlimit_test.cpp: a file whose middle block needs a 17-bit literal/length code,
// so the code builder's "17" trace shows among the progress marks; it still comes back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ku.h"
#include "members.h"
#include "testutil.h"

using namespace ku;

namespace {

using kutest::Bytes;

// How far back the match finder can see (one more than it does, to be safe),
// and how far back the copies below take their bytes from.
constexpr int REACH = 8192;
constexpr int SOURCE_REACH = 8000;

// The file has three parts, one block each.
//
// First, random literals (any byte but FILLER, no 3 bytes seen before): 1818
// groups of eight fill the symbol buffer to 16362 bytes (a block goes out at
// 16360 or more), so the 14545th symbol opens block two. They are the matter
// the copies of block two start from.
//
// Block two: matches of lengths 19, 18, ..., 3, as often as 1, 1, 2, 3, 5,
// ..., 1597 (4180 matches), and the literal FILLER 2932 times. The code builder
// merges these 18 frequencies along one path, so the two rarest lengths end up
// 17 deep (one correction step). A path 17 deep needs about 6764 symbols; as
// matches alone (3 bytes and a flag bit each) no more than 5240 fit in one
// block, so the most frequent symbol is a literal. The 7112 symbols are 889
// whole groups taking 889 + 3 * 4180 + 2932 = 16361 bytes: the first literal
// after them sends the block, and the group before did not. Each match copies
// bytes without FILLER from up to 8000 back, so FILLER stays a literal.
//
// Last, random literals again, read after block two is sent.
constexpr uint8_t FILLER = 'Z';
constexpr int FIRST_LITERALS = 14544;
constexpr int LENGTHS = 17;
constexpr int FILLERS = 2932;
constexpr int LAST_LITERALS = 12000;

// The bytes of the file, made one unit (literal or copy) at a time so that
// ku's match finder (the longest match among the last 8191 positions; a match
// is taken unless the next position has a longer one) parses them into exactly
// the planned literals and matches. Each unit leaves promises about the parse,
// judged as soon as the bytes they depend on are there; a unit breaking one is
// made again with other random choices. Fixed seed, same bytes everywhere.
class Maker {
public:
    explicit Maker(uint32_t seed) : rng_(seed), head_(1 << 16, -1) {}

    Bytes make() {
        std::vector<Unit> plan;
        for (int i = 0; i < FIRST_LITERALS; i++) plan.push_back({LITERAL, 1});
        std::vector<Unit> middle;
        uint32_t weight[LENGTHS] = {1, 1};
        for (int i = 2; i < LENGTHS; i++) weight[i] = weight[i - 1] + weight[i - 2];
        for (int i = 0; i < LENGTHS; i++)
            for (uint32_t k = 0; k < weight[i]; k++) middle.push_back({COPY, 19 - i});
        shuffle(middle);
        // FILLER follows FILLERS of the copies, chosen at random: never two in a row.
        std::vector<bool> after(middle.size(), false);
        for (size_t i = 0; i < FILLERS; i++) after[i] = true;
        shuffle(after);
        for (size_t i = 0; i < middle.size(); i++) {
            plan.push_back(middle[i]);
            if (after[i]) plan.push_back({FIXED, 1});
        }
        for (int i = 0; i < LAST_LITERALS; i++) plan.push_back({LITERAL, 1});

        // Depth-first: a unit whose tries run out sends the search back to the
        // unit before it that can still change.
        std::vector<Saved> saved;
        long budget = 2000000;
        size_t k = 0;
        while (k < plan.size()) {
            if (budget <= 0) return {};
            if (attempt(plan[k], budget)) {
                saved.push_back(last_);
                k++;
                continue;
            }
            do {
                if (k == 0) return {};
                restore(saved.back());
                saved.pop_back();
                k--;
            } while (plan[k].kind == FIXED);
        }
        for (const Check& c : pending_) {
            if (!holds(c, true)) return {};
        }
        return Bytes(data_.begin(), data_.end());
    }

private:
    enum Kind { LITERAL, COPY, FIXED };
    struct Unit {
        Kind kind;
        int length;
    };
    // A promise about the parse at pos: a literal (no 3-byte match), or a match
    // of exactly length whose next position has no longer one.
    struct Check {
        bool match;
        int pos;
        int length;
    };
    struct Saved {
        size_t size;
        std::vector<Check> pending;
    };

    template <typename T>
    void shuffle(std::vector<T>& v) {
        for (size_t i = v.size(); i > 1; i--) {
            size_t j = rng_() % i;
            T t = v[i - 1];
            v[i - 1] = v[j];
            v[j] = t;
        }
    }

    static uint32_t hash(const uint8_t* p) { return (p[0] << 8 ^ p[1] << 4 ^ p[2]) & 0xFFFF; }

    void index_up_to(size_t size) {
        while (indexed_ + 3 <= size) {
            uint32_t h = hash(&data_[indexed_]);
            chain_.push_back(head_[h]);
            head_[h] = static_cast<int32_t>(indexed_);
            indexed_++;
        }
    }

    void truncate(size_t size) {
        while (indexed_ > 0 && indexed_ + 2 > size) {
            indexed_--;
            head_[hash(&data_[indexed_])] = chain_.back();
            chain_.pop_back();
        }
        data_.resize(size);
    }

    void restore(const Saved& s) {
        truncate(s.size);
        pending_ = s.pending;
    }

    // The longest match, at most limit bytes, of the bytes at q with those at
    // an earlier position no more than REACH back; bytes past the end differ.
    int longest(int q, int limit) const {
        if (static_cast<size_t>(q) + 3 > data_.size()) return 0;
        int best = 0;
        for (int32_t t = head_[hash(&data_[static_cast<size_t>(q)])]; t >= 0 && t >= q - REACH;
             t = chain_[static_cast<size_t>(t)]) {
            if (t >= q) continue;
            int n = 0;
            const auto* d = data_.data();
            while (n < limit && static_cast<size_t>(q + n) < data_.size() && d[t + n] == d[q + n]) n++;
            if (n > best) best = n;
        }
        return best;
    }

    // Whether all the bytes that c depends on are there.
    bool decided(const Check& c) const {
        size_t need = c.match ? static_cast<size_t>(c.pos + c.length + 2) : static_cast<size_t>(c.pos + 3);
        return data_.size() >= need;
    }
    // Whether c holds (unjudged promises do until the end, where bytes past the
    // file match nothing).
    bool holds(const Check& c, bool at_end) const {
        if (!at_end && !decided(c)) return true;
        if (!c.match) return longest(c.pos, 3) < 3;
        return longest(c.pos, c.length + 1) == c.length && longest(c.pos + 1, c.length + 1) <= c.length;
    }

    // Appends u's bytes; true if every promise that can now be judged holds.
    bool apply(const Unit& u) {
        int pos = static_cast<int>(data_.size());
        if (u.kind == COPY) {
            int far = pos < SOURCE_REACH ? pos : SOURCE_REACH;
            int dist = u.length + static_cast<int>(rng_() % static_cast<uint32_t>(far - u.length + 1));
            for (int i = 0; i < u.length; i++) {
                uint8_t b = data_[static_cast<size_t>(pos - dist + i)];
                if (b == FILLER) return false;
                data_.push_back(b);
            }
        } else if (u.kind == FIXED) {
            data_.push_back(FILLER);
        } else {
            uint8_t b;
            do b = static_cast<uint8_t>(rng_());
            while (b == FILLER);
            data_.push_back(b);
        }
        index_up_to(data_.size());
        pending_.push_back({u.kind == COPY, pos, u.length});
        std::vector<Check> open;
        for (const Check& c : pending_) {
            if (!decided(c)) {
                open.push_back(c);
            } else if (!holds(c, false)) {
                return false;
            }
        }
        pending_ = open;
        return true;
    }

    // Makes unit u, with up to 64 tries when it has random choices.
    bool attempt(const Unit& u, long& budget) {
        last_ = {data_.size(), pending_};
        int tries = u.kind == FIXED ? 1 : 64;
        for (int i = 0; i < tries; i++) {
            budget--;
            if (apply(u)) return true;
            restore(last_);
        }
        return false;
    }

    std::mt19937 rng_;
    std::vector<uint8_t> data_;
    std::vector<int32_t> head_;
    std::vector<int32_t> chain_;
    size_t indexed_ = 0;
    std::vector<Check> pending_;
    Saved last_;
};

}  // namespace

TEST(LengthLimit, SeventeenBitCodeIsTracedInOrderAndTheFileComesBack) {
    Bytes data = Maker(20240611u).make();
    ASSERT_FALSE(data.empty()) << "no file parses as planned";
    kutest::ScratchDir dir;
    kutest::write_file(dir / "DEEP.BIN", data);

    kutest::RunResult add = kutest::run_ku({"a", "DEEP", "DEEP.BIN"}, dir.path());
    ASSERT_EQ(add.status, 0) << add.err;
    Bytes arc = kutest::read_file(dir / "DEEP.KUH");
    const std::vector<kutest::FoundMember> found = kutest::members_in(arc);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(found[0].method, "-lh5-");
    uint32_t packed = found[0].compsize;
    ASSERT_EQ(found[0].origsize, data.size());

    // A mark at the start and one per 8192 bytes moved past. Block two goes
    // out when the literal after it is handed on, with the match finder one
    // byte further; the two codes 17 deep take one correction step.
    size_t middle_end = data.size() - LAST_LITERALS;
    size_t before = 1 + (middle_end + 1) / 8192;
    size_t all = 1 + data.size() / 8192;
    uint16_t r = ratio(packed, static_cast<uint32_t>(data.size()));
    Bytes expected = "Adding DEEP.BIN " + std::string(before, '.') + "17" + std::string(all - before, '.') + " " +
                     std::to_string(r / 10) + "." + std::to_string(r % 10) + "%\r\n  1 files\n";
    EXPECT_EQ(add.err, expected);
    EXPECT_EQ(add.out, "");

    kutest::RunResult list = kutest::run_ku({"l", "DEEP"}, dir.path());
    EXPECT_EQ(list.status, 0);
    char line[96];
    snprintf(line, sizeof line, "DEEP.BIN       %10zu %10u %u.%03u ", data.size(), static_cast<unsigned>(packed),
             static_cast<unsigned>(r / 1000), static_cast<unsigned>(r % 1000));
    size_t at = list.out.find(line);
    ASSERT_NE(at, std::string::npos) << list.out;
    EXPECT_EQ(list.out.substr(at + strlen(line) + 4), " -lh5-\n  1 files\n");

    kutest::ScratchDir other;
    kutest::RunResult x = kutest::run_ku({"x", dir / "DEEP.KUH"}, other.path());
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(kutest::read_file(other / "DEEP.BIN") == data) << "the extracted file differs";
}
