// roundtrip_test.cpp: files of this machine and made-up ones go into an archive
// through ku a, are listed, and come back byte for byte through ku x; ku r and
// ku d rewrite compressed archives that still extract exactly.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "members.h"
#include "testutil.h"

namespace {

using kutest::Bytes;

using Member = kutest::FoundMember;

// The members of an archive as ku writes them, the end marker last.
std::vector<Member> members_of(const Bytes& arc) {
    size_t stop = 0;
    std::vector<Member> m = kutest::members_in(arc, &stop);
    EXPECT_EQ(stop + 1, arc.size()) << "the end marker closes the archive";
    return m;
}

// Regular files under root, in a fixed order, at most max_size bytes each.
void collect(const std::string& root, off_t max_size, std::vector<std::string>& out, int depth = 0) {
    DIR* d = opendir(root.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        std::string p = root + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode) && depth < 12) {
            collect(p, max_size, out, depth + 1);
        } else if (S_ISREG(st.st_mode) && st.st_size <= max_size && access(p.c_str(), R_OK) == 0) {
            out.push_back(p);
        }
    }
}

// Evenly spread picks from a list, up to a count and a byte budget.
std::vector<std::string> sample(const std::vector<std::string>& all, size_t count, off_t budget) {
    std::vector<std::string> picked;
    if (all.empty()) return picked;
    size_t stride = std::max<size_t>(1, all.size() / count);
    for (size_t k = 0; k < all.size() && picked.size() < count; k += stride) {
        struct stat st;
        if (stat(all[k].c_str(), &st) != 0 || st.st_size > budget) continue;
        budget -= st.st_size;
        picked.push_back(all[k]);
    }
    return picked;
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Text-like bytes: words from a small vocabulary, so they compress.
std::string wordy(size_t n, unsigned seed) {
    static const char* words[] = {"the ",     "archive ", "member ", "window ", "of ",    "and ", "block ",
                                  "code\r\n", "length ",  "tree ",   "a ",      "match ", "\t",   "0x1F, "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += words[rng() % 14];
    s.resize(n);
    return s;
}

std::string name_of(size_t k) {
    char b[16];
    snprintf(b, sizeof b, "F%04zu.DAT", k);
    return b;
}

class RoundTrip : public testing::Test {
protected:
    kutest::ScratchDir src;
    std::vector<std::string> names;
    std::vector<Bytes> contents;
    std::vector<std::string> origin;  // where each file came from, for messages

    void add_file(const Bytes& data, const std::string& from) {
        names.push_back(name_of(names.size()));
        contents.push_back(data);
        origin.push_back(from);
        kutest::write_file(src / names.back(), data);
    }

    std::vector<std::string> command(const std::string& letter, const std::vector<std::string>& files) {
        std::vector<std::string> args{letter, "ARC"};
        args.insert(args.end(), files.begin(), files.end());
        return args;
    }

    // Extracts ARC.KUH into a fresh folder and compares every expected file.
    void expect_extracts(const std::vector<size_t>& which) {
        kutest::ScratchDir out;
        kutest::write_file(out / "ARC.KUH", kutest::read_file(src / "ARC.KUH"));
        kutest::RunResult r = kutest::run_ku({"x", "ARC"}, out.path());
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
        EXPECT_EQ(r.err.find("CRC error"), std::string::npos);
        for (size_t k : which) {
            ASSERT_TRUE(kutest::file_exists(out / names[k])) << names[k] << " from " << origin[k];
            EXPECT_TRUE(kutest::read_file(out / names[k]) == contents[k]) << names[k] << " from " << origin[k];
        }
        EXPECT_EQ(kutest::list_dir(out.path()).size(), which.size() + 1);
    }
};

TEST_F(RoundTrip, MachineCorpusAndEdgeSizesComeBackExactly) {
    // Made-up files: the sizes around the window and the buffer, noise, zeros.
    const size_t sizes[] = {0, 1, 2, 3, 8191, 8192, 8193, 8448, 16384, 65536};
    for (size_t n : sizes) add_file(wordy(n, static_cast<unsigned>(n)), "wordy " + std::to_string(n));
    for (size_t n : {size_t(3), size_t(8192), size_t(30000)})
        add_file(random_bytes(n, 7), "random " + std::to_string(n));
    add_file(std::string(70000, '\0'), "zeros");
    add_file(wordy(1200000, 99) + random_bytes(50000, 8), "wordy 1.2 MB");

    // Files of this machine: headers, shared data, a few programs.
    std::vector<std::string> include, share, bin;
    collect("/usr/include", 400000, include);
    collect("/usr/share", 400000, share);
    collect("/usr/bin", 1500000, bin);
    std::vector<std::string> picked = sample(include, 1000, 12000000);
    for (const auto& p : sample(share, 1000, 12000000)) picked.push_back(p);
    for (const auto& p : sample(bin, 30, 12000000)) picked.push_back(p);
    for (const auto& p : picked) add_file(kutest::read_file(p), p);
    ASSERT_GT(names.size(), 100u) << "too few files on this machine";

    kutest::RunResult r = kutest::run_ku(command("a", names), src.path());
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);

    const std::vector<Member> m = members_of(kutest::read_file(src / "ARC.KUH"));
    ASSERT_EQ(m.size(), names.size());
    int compressed = 0, stored = 0;
    for (size_t k = 0; k < m.size(); k++) {
        EXPECT_EQ(m[k].name, names[k]);
        EXPECT_EQ(m[k].origsize, contents[k].size()) << origin[k];
        if (m[k].method == "-lh5-") {
            compressed++;
            // Compressed data exactly as long as the input is kept compressed.
            EXPECT_LE(m[k].compsize, m[k].origsize) << origin[k];
        } else {
            EXPECT_EQ(m[k].method, "-lh0-");
            stored++;
            EXPECT_EQ(m[k].compsize, m[k].origsize) << origin[k];
        }
    }
    EXPECT_GT(compressed, 50);
    EXPECT_GE(stored, 6);  // sizes 0 to 3 and the noise at least

    r = kutest::run_ku({"l", "ARC"}, src.path());
    EXPECT_EQ(r.status, 0);
    for (size_t k = 0; k < m.size(); k++) {
        char line[64];
        snprintf(line, sizeof line, "%-14s %10u %10u", names[k].c_str(), m[k].origsize, m[k].compsize);
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }

    std::vector<size_t> all(names.size());
    for (size_t k = 0; k < all.size(); k++) all[k] = k;
    expect_extracts(all);
}

TEST_F(RoundTrip, ReplaceAndDeleteKeepTheRestExtractable) {
    for (const auto& n : {"WORDS.TXT", "CODE.C", "RECORDS.DAT", "SKEWED.TXT", "S8193", "RUNS.TXT", "ONE", "ZEROS.BIN"})
        add_file(kutest::read_file(kutest::testdata(std::string("golden/files/") + n)), n);
    ASSERT_EQ(kutest::run_ku(command("a", names), src.path()).status, 0);

    // Replace two compressed members with new contents, one of them noise.
    contents[1] = wordy(50000, 5);
    kutest::write_file(src / names[1], contents[1]);
    contents[4] = random_bytes(9000, 6);
    kutest::write_file(src / names[4], contents[4]);
    kutest::RunResult r = kutest::run_ku(command("r", {names[1], names[4]}), src.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Member> m = members_of(kutest::read_file(src / "ARC.KUH"));
    ASSERT_EQ(m.size(), names.size());
    EXPECT_EQ(m[1].method, "-lh5-");
    EXPECT_EQ(m[1].origsize, 50000u);
    EXPECT_EQ(m[4].method, "-lh0-");
    expect_extracts({0, 1, 2, 3, 4, 5, 6, 7});

    r = kutest::run_ku(command("d", {names[0], names[3], names[6]}), src.path());
    ASSERT_EQ(r.status, 0) << r.err;
    m = members_of(kutest::read_file(src / "ARC.KUH"));
    EXPECT_EQ(m.size(), 5u);
    expect_extracts({1, 2, 4, 5, 7});
}

}  // namespace
