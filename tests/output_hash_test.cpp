// output_hash_test.cpp: a fixed corpus made from a seed goes through ku a, l, x and p;
// the hashes of the archive and of every console byte must match the stored ones.
//
// The stored hashes (tests/data/output_hashes.txt) pin ku's output to the bit on every
// machine: any change to a compressed byte, a header byte or a message fails here, so
// work on speed can never change what ku writes. The corpus mixes text-like and
// binary-like bytes, stored and empty members, long runs, and small members after a
// larger one, whose matches near their ends depend on the bytes earlier members left
// in the window.
#include <gtest/gtest.h>

#include <cstdlib>

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using kutest::Bytes;

// splitmix64: the same numbers on every machine and library.
struct Seeded {
    uint64_t state;
    explicit Seeded(uint64_t seed) : state(seed) {}
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

uint64_t fnv1a(const Bytes& b) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (char c : b) {
        h ^= static_cast<uint8_t>(c);
        h *= 0x100000001B3ull;
    }
    return h;
}

std::string hex(uint64_t v) {
    char s[17];
    snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(v));
    return s;
}

// Words of a made-up language, picked with a skewed frequency, in lines of prose and
// of indented code-like text, with a phrase repeated now and then.
Bytes text_like(size_t size, uint64_t seed) {
    Seeded r(seed);
    std::vector<std::string> words;
    for (int k = 0; k < 400; k++) {
        std::string w;
        int len = 1 + static_cast<int>(r.below(9));
        for (int i = 0; i < len; i++) w += static_cast<char>('a' + r.below(26));
        words.push_back(w);
    }
    const std::string phrase = "the quick window slides over the archive and finds the longest match ";
    Bytes b;
    while (b.size() < size) {
        const bool code = r.below(4) == 0;
        if (code) b.append(4 * r.below(4), ' ');
        int n = 3 + static_cast<int>(r.below(12));
        for (int i = 0; i < n; i++) {
            // Squaring a uniform number favours the first words, as in real text.
            uint32_t u = r.below(400);
            b += words[u * u / 400];
            b += code ? (r.below(3) == 0 ? "(" : " ") : " ";
        }
        if (r.below(10) == 0) b += phrase;
        b += code ? ";\n" : ".\r\n";
    }
    b.resize(size);
    return b;
}

// Records of counters, small numbers and flags, stretches of zeros and of noise,
// as in program files and data formats.
Bytes binary_like(size_t size, uint64_t seed) {
    Seeded r(seed);
    Bytes b;
    uint32_t counter = 0x1000;
    while (b.size() < size) {
        switch (r.below(8)) {
            case 0: b.append(16 + r.below(200), '\0'); break;
            case 1:
                for (uint32_t i = 0, n = 8 + r.below(64); i < n; i++) b += static_cast<char>(r.next());
                break;
            default:
                for (int i = 0; i < 4; i++) b += static_cast<char>(counter >> (8 * i));
                counter += 4 + r.below(3) * 4;
                b += static_cast<char>(r.below(16));
                b += static_cast<char>(0x80 | r.below(4));
                b += static_cast<char>(r.below(256) < 200 ? 0x48 : r.below(256));
                b += static_cast<char>(0x8B);
        }
    }
    b.resize(size);
    return b;
}

Bytes noise(size_t size, uint64_t seed) {
    Seeded r(seed);
    Bytes b(size, '\0');
    for (auto& c : b) c = static_cast<char>(r.next() >> 56);
    return b;
}

// Long runs and repeats at distances up to the window's size: matches of the
// longest length and the farthest positions.
Bytes runs(size_t size, uint64_t seed) {
    Seeded r(seed);
    Bytes b;
    Bytes pattern = noise(8000, seed ^ 0x55);
    while (b.size() < size) {
        switch (r.below(3)) {
            // One draw per statement: the order in which a call's arguments are
            // worked out differs between compilers.
            case 0: {
                const uint32_t length = 300 + r.below(2000);
                b.append(length, static_cast<char>('A' + r.below(4)));
                break;
            }
            case 1: {
                const uint32_t from = r.below(100);
                b += pattern.substr(from, 500 + r.below(7000));
                break;
            }
            default: {
                const uint32_t length = 50 + r.below(400);
                b += noise(length, r.next());
            }
        }
    }
    b.resize(size);
    return b;
}

struct CorpusFile {
    std::string name;
    Bytes data;
};

std::vector<CorpusFile> corpus() {
    std::vector<CorpusFile> files;
    files.push_back({"PROSE.TXT", text_like(1536 * 1024, 1)});
    files.push_back({"PROGRAM.BIN", binary_like(1024 * 1024, 2)});
    files.push_back({"NOISE.BIN", noise(64 * 1024, 3)});
    files.push_back({"EMPTY.TXT", ""});
    files.push_back({"ZEROS.BIN", Bytes(300 * 1024, '\0')});
    files.push_back({"RUNS.BIN", runs(512 * 1024, 4)});
    Bytes mixed;
    for (uint64_t k = 0; mixed.size() < 512 * 1024; k++)
        mixed += k % 2 ? binary_like(20000 + 997 * k, 100 + k) : text_like(30000 + 1009 * k, 200 + k);
    files.push_back({"MIXED.DAT", mixed});
    // A larger member, then small ones whose last matches reach back into it.
    files.push_back({"LEADER.TXT", text_like(24 * 1024, 5)});
    Seeded r(6);
    for (int k = 0; k < 40; k++) {
        char name[16];
        snprintf(name, sizeof name, "SMALL%02d.TXT", k);
        const size_t size = 1 + r.below(3000);
        files.push_back({name, k % 3 == 0 ? text_like(size, 5) : text_like(size, 300 + static_cast<uint64_t>(k))});
    }
    files.push_back({"ONE.BIN", "x"});
    files.push_back({"TWO.BIN", "xy"});
    return files;
}

std::map<std::string, std::string> stored_hashes() {
    std::istringstream in(kutest::read_file(kutest::testdata("output_hashes.txt")));
    std::map<std::string, std::string> m;
    std::string key, value;
    while (in >> key >> value) m[key] = value;
    return m;
}

// The same bytes whether the members are compressed and extracted one at a time or on
// several workers (the children take KU_THREADS from this process).
class OutputHash : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override { setenv("KU_THREADS", GetParam(), 1); }
    void TearDown() override { unsetenv("KU_THREADS"); }
};

INSTANTIATE_TEST_SUITE_P(Workers, OutputHash, testing::Values("1", "2", "8", "16"));

TEST_P(OutputHash, ArchiveAndConsoleBytesAreThoseStored) {
    const auto files = corpus();
    kutest::ScratchDir dir;
    std::vector<std::string> args{"a", "CORPUS.KUH"};
    for (const auto& f : files) {
        kutest::write_file(dir / f.name, f.data);
        args.push_back(f.name);
    }
    const kutest::RunResult add = kutest::run_ku(args, dir.path());
    ASSERT_EQ(add.status, 0) << add.err;
    const Bytes archive = kutest::read_file(dir / "CORPUS.KUH");
    // Where the listing goes (standard error or standard output) is the display's
    // business; its bytes are what is pinned.
    const kutest::RunResult list = kutest::run_ku({"l", "CORPUS.KUH"}, dir.path());
    ASSERT_EQ(list.status, 0);

    kutest::ScratchDir out;
    const kutest::RunResult extract = kutest::run_ku({"x", dir / "CORPUS.KUH"}, out.path());
    ASSERT_EQ(extract.status, 0) << extract.err;
    for (const auto& f : files)
        ASSERT_TRUE(kutest::read_file(out / f.name) == f.data) << f.name << " did not come back unchanged";
    const kutest::RunResult print = kutest::run_ku({"p", "CORPUS.KUH", "MIXED.DAT", "SMALL07.TXT"}, dir.path());
    ASSERT_EQ(print.status, 0);
    ASSERT_TRUE(print.out == files[6].data + files[15].data);

    const std::map<std::string, std::string> got{
        {"archive", hex(fnv1a(archive))},
        {"add.err", hex(fnv1a(add.err))},
        {"list.text", hex(fnv1a(list.out + list.err))},
        {"extract.err", hex(fnv1a(extract.err))},
        {"print.err", hex(fnv1a(print.err))},
    };
    std::string all;
    for (const auto& [key, value] : got) all += key + " " + value + "\n";
    const auto want = stored_hashes();
    for (const auto& [key, value] : got) {
        auto it = want.find(key);
        EXPECT_TRUE(it != want.end() && it->second == value)
            << key << " hash changed (archive of " << archive.size() << " bytes); the run gave:\n"
            << all;
    }
}

}  // namespace
