// decode_thread_test.cpp: a large member decoded ahead on a thread of its own
// gives what one thread gives, piece by piece, for sound and damaged members.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "decoder.h"
#include "encoder_run.h"
#include "inprocess.h"
#include "ku.h"
#include "refdecode.h"
#include "streamwriter.h"
#include "testutil.h"

using namespace ku;

namespace {

using kutest::Bytes;

// Text with repeats near and far and bytes of every value: matches of every
// length and distance, literals, and many blocks.
Bytes large_text(size_t n) {
    Bytes t;
    uint32_t seed = 7;
    while (t.size() < n) {
        seed = seed * 1103515245u + 12345u;
        const unsigned pick = (seed >> 16) % 8;
        if (pick < 3 && t.size() > 9000) {
            const size_t from = t.size() - 1 - (seed >> 3) % 8192;
            t.append(t, from, 3 + (seed >> 20) % 60);
        } else if (pick < 6) {
            t += "word" + std::to_string((seed >> 8) % 500) + ' ';
        } else {
            t += static_cast<char>(seed >> 24);
        }
    }
    t.resize(n);
    return t;
}

// What a decoder gives for a member: each piece with the depended flag after
// it, the fatal error and the piece that met it, and then what two small
// members give that rest on its history and on its tables.
struct Outcome {
    std::vector<std::string> pieces;
    std::vector<bool> depended;
    std::string fatal;
    std::string after;
    bool operator==(const Outcome&) const = default;
};

struct Case {
    std::string what;
    std::string file;   // the member's data as the archive holds it
    uint32_t compsize;  // as the header says
    size_t fail_at;     // first byte whose read fails
    uint32_t origsize;
};

// A member whose first symbol is the farthest match (its bytes come from the
// ring), then the ring's last 8192 bytes as literals.
std::string farthest_match_stream() {
    std::vector<kutest::Symbol> s{kutest::match(10, 8192)};
    for (int k = 0; k < 8192; k++) s.push_back(kutest::lit(static_cast<uint8_t>(k * 7)));
    return kutest::make_stream({kutest::BlockPlan{s, {}, {}, {}}});
}

// A block with a c-length list without lengths: it decodes with the table
// the previous member left.
std::string kept_table_stream() {
    kutest::BitWriter w;
    w.put(16, 4);
    w.put(10, 0);
    w.put(9, 10);
    w.put(8, 0);
    return w.bytes();
}

Outcome run(const Case& c, bool split) {
    Outcome o;
    auto d = std::make_unique<Decoder>();
    kuref::Source src{&c.file, c.fail_at};
    FILE* f = src.open(true);
    uint8_t piece[BUFFER_SIZE];
    Decoder::allow_split_threads(split ? 1 : 0);
    try {
        d->split_next(c.origsize, c.compsize);
        d->decode_start(f, c.compsize);
        EXPECT_EQ(d->split(), split) << c.what;
        for (uint32_t left = c.origsize; left != 0;) {
            const uint16_t n = piece_of(left);
            d->decode(n, piece);
            o.pieces.emplace_back(reinterpret_cast<const char*>(piece), n);
            o.depended.push_back(d->depended);
            left -= n;
        }
    } catch (const FatalError& e) {
        o.fatal = e.message() + " in piece " + std::to_string(o.pieces.size());
        o.depended.push_back(d->depended);
    }
    for (const std::string& next : {kept_table_stream(), farthest_match_stream()}) {
        FILE* g = kutest::stream_of(next);
        const uint32_t size = next == kept_table_stream() ? 4 : 8202;
        d->decode_start(g, static_cast<uint32_t>(next.size()));
        for (uint32_t left = size; left != 0;) {
            const uint16_t n = piece_of(left);
            d->decode(n, piece);
            o.after.append(reinterpret_cast<const char*>(piece), n);
            left -= n;
        }
        fclose(g);
    }
    fclose(f);
    Decoder::allow_split_threads(0);
    return o;
}

// Sound and damaged members of 2.5 MiB: the thread's pieces, flags and fatal
// errors come where one thread's come, and the history and tables it leaves
// are the same.
TEST(DecodeThread, GivesWhatOneThreadGives) {
    const Bytes text = large_text(2560 * 1024);
    const std::string packed = kutest::compress(text);
    ASSERT_LT(packed.size(), text.size());
    const uint32_t size = static_cast<uint32_t>(packed.size());
    const uint32_t orig = static_cast<uint32_t>(text.size());
    const size_t never = kuref::Decoder::npos;
    std::vector<Case> cases{
        {"sound", packed, size, never, orig},
        {"the data cut to half, as its size says", packed.substr(0, size / 2), size, never, orig},
        {"a stated size of half the data", packed, size / 2, never, orig},
        {"a read that fails a third of the way", packed, size, size / 3, orig},
        {"a read that fails at the first byte", packed, size, 0, orig},
        {"more bytes stated than the data decodes to", packed, size, never, orig + 70000},
    };
    for (int k = 1; k <= 12; k++) {
        std::string bad = packed;
        const size_t at = bad.size() * static_cast<size_t>(k) / 13;
        bad[at] = static_cast<char>(bad[at] ^ (k % 2 ? 0x5A : 0xFF));
        cases.push_back({"a byte changed at " + std::to_string(at), bad, size, never, orig});
    }
    // A first symbol that reaches before the member, then the text.
    std::vector<kutest::BlockPlan> blocks{{{kutest::match(20, 5000)}, {}, {}, {}}};
    for (size_t at = 0; at < 2160000; at += 60000) {
        std::vector<kutest::Symbol> s;
        for (size_t k = at; k < at + 60000; k++) s.push_back(kutest::lit(static_cast<uint8_t>(text[k])));
        blocks.push_back({s, {}, {}, {}});
    }
    const std::string reaching = kutest::make_stream(blocks);
    cases.push_back({"a match before the member's start", reaching, static_cast<uint32_t>(reaching.size()), never,
                     20 + 36 * 60000});
    int fatal = 0;
    for (const Case& c : cases) {
        const Outcome one = run(c, false);
        const Outcome two = run(c, true);
        EXPECT_TRUE(one == two) << c.what << ": " << one.fatal << " / " << two.fatal << ", " << one.pieces.size()
                                << " / " << two.pieces.size() << " pieces";
        fatal += !one.fatal.empty();
    }
    EXPECT_GE(fatal, 3) << "the damaged members should meet fatal errors at different pieces";
}

// A member below the size that pays, or packed so tight that its matches
// decode as fast as they are taken, or with no processor allowed, stays on
// the caller's thread; the request lasts for one decode_start only.
TEST(DecodeThread, OnlyLargeMembersWithASpareProcessor) {
    const std::string packed = kutest::compress(large_text(2560 * 1024));
    const uint32_t n = static_cast<uint32_t>(packed.size());
    const struct {
        const char* what;
        int allowed;
        uint32_t size;
        uint32_t compsize;  // what split_next is told
        bool split;
    } cases[] = {
        {"a large member with a processor spare", 1, 2560 * 1024, n, true},
        {"no processor spare", 0, 2560 * 1024, n, false},
        {"a member of 1.5 MiB", 1, 1536 * 1024, n, false},
        {"a member packed to 1/32 of its size", 1, 2560 * 1024, 2560 * 1024 / 32, true},
        {"a member packed to under 1/32 of its size", 1, 2560 * 1024, 2560 * 1024 / 32 - 1, false},
    };
    for (const auto& c : cases) {
        Decoder::allow_split_threads(c.allowed);
        auto d = std::make_unique<Decoder>();
        FILE* f = kutest::stream_of(packed);
        d->split_next(c.size, c.compsize);
        d->decode_start(f, static_cast<uint32_t>(packed.size()));
        EXPECT_EQ(d->split(), c.split) << c.what;
        d->decode_start(f, static_cast<uint32_t>(packed.size()));
        EXPECT_FALSE(d->split()) << c.what << ": asked for once only";
        fclose(f);
    }
    Decoder::allow_split_threads(0);
}

// ---- Through the built program ----------------------------------------------

// ku x of an archive holding one large member, sound or with a byte changed,
// on workers (where a processor is spare its symbols are decoded ahead) and
// with KU_THREADS=1: the same console text, status and files.
TEST(DecodeThread, DamagedLargeMembersExtractAsOneThreadDoes) {
    kutest::ScratchDir dir;
    kutest::write_file(dir / "BIG", large_text(3 * 1024 * 1024));
    const kutest::RunResult made = kutest::run_ku({"a", dir / "ARC.KUH", "BIG"}, dir.path());
    ASSERT_EQ(made.status, 0) << kutest::brief(made.err);
    const Bytes arc = kutest::read_file(dir / "ARC.KUH");
    for (int k = 0; k <= 8; k++) {
        Bytes bad = arc;
        const size_t at = k == 0 ? 0 : 40 + (bad.size() - 80) * static_cast<size_t>(k) / 9;
        if (k != 0) bad[at] = static_cast<char>(bad[at] ^ 0x21);
        std::vector<kutest::RunResult> got;
        std::vector<std::vector<std::string>> files;
        std::vector<Bytes> contents;
        for (const char* threads : {"1", "8", ""}) {
            kutest::ScratchDir out;
            kutest::write_file(out / "ARC.KUH", bad);
            if (*threads)
                setenv("KU_THREADS", threads, 1);
            else
                unsetenv("KU_THREADS");
            got.push_back(kutest::run_ku({"x", "ARC.KUH"}, out.path()));
            unsetenv("KU_THREADS");
            files.push_back(kutest::list_dir(out.path()));
            contents.push_back(kutest::file_exists(out / "BIG") ? kutest::read_file(out / "BIG") : "none");
        }
        for (size_t t = 1; t < got.size(); t++) {
            SCOPED_TRACE("a byte changed at " + std::to_string(at) + ", run " + std::to_string(t));
            EXPECT_EQ(got[t].status, got[0].status);
            EXPECT_EQ(got[t].err, got[0].err) << kutest::brief(got[t].err);
            EXPECT_EQ(files[t], files[0]);
            EXPECT_TRUE(contents[t] == contents[0]);
        }
    }
}

}  // namespace
