// hostile_archive_test.cpp: archives made by ku, cut at every byte or with bits flipped, and header
// fields at their limits: l, x, d and p end with status 0 or 1, in time, inside the scratch folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kuproc.h"
#include "members.h"
#include "testutil.h"

using kutest::Bytes;
using kutest::KuOutcome;
using kutest::KuPlan;
using kutest::read_file;
using kutest::write_file;

namespace {

// One ku run on one damaged archive, in a folder of its own inside a base
// folder that must hold nothing else afterwards.
struct Job {
    std::string label;
    std::string cmd;
    Bytes archive;
    std::unique_ptr<kutest::ScratchDir> base;
    std::unique_ptr<kutest::KuChild> child;
};

constexpr long kOutputLimit = 32L << 20;  // extracted files stop here

void start(Job& job) {
    job.base = std::make_unique<kutest::ScratchDir>();
    const std::string work = *job.base / "work";
    mkdir(work.c_str(), 0700);
    write_file(work + "/ARC.KUH", job.archive);
    KuPlan s;
    s.args = {job.cmd, "ARC"};
    if (job.cmd == "d") s.args.push_back("B");
    s.cwd = work;
    s.fsize_limit = kOutputLimit;
    s.ignore_sigxfsz = true;
    if (job.cmd == "p") s.stdout_path = "/dev/null";
    job.child = std::make_unique<kutest::KuChild>(s);
}

void check(Job& job) {
    SCOPED_TRACE(job.label + ", command " + job.cmd);
    KuOutcome r = job.child->finish();
    EXPECT_FALSE(r.hung);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << ": " << r.err.substr(0, 2000);
    EXPECT_EQ(kutest::list_dir(job.base->path()), std::vector<std::string>{"work"});
    const std::string work = *job.base / "work";
    if (job.cmd != "x") {
        EXPECT_EQ(kutest::list_dir(work), std::vector<std::string>{"ARC.KUH"});
    }
    if (job.cmd == "l" || (job.cmd == "d" && r.status != 0)) {
        EXPECT_TRUE(read_file(work + "/ARC.KUH") == job.archive) << "the archive changed";
    }
    job.child.reset();
    job.base.reset();
}

// Runs the jobs, a few at a time.
void run_all(std::vector<Job>& jobs) {
    const size_t parallel = 4;
    for (size_t next = 0, done = 0; done < jobs.size();) {
        while (next < jobs.size() && next - done < parallel) start(jobs[next++]);
        check(jobs[done++]);
    }
}

Bytes made_by_ku(const std::vector<std::pair<std::string, Bytes>>& files) {
    kutest::ScratchDir dir;
    std::vector<std::string> args = {"a", "ARC"};
    for (const auto& [name, data] : files) {
        write_file(dir / name, data);
        args.push_back(name);
    }
    EXPECT_EQ(kutest::run_ku(args, dir.path()).status, 0);
    return read_file(dir / "ARC.KUH");
}

// The data of the one member of archive.
Bytes data_of_sole_member(const Bytes& archive) {
    const kutest::FoundMember m = kutest::members_in(archive).at(0);
    return archive.substr(m.data, m.compsize);
}

// The sample archives: stored members; a compressed member; several members
// of both kinds and an empty one; a compressed member behind an extension header.
std::vector<std::pair<std::string, Bytes>> samples() {
    std::vector<std::pair<std::string, Bytes>> s;
    s.emplace_back("stored", made_by_ku({{"A", "abc"}, {"B", "hello, world"}}));
    const Bytes text = kutest::sample_data(1500, 40);
    const Bytes compressed = made_by_ku({{"T.TXT", text}});
    s.emplace_back("compressed", compressed);
    s.emplace_back("several", made_by_ku({{"T.TXT", kutest::sample_data(700, 41)}, {"B", "xyz"}, {"E", ""}}));
    // The compressed member's data behind a 7-byte extension header.
    kutest::Member m;
    m.method = "-lh5-";
    m.name = "B";
    m.origsize = static_cast<uint32_t>(text.size());
    m.crc = kutest::crc16(text);
    m.first_ext = 7;
    m.payload = Bytes("ext\x01\x02\x00\x00", 7) + data_of_sole_member(compressed);
    s.emplace_back("extension", kutest::archive(kutest::member_bytes(m)));
    return s;
}

TEST(HostileArchive, TruncatedAtEveryOffset) {
    std::vector<Job> jobs;
    for (const auto& [what, archive] : samples()) {
        for (size_t cut = 0; cut < archive.size(); cut++) {
            for (const char* cmd : {"l", "x", "d", "p"}) {
                // d copies as l reads, p decodes as x does: sampled.
                if ((std::string(cmd) == "d" && cut % 3 != 0) || (std::string(cmd) == "p" && cut % 3 != 1)) continue;
                jobs.push_back(
                    Job{what + " cut at " + std::to_string(cut), cmd, archive.substr(0, cut), nullptr, nullptr});
            }
        }
    }
    run_all(jobs);
}

TEST(HostileArchive, SingleBitFlips) {
    std::mt19937 random(2024);
    std::vector<Job> jobs;
    for (const auto& [what, archive] : samples()) {
        std::vector<size_t> bits;
        for (size_t b = 0; b < archive.size() * 8; b++) bits.push_back(b);
        std::shuffle(bits.begin(), bits.end(), random);
        if (bits.size() > 300) bits.resize(300);
        for (size_t b : bits) {
            Bytes damaged = archive;
            damaged[b / 8] = static_cast<char>(damaged[b / 8] ^ (1 << (b % 8)));
            for (const char* cmd : {"l", "x", "d", "p"})
                jobs.push_back(Job{what + " bit " + std::to_string(b) + " flipped", cmd, damaged, nullptr, nullptr});
        }
    }
    run_all(jobs);
}

// Header fields at their limits, each with the outcome it must have.
struct Limit {
    const char* what;
    Bytes archive;
    const char* cmd;
    int status;
    const char* message;  // expected in standard error
};

kutest::Member member(const char* method, const Bytes& payload, uint32_t origsize, uint16_t first_ext = 0) {
    kutest::Member m;
    m.method = method;
    m.name = "B";
    m.payload = payload;
    m.origsize = origsize;
    m.crc = kutest::crc16(payload);
    m.first_ext = first_ext;
    return m;
}

// A member record whose header field of n bytes at header index i says x,
// whatever its payload, with a checksum that fits.
Bytes with_field(const kutest::Member& m, size_t i, int n, uint32_t x) {
    const Bytes b = kutest::member_bytes(m);
    const size_t h = static_cast<unsigned char>(b[0]);
    Bytes header = b.substr(kutest::kHeaderLead, h);
    for (int k = 0; k < n; k++) header[i + static_cast<size_t>(k)] = static_cast<char>((x >> (8 * k)) & 0xFF);
    return kutest::with_sum(header) + b.substr(kutest::kHeaderLead + h);
}

// A member record whose compressed-size field says size, whatever its payload.
Bytes with_compsize(const kutest::Member& m, uint32_t size) { return with_field(m, kutest::kCompsizeAt, 4, size); }

TEST(HostileArchive, HeaderFieldsAtTheirLimits) {
    const Bytes compressed = made_by_ku({{"T.TXT", kutest::sample_data(3000, 42)}});
    const Bytes data = data_of_sole_member(compressed);
    const Bytes ok = kutest::stored("A", "abc");
    using kutest::archive;
    using kutest::member_bytes;
    const std::vector<Limit> table = {
        {"stored, sizes 0", archive(member_bytes(member("-lh0-", "", 0)) + ok), "x", 0, "  2 files"},
        {"stored, original size 0xFFFFFFFF", archive(member_bytes(member("-lh0-", "abc", 0xFFFFFFFF))), "x", 1,
         "\nCan't read\n"},
        // Zero bits past the data decode on to the original size: here until
        // the file-size limit stops the writes.
        {"compressed, original size 0xFFFFFFFF", archive(member_bytes(member("-lh5-", data, 0xFFFFFFFF))), "x", 1,
         "\nUnable to write\n"},
        {"compressed, original size 0xFFFFFFFF, p", archive(member_bytes(member("-lh5-", data, 0xFFFFFFFF))), "p", 1,
         "\nUnable to write\n"},
        {"compressed, original size 0", archive(member_bytes(member("-lh5-", data, 0)) + ok), "x", 1, "CRC error"},
        {"compressed size 0xFFFFFFFF, x", archive(with_compsize(member("-lh0-", "abc", 3), 0xFFFFFFFF)), "x", 1,
         "Extracting B .\r\n"},
        {"compressed size 0xFFFFFFFF, l", archive(with_compsize(member("-lh0-", "abc", 3), 0xFFFFFFFF)), "l", 1,
         "\nHeader sum error\n"},
        {"compressed size 0xFFFFFFFF, d", archive(with_compsize(member("-lh0-", "abc", 3), 0xFFFFFFFF) + ok), "d", 1,
         "\nCan't read\n"},
        {"compressed size past the end, x", archive(with_compsize(member("-lh0-", "abc", 3), 40)), "x", 1,
         "\nHeader sum error\n"},
        {"stored data shorter than the original size", archive(member_bytes(member("-lh0-", "abc", 10))), "x", 1,
         "\nCan't read\n"},
        {"extension of size 1",
         archive(member_bytes(member("-lh0-",
                                     Bytes("\0"
                                           "abc",
                                           4),
                                     3, 1))),
         "x", 1, "\nCan't read\n"},
        {"extension past the member",
         archive(member_bytes(member("-lh0-",
                                     Bytes("xx\x09\x00"
                                           "abc",
                                           7),
                                     3, 9)) +
                 ok),
         "x", 1, "\nCan't read\n"},
        {"extensions that repeat until the member is used up",
         archive(member_bytes(member("-lh0-", Bytes("\x04\x00\x04\x00\x04\x00\x04\x00", 8), 0, 4)) + ok), "x", 1,
         "\nCan't read\n"},
        {"extension chain in a member of size 0", archive(member_bytes(member("-lh0-", "", 0, 0xFFFF)) + ok), "x", 1,
         "\nCan't read\n"},
        // Command r looks ahead through the headers for the members to replace:
        // a name running into the CRC stops the look as it stops the walk.
        {"name length past the CRC after a member to replace, r",
         archive(ok + with_field(member("-lh0-", "abc", 3), kutest::kNameLengthAt, 1, 2) + ok), "r", 1,
         "\nHeader sum error\n"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        kutest::ScratchDir dir;
        write_file(dir / "ARC.KUH", row.archive);
        KuPlan s;
        s.args = {row.cmd, "ARC"};
        if (std::string(row.cmd) == "d") s.args.push_back("A");
        if (std::string(row.cmd) == "r") write_file(dir / "A", "the new A");
        s.cwd = dir.path();
        s.fsize_limit = 64L << 20;
        s.ignore_sigxfsz = true;
        s.stdout_path = dir / "STDOUT";  // command p: bounded by the size limit too
        KuOutcome r = kutest::run_ku_plan(s);
        EXPECT_FALSE(r.hung);
        EXPECT_EQ(r.status, row.status) << r.err.substr(0, 500);
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err.substr(0, 500);
    }
}

}  // namespace
