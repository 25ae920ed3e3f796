// decode_diff_test.cpp: the program's decoder beside a plain one (refdecode.h)
// on sound and damaged members: the same bytes, window, counts and fatal end.
//
// Members made by ku's encoder are damaged in the ways an archive can be: bits
// flipped, bytes overwritten, the file ending inside the member, a compressed
// size shorter than the data, a read that fails at some byte, an original size
// that says more or less than the data holds. After every decode call the
// bytes, bitbuf and compsize must agree, and a fatal end must come in the same
// call with the same message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoder.h"
#include "encoder_run.h"
#include "ku.h"
#include "refdecode.h"
#include "streamwriter.h"

using namespace ku;

namespace {

using kutest::compress;

struct Case {
    std::string file;   // the member's bytes in the archive file
    uint32_t compsize;  // as the header says
    size_t fail_at;     // first byte whose read fails
    uint32_t origsize;  // as the header says
    uint16_t piece;     // bytes per decode call (the extractor's 8192, or less)
};

struct Step {
    std::string bytes;
    uint16_t bitbuf;
    uint32_t compsize;
    bool operator==(const Step&) const = default;
};

struct Outcome {
    std::vector<Step> steps;
    std::string fatal;  // the message of a fatal end, else empty
    std::string ring;   // the whole 8192-byte ring afterwards
};

std::string ring_start(uint32_t seed) {
    std::mt19937 rng(seed);
    std::string r(BUFFER_SIZE, '\0');
    for (char& c : r) c = static_cast<char>(rng());
    return r;
}

// One member through the plain decoder d, which goes on from what the members
// before it left.
Outcome run_reference(kuref::Decoder& d, const Case& c) {
    Outcome o;
    d.member(c.file, c.compsize, c.fail_at);
    try {
        d.decode_start();
        for (uint32_t left = c.origsize; left != 0;) {
            uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(left, c.piece));
            d.decode(n);
            o.steps.push_back({std::string(reinterpret_cast<const char*>(d.ring()), n), d.bitbuf(), d.compsize()});
            left -= n;
        }
    } catch (const kuref::Fatal& f) {
        o.fatal = f.message;
    }
    o.ring.assign(reinterpret_cast<const char*>(d.ring()), BUFFER_SIZE);
    return o;
}

// Standard error goes to a file while the program's decoder runs, so that the
// message of a fatal end can be read back.
class Decoders : public testing::Test {
protected:
    void SetUp() override {
        make_crctable();
        fflush(stderr);
        saved_ = dup(2);
        capture_ = tmpfile();
        dup2(fileno(capture_), 2);
    }
    void TearDown() override {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        fclose(capture_);
    }
    std::string take_stderr() {
        fflush(stderr);
        std::string s;
        rewind(capture_);
        char b[512];
        size_t n;
        while ((n = fread(b, 1, sizeof b, capture_)) > 0) s.append(b, n);
        if (ftruncate(fileno(capture_), 0) != 0) ADD_FAILURE();
        rewind(capture_);
        return s;
    }

    // One member through the program's decoder d, which goes on from what
    // the members before it left.
    Outcome run_program(Decoder& d, const Case& c, bool buffered) {
        Outcome o;
        kuref::Source src{&c.file, c.fail_at};
        FILE* f = src.open(buffered);
        take_stderr();
        uint8_t piece[BUFFER_SIZE];
        try {
            d.decode_start(f, c.compsize);
            for (uint32_t left = c.origsize; left != 0;) {
                uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(left, c.piece));
                d.decode(n, piece);
                o.steps.push_back({std::string(reinterpret_cast<const char*>(piece), n), d.bitbuf, d.compsize});
                left -= n;
            }
        } catch (const FatalError& e) {
            o.fatal = e.message();
        }
        // (A buffered stream reads ahead on its own account.)
        if (!buffered) {
            EXPECT_LE(src.pos, std::min<size_t>(c.file.size(), c.compsize)) << "a byte beyond the member was read";
        }
        fclose(f);
        o.ring.assign(reinterpret_cast<const char*>(d.ring()), BUFFER_SIZE);
        return o;
    }

    // Every call's bytes, window and count, and the fatal end, agree; with
    // ring, so does the history left for the next member.
    static void expect_same(const Outcome& got, const Outcome& want, const std::string& what, bool ring = true) {
        ASSERT_EQ(got.steps.size(), want.steps.size()) << what << ": calls before the end";
        for (size_t k = 0; k < want.steps.size(); k++) {
            ASSERT_TRUE(got.steps[k].bytes == want.steps[k].bytes) << what << ": bytes of call " << k;
            ASSERT_EQ(got.steps[k].bitbuf, want.steps[k].bitbuf) << what << ": bitbuf after call " << k;
            ASSERT_EQ(got.steps[k].compsize, want.steps[k].compsize) << what << ": compsize after call " << k;
        }
        ASSERT_EQ(got.fatal, want.fatal) << what;
        // After a fatal end nothing more is written; otherwise the ring is
        // the next member's history.
        if (ring && want.fatal.empty()) {
            ASSERT_TRUE(got.ring == want.ring) << what << ": the ring afterwards";
        }
    }

    // One member as the first of a run whose history is the ring of seed.
    void compare(const Case& c, uint32_t seed, const std::string& what) {
        const std::string ring = ring_start(seed);
        const auto* history = reinterpret_cast<const uint8_t*>(ring.data());
        kuref::Decoder ref(history);
        Outcome want = run_reference(ref, c);
        for (bool buffered : {false, true}) {
            if (buffered && c.fail_at != kuref::Decoder::npos)
                continue;  // where a buffered read fails is the stream's business
            auto d = std::make_unique<Decoder>();
            d->stored_piece(history, BUFFER_SIZE);
            expect_same(run_program(*d, c, buffered), want, what);
            if (HasFatalFailure()) return;
        }
    }

private:
    int saved_ = -1;
    FILE* capture_ = nullptr;
};

// Inputs of several kinds: words, records with counters, noise, long runs.
std::string make_input(std::mt19937& rng, size_t size) {
    std::string s;
    const int kind = static_cast<int>(rng() % 4);
    while (s.size() < size) {
        switch (kind) {
            case 0: {
                static const char* words[] = {"the ", "window ", "slides ", "over ", "a ", "match ", "of ", "bytes\n"};
                s += words[rng() % 8];
                break;
            }
            case 1:
                for (int k = 0; k < 4; k++) s += static_cast<char>((s.size() / 8) >> (8 * k));
                s += static_cast<char>(rng() % 16);
                break;
            case 2: s += static_cast<char>(rng()); break;
            default:
                s.append(1 + rng() % 600, static_cast<char>('a' + rng() % 3));
                if (s.size() > 9000 && rng() % 2) s += s.substr(s.size() - 8190 + rng() % 100, 300);
        }
    }
    s.resize(size);
    return s;
}

TEST_F(Decoders, AgreeOnSoundAndDamagedMembers) {
    std::mt19937 rng(20261223);
    for (int k = 0; k < 240; k++) {
        const size_t size = k % 40 == 0 ? 200000 + rng() % 100000 : rng() % 30000;
        const std::string input = make_input(rng, size);
        const std::string data = compress(input);
        for (int m = 0; m < 8; m++) {
            Case c{data, static_cast<uint32_t>(data.size()), kuref::Decoder::npos, static_cast<uint32_t>(size),
                   BUFFER_SIZE};
            std::string what = "input " + std::to_string(k) + " damage " + std::to_string(m);
            if (m == 0 || rng() % 8 == 0) c.piece = static_cast<uint16_t>(1 + rng() % BUFFER_SIZE);
            if (m >= 1 && !c.file.empty()) {
                const int flips = 1 + static_cast<int>(rng() % 3);
                for (int f = 0; f < flips; f++) c.file[rng() % c.file.size()] ^= static_cast<char>(1 << (rng() % 8));
            }
            const uint32_t cut = c.compsize == 0 ? 0 : static_cast<uint32_t>(rng() % (c.compsize + 1));
            switch (m) {
                case 2:
                    c.file.resize(cut);  // the file ends inside the member
                    break;
                case 3:
                    c.compsize = cut;  // bits past the stated size read as zeros
                    c.file += "NEXT MEMBER HEADER";
                    break;
                case 4:
                    c.fail_at = cut;  // a read fails there
                    break;
                case 5:
                    c.origsize += static_cast<uint32_t>(1 + rng() % 70000);  // more than the data holds
                    break;
                case 6: c.origsize = static_cast<uint32_t>(rng() % (c.origsize + 1)); break;
                case 7:
                    for (size_t b = cut; b < c.file.size() && b < cut + 40; b++) c.file[b] = static_cast<char>(rng());
                    break;
                default: break;
            }
            compare(c, static_cast<uint32_t>(k * 8 + m), what);
            if (HasFatalFailure()) return;
        }
    }
}

// Arbitrary bytes as member data: mostly "Bad table", sometimes output.
TEST_F(Decoders, AgreeOnArbitraryBytes) {
    std::mt19937 rng(7);
    for (int k = 0; k < 3000; k++) {
        std::string file(rng() % 64, '\0');
        for (char& ch : file) ch = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
        Case c{file, static_cast<uint32_t>(file.size() + (k % 3 == 0 ? rng() % 8 : 0)), kuref::Decoder::npos,
               static_cast<uint32_t>(rng() % 20000), BUFFER_SIZE};
        if (k % 5 == 0) c.fail_at = rng() % (file.size() + 1);
        compare(c, static_cast<uint32_t>(k), "arbitrary " + std::to_string(k));
        if (HasFatalFailure()) return;
    }
}

// Runs of members through one decoder of each kind, the history and tables
// going on from each member to the next: stored members, sound compressed
// ones, ones whose first matches reach into the members before, damaged ones
// and arbitrary bytes. A fatal end ends the run. A member that the program's
// decoder does not mark as depending on what came before decodes alike from
// a fresh decoder.
TEST_F(Decoders, AgreeOverRunsOfMembers) {
    std::mt19937 rng(424242);
    static const uint8_t zeros[BUFFER_SIZE] = {};
    for (int run = 0; run < 60; run++) {
        kuref::Decoder ref(zeros);
        auto d = std::make_unique<Decoder>();
        for (int m = 0; m < 12; m++) {
            const std::string what = "run " + std::to_string(run) + " member " + std::to_string(m);
            const auto kind = rng() % 10;
            if (kind < 3) {
                // Stored: each piece through the ring.
                std::string data(rng() % 20000, '\0');
                for (char& ch : data) ch = static_cast<char>(rng());
                ref.stored(data);
                for (size_t at = 0; at < data.size(); at += BUFFER_SIZE) {
                    const size_t n = std::min<size_t>(BUFFER_SIZE, data.size() - at);
                    d->stored_piece(reinterpret_cast<const uint8_t*>(data.data() + at), static_cast<uint16_t>(n));
                }
                continue;
            }
            const size_t size = rng() % 20000;
            Case c{"", 0, kuref::Decoder::npos, static_cast<uint32_t>(size), BUFFER_SIZE};
            if (kind < 6) {
                c.file = compress(make_input(rng, size));
            } else if (kind < 8) {
                // Matches from before the member's first byte, then literals.
                std::vector<kutest::Symbol> symbols;
                uint32_t made = 0;
                while (made < size) {
                    const int len = static_cast<int>(MATCH_MIN + rng() % (MATCH_MAX - MATCH_MIN + 1));
                    if (made < 300) {
                        symbols.push_back(kutest::match(len, static_cast<int>(1 + rng() % WINDOW_SIZE)));
                        made += static_cast<uint32_t>(len);
                    } else {
                        symbols.push_back(kutest::lit(static_cast<uint8_t>(rng())));
                        made++;
                    }
                }
                c.file = kutest::make_stream({kutest::BlockPlan{symbols, {}, {}, {}}});
                c.origsize = made;
            } else if (kind < 9) {
                c.file = compress(make_input(rng, size));
                if (!c.file.empty()) c.file[rng() % c.file.size()] ^= static_cast<char>(1 << (rng() % 8));
                c.origsize += static_cast<uint32_t>(rng() % 3000);
            } else {
                c.file.assign(rng() % 64, '\0');
                for (char& ch : c.file) ch = static_cast<char>(rng() % 3 == 0 ? 0 : rng());
            }
            c.compsize = static_cast<uint32_t>(c.file.size());
            const Outcome want = run_reference(ref, c);
            const Outcome got = run_program(*d, c, false);
            expect_same(got, want, what);
            if (HasFatalFailure()) return;
            if (!d->depended) {
                auto fresh = std::make_unique<Decoder>();
                expect_same(run_program(*fresh, c, false), got, what + ", from a fresh decoder", false);
                if (HasFatalFailure()) return;
            }
            if (!want.fatal.empty()) break;
        }
    }
}

}  // namespace
