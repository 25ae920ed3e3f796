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
#include <random>
#include <string>
#include <vector>

#include "encoder_run.h"
#include "huf_read.h"
#include "io_seam.h"
#include "ku.h"
#include "refdecode.h"

namespace {

using kutest::compress;

struct FatalExit {};
[[noreturn]] void throw_exit(int) { throw FatalExit{}; }

struct Case {
    std::string file;    // the member's bytes in the archive file
    uint32_t compsize;   // as the header says
    size_t fail_at;      // first byte whose read fails
    uint32_t origsize;   // as the header says
    uint16_t piece;      // bytes per decode call (the extractor's 8192, or less)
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

Outcome run_reference(const Case& c, const std::string& ring) {
    Outcome o;
    kuref::Decoder d(c.file, c.compsize, c.fail_at, reinterpret_cast<const uint8_t*>(ring.data()));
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
        seam::error_exit = throw_exit;
    }
    void TearDown() override {
        seam::error_exit = exit;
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

    Outcome run_program(const Case& c, const std::string& ring, bool buffered) {
        Outcome o;
        kuref::Source src{&c.file, c.fail_at};
        arcfile = src.open(buffered);
        compsize = c.compsize;
        memcpy(buffer, ring.data(), BUFFER_SIZE);
        // Tables, trees and lengths as at the start of a run, as the
        // reference decoder's: a list without lengths keeps them.
        memset(&blockreader, 0, sizeof blockreader);
        memset(left, 0, sizeof left);
        memset(right, 0, sizeof right);
        memset(c_len, 0, sizeof c_len);
        memset(pt_len, 0, sizeof pt_len);
        take_stderr();
        try {
            decode_start();
            for (uint32_t left = c.origsize; left != 0;) {
                uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(left, c.piece));
                decode(n, buffer);
                o.steps.push_back({std::string(reinterpret_cast<const char*>(buffer), n), bitbuf, compsize});
                left -= n;
            }
        } catch (const FatalExit&) {
            std::string err = take_stderr();
            // error() puts the message between two line breaks.
            o.fatal = err.size() >= 2 ? err.substr(1, err.size() - 2) : "?" + err;
        }
        // (A buffered stream reads ahead on its own account.)
        if (!buffered) {
            EXPECT_LE(src.pos, std::min<size_t>(c.file.size(), c.compsize)) << "a byte beyond the member was read";
        }
        fclose(arcfile);
        arcfile = nullptr;
        o.ring.assign(reinterpret_cast<const char*>(buffer), BUFFER_SIZE);
        return o;
    }

    void compare(const Case& c, uint32_t seed, const std::string& what) {
        const std::string ring = ring_start(seed);
        Outcome want = run_reference(c, ring);
        for (bool buffered : {false, true}) {
            if (buffered && c.fail_at != kuref::Decoder::npos) continue;  // where a buffered read fails is the stream's business
            Outcome got = run_program(c, ring, buffered);
            ASSERT_EQ(got.steps.size(), want.steps.size()) << what << ": calls before the end";
            for (size_t k = 0; k < want.steps.size(); k++) {
                ASSERT_TRUE(got.steps[k].bytes == want.steps[k].bytes) << what << ": bytes of call " << k;
                ASSERT_EQ(got.steps[k].bitbuf, want.steps[k].bitbuf) << what << ": bitbuf after call " << k;
                ASSERT_EQ(got.steps[k].compsize, want.steps[k].compsize) << what << ": compsize after call " << k;
            }
            ASSERT_EQ(got.fatal, want.fatal) << what;
            // After a fatal end nothing more is written; otherwise the ring is
            // the next member's history.
            if (want.fatal.empty()) {
                ASSERT_TRUE(got.ring == want.ring) << what << ": the ring afterwards";
            }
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
            case 2:
                s += static_cast<char>(rng());
                break;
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
                case 6:
                    c.origsize = static_cast<uint32_t>(rng() % (c.origsize + 1));
                    break;
                case 7:
                    for (size_t b = cut; b < c.file.size() && b < cut + 40; b++) c.file[b] = static_cast<char>(rng());
                    break;
                default:
                    break;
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

}  // namespace
