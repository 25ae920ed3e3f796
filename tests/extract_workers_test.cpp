// extract_workers_test.cpp: ku x with its files written on several workers
// against one at a time: the same files, console bytes and status every time.
//
// Each case runs ku x with KU_THREADS=1 and then with 2, 8 and 16 on the same
// archive in a folder prepared the same way, and compares everything a person
// could see: the status, every byte of standard error, and every file left
// in the folder (name, permission bits, bytes), temporary ones included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "codes.h"
#include "extract_workers_seam.h"
#include "inprocess.h"
#include "ku.h"
#include "kuproc.h"
#include "members.h"
#include "newfile_seam.h"
#include "streamwriter.h"
#include "testutil.h"

using namespace ku;

namespace {

using kutest::Bytes;
using kutest::KuOutcome;
using kutest::KuPlan;
using kutest::lit;
using kutest::match;
using kutest::Symbol;

const char* const kWorkers[] = {"2", "8", "16"};

// Bytes of some variety, the same on every run.
Bytes noise(size_t n, uint32_t seed, int alphabet = 256) {
    Bytes b(n, '\0');
    for (char& c : b) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>((seed >> 16) % static_cast<uint32_t>(alphabet) + (alphabet < 256 ? 'a' : 0));
    }
    return b;
}

// What a run leaves: its status and standard error, and each file in the
// folder but the archive by its path, with its permission bits before its bytes.
struct Seen {
    int status = -1;
    Bytes err;
    std::map<std::string, Bytes> files;
};

std::map<std::string, Bytes> files_in(const std::string& root) {
    namespace fs = std::filesystem;
    std::map<std::string, Bytes> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (rel == "ARC.KUH") continue;  // read only
        struct stat st;
        if (lstat(e.path().c_str(), &st) != 0) continue;
        const std::string bits = std::to_string(st.st_mode & 07777) + " ";
        out[rel] = S_ISREG(st.st_mode) ? bits + kutest::read_file(e.path().string()) : bits + "(not a file)";
    }
    return out;
}

struct Case {
    Case(std::string l, Bytes a) : label(std::move(l)), archive(std::move(a)) {}
    std::string label;
    Bytes archive;
    std::vector<std::string> args = {"x", "ARC.KUH"};
    std::function<void(const std::string& dir)> prepare = [](const std::string&) {};
    std::function<void(KuPlan& plan)> plan = [](KuPlan&) {};
    std::function<void(const std::string& dir)> after = [](const std::string&) {};  // before the folder goes
    std::string under;  // the runs' folders are made in this one, when given
};

// A folder for one run, removed at the end of its scope.
struct RunFolder {
    explicit RunFolder(const Case& c) : c_(c) {
        if (c.under.empty()) {
            path = scratch_.path();
        } else {
            path = c.under + "/run";
            mkdir(path.c_str(), 0755);
        }
    }
    ~RunFolder() {
        c_.after(path);
        if (!c_.under.empty()) std::filesystem::remove_all(path);
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    std::string path;

private:
    const Case& c_;
    kutest::ScratchDir scratch_;
};

Seen run_with(const char* threads, const Case& c, const std::string& dir) {
    kutest::write_file(dir + "/ARC.KUH", c.archive);
    c.prepare(dir);
    KuPlan plan;
    plan.args = c.args;
    plan.cwd = dir;
    c.plan(plan);
    setenv("KU_THREADS", threads, 1);
    const KuOutcome r = kutest::run_ku_plan(plan);
    unsetenv("KU_THREADS");
    Seen s;
    s.status = r.status;
    s.err = r.err;
    s.files = files_in(dir);
    return s;
}

void expect_as_one_at_a_time(const Case& c) {
    SCOPED_TRACE(c.label);
    Seen one;
    {
        RunFolder dir(c);
        one = run_with("1", c, dir.path);
    }
    for (const char* threads : kWorkers) {
        SCOPED_TRACE(std::string("KU_THREADS=") + threads);
        RunFolder dir(c);
        const Seen many = run_with(threads, c, dir.path);
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(many.err, one.err);
        EXPECT_EQ(many.files, one.files);
    }
}

// ---- Archives ----------------------------------------------------------------

kutest::Member stored_member(const std::string& name, const Bytes& data, int crc = -1) {
    kutest::Member m;
    m.name = name;
    m.payload = data;
    m.origsize = static_cast<uint32_t>(data.size());
    m.crc = crc < 0 ? kutest::crc16(data) : static_cast<uint16_t>(crc);
    return m;
}

// A compressed member of one block of these symbols. Its CRC is left 0: a
// wrong one is reported alike by every run, and the bytes are compared.
kutest::Member packed(const std::string& name, const std::vector<Symbol>& symbols) {
    kutest::Member m;
    m.method = "-lh5-";
    m.name = name;
    m.payload = kutest::make_stream({kutest::BlockPlan{symbols, {}, {}, {}}});
    for (const Symbol& s : symbols) m.origsize += s.c <= 255 ? 1 : static_cast<uint32_t>(s.c - 253);
    return m;
}

std::vector<Symbol> literals(const std::string& s) {
    std::vector<Symbol> v;
    for (char ch : s) v.push_back(lit(static_cast<uint8_t>(ch)));
    return v;
}

Bytes archive_of(const std::vector<kutest::Member>& members) {
    Bytes all;
    for (const auto& m : members) all += kutest::member_bytes(m);
    return kutest::archive(all);
}

// An archive that ku itself makes of these files.
Bytes made_by_ku(const std::vector<std::pair<std::string, Bytes>>& files) {
    kutest::ScratchDir dir;
    std::vector<std::string> args{"a", "MADE.KUH"};
    for (const auto& [name, data] : files) {
        kutest::write_file(dir / name, data);
        args.push_back(name);
    }
    const kutest::RunResult r = kutest::run_ku(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return kutest::read_file(dir / "MADE.KUH");
}

std::vector<std::pair<std::string, Bytes>> small_files(int n, uint32_t seed) {
    std::vector<std::pair<std::string, Bytes>> v;
    for (int i = 0; i < n; i++)
        v.emplace_back(kutest::numbered("F", i) + ".TXT",
                       noise(static_cast<size_t>(100 + (i * 37) % 900), seed + static_cast<uint32_t>(i), 6));
    return v;
}

// ---- Cases -----------------------------------------------------------------------

TEST(ExtractWorkers, NamesMetTwiceOrIgnoringCase) {
    std::vector<kutest::Member> members;
    for (int i = 0; i < 200; i++)
        members.push_back(stored_member(kutest::numbered("F", i % 150) + ".TXT",
                                        noise(static_cast<size_t>(50 + i), static_cast<uint32_t>(i), 5)));
    members.push_back(stored_member("readme", "lower\n"));
    members.push_back(stored_member("README", "upper\n"));
    members.push_back(stored_member("Old.txt", "replaces the file of another case\n"));
    members.push_back(stored_member("SUB/./a", "in the folder\n"));
    members.push_back(stored_member("sub/A", "the same entry\n"));
    members.push_back(stored_member("X", "a file named as a folder on the way of the next\n"));
    members.push_back(stored_member("x/Y", "not made: X is a file\n"));
    Case c{"names", archive_of(members)};
    c.prepare = [](const std::string& dir) {
        mkdir((dir + "/sub").c_str(), 0755);
        kutest::write_file(dir + "/old.TXT", "old\n");
        chmod((dir + "/old.TXT").c_str(), 0640);
    };
    expect_as_one_at_a_time(c);
    c.args = {"x", "ARC.KUH", "F0001*", "README", "F0002.TXT"};
    expect_as_one_at_a_time(c);
}

TEST(ExtractWorkers, MembersTheWorkersLeaveToTheWalk) {
    Bytes large = noise(300000, 7, 4);
    kutest::Member ext = stored_member("EXT", "after the extension header");
    ext.first_ext = 5;
    ext.payload = Bytes("\x01\x02\x03\x00\x00", 5) + ext.payload;
    kutest::Member unknown = stored_member("UNKNOWN", "abc");
    unknown.method = "-lh6-";
    const std::vector<kutest::Member> members = {
        stored_member("A", "first"),
        stored_member("LARGE", large),
        stored_member("B", "between"),
        ext,
        unknown,
        stored_member("EMPTY", ""),
        stored_member("../UP", "never"),
        stored_member("/ABS", "never"),
        stored_member("DIR", "a folder stands there"),
        stored_member("NODIR/F", "no such folder"),
        stored_member("ARC.KUH", "the archive itself"),
        stored_member("BAD", "damaged", 1),
        stored_member("OLDBAD", "damaged over a file", 1),
        stored_member("C", "last"),
    };
    Case c{"walk", archive_of(members)};
    c.prepare = [](const std::string& dir) {
        mkdir((dir + "/DIR").c_str(), 0755);
        kutest::write_file(dir + "/OLDBAD", "kept\n");
    };
    expect_as_one_at_a_time(c);
}

TEST(ExtractWorkers, ArchivesKuMakes) {
    auto files = small_files(300, 11);
    files.emplace_back("BIG.BIN", noise(200000, 3, 3));
    files.emplace_back("RAND.BIN", noise(40000, 5));
    Case c{"made", made_by_ku(files)};
    expect_as_one_at_a_time(c);
}

// Data that reaches before the member's own start: what the one-at-a-time
// run leaves there, the history of the members before it.
TEST(ExtractWorkers, MatchesBeforeTheMembersStart) {
    const auto reach_back = literals("xy") + std::vector<Symbol>{match(40, 30), match(5, 8000)};
    const std::vector<std::pair<std::string, std::vector<kutest::Member>>> rows = {
        {"at the first member", {packed("FIRST", reach_back), packed("SECOND", reach_back)}},
        {"after a compressed member",
         {packed("A", literals("the history that a compressed member leaves behind it")), packed("B", reach_back)}},
        {"after a stored member", {stored_member("S", noise(9000, 2, 8)), packed("B", reach_back)}},
        {"after a short stored member",
         {packed("A", literals("older history")), stored_member("S", "short"), packed("B", reach_back)}},
        {"after a member not chosen",
         {packed("A", literals("chosen")), packed("SKIPPED", literals("left out")), packed("B", reach_back)}},
    };
    for (const auto& [label, members] : rows) {
        Case c{label, archive_of(members)};
        expect_as_one_at_a_time(c);
        c.args = {"x", "ARC.KUH", "A", "B", "S", "FIRST", "SECOND"};
        expect_as_one_at_a_time(c);
    }
}

// A member whose file cannot be made in its folder (found only when the file
// is made) is not extracted when no person answers the prompt, and then
// leaves nothing in the history: the member after it reads what the member
// before it left. Answered at a terminal, it goes to the typed name, and a
// later member of that name ignoring case replaces that file.
// Whether a folder can be made one where no file can be made (chattr +i).
bool folders_can_be_unwritable() {
    kutest::ScratchDir probe;
    mkdir((probe / "RO").c_str(), 0755);
    if (system(("chattr +i '" + probe / "RO" + "' 2>/dev/null").c_str()) != 0) return false;
    EXPECT_EQ(system(("chattr -i '" + probe / "RO" + "'").c_str()), 0);
    return true;
}

// The case's runs find a folder RO in which no file can be made.
void with_unwritable_folder(Case& c) {
    c.prepare = [](const std::string& dir) {
        mkdir((dir + "/RO").c_str(), 0755);
        ASSERT_EQ(system(("chattr +i '" + dir + "/RO'").c_str()), 0);
    };
    // The folder must be writable again for the scratch folder to go.
    c.after = [](const std::string& dir) { EXPECT_EQ(system(("chattr -i '" + dir + "/RO'").c_str()), 0); };
}

void answered_at_a_terminal(KuPlan& p) {
    p.tty_stdin = true;
    p.input = "TYPED\n";
}

TEST(ExtractWorkers, HistoryAfterAMemberNotExtracted) {
    if (!folders_can_be_unwritable()) GTEST_SKIP() << "no folder can be made unwritable here (chattr +i)";

    // A match from the start of a member reads the top of the ring, where the
    // first piece of a member longer than one piece stays.
    const auto reach_back = literals("z") + std::vector<Symbol>{match(20, 100)};
    std::vector<kutest::Member> members = {packed("A", literals(noise(9000, 1, 20))),
                                           packed("RO/B", literals(noise(9000, 2, 20))), packed("C", reach_back),
                                           stored_member("typed", "over the typed one")};
    for (int i = 0; i < 40; i++) members.push_back(packed(kutest::numbered("D", i), reach_back));
    Case c{"not extracted", archive_of(members)};
    with_unwritable_folder(c);
    expect_as_one_at_a_time(c);
    c.label = "typed at a terminal";
    c.plan = answered_at_a_terminal;
    expect_as_one_at_a_time(c);
}

// A member whose file cannot be made is asked for a name before its data is
// decoded: declined, its data is never decoded, so a damaged table in it ends
// nothing; a name typed takes the pieces decoded before the error. And a
// damaged member after one at the prompt ends the run after the prompt's
// outcome, as one at a time meets it.
TEST(ExtractWorkers, PromptsAndDamagedMembers) {
    if (!folders_can_be_unwritable()) GTEST_SKIP() << "no folder can be made unwritable here (chattr +i)";
    auto damaged = [](const std::string& name) {
        kutest::Member m = packed(name, literals(noise(20000, 5, 20)));
        m.payload.replace(2, 2, "\xFF\xFF");  // the first table's symbol count, out of range
        return m;
    };
    std::vector<kutest::Member> before, after;
    for (int i = 0; i < 20; i++) before.push_back(stored_member(kutest::numbered("A", i), noise(300, 7, 5)));
    for (int i = 0; i < 20; i++) after.push_back(stored_member(kutest::numbered("C", i), noise(300, 8, 5)));
    auto between = [&](std::vector<kutest::Member> middle) {
        std::vector<kutest::Member> all = before;
        all.insert(all.end(), middle.begin(), middle.end());
        all.insert(all.end(), after.begin(), after.end());
        return all;
    };
    const std::vector<std::pair<std::string, std::vector<kutest::Member>>> rows = {
        {"damaged, its file cannot be made", between({damaged("RO/BAD")})},
        {"damaged after a prompt",
         between({stored_member("RO/B", "asked for"), stored_member("MID", "between"), damaged("BAD")})},
    };
    for (const auto& [label, members] : rows) {
        Case c{label, archive_of(members)};
        with_unwritable_folder(c);
        expect_as_one_at_a_time(c);
        c.label = label + ", typed at a terminal";
        c.plan = answered_at_a_terminal;
        expect_as_one_at_a_time(c);
    }
}

// Damaged archives: cut at many places and with bytes changed, each ends as
// one at a time ends it, with the same files left and nothing more.
TEST(ExtractWorkers, ArchivesCutOrChanged) {
    auto files = small_files(40, 23);
    files.emplace_back("MID.BIN", noise(20000, 9, 5));
    const Bytes arc = made_by_ku(files);
    for (size_t at = 7; at < arc.size(); at += arc.size() / 23) {
        Case cut{"cut at " + std::to_string(at), arc.substr(0, at)};
        expect_as_one_at_a_time(cut);
        Bytes changed = arc;
        changed[at] = static_cast<char>(changed[at] ^ 0x5A);
        Case flip{"changed at " + std::to_string(at), changed};
        expect_as_one_at_a_time(flip);
    }
}

// Stored members, whose pieces come several at a time: cut inside a piece, at
// a piece's end and inside the pieces read at once, held and streamed, and
// one whose data is shorter than its size says; each ends as one at a time
// ends it.
TEST(ExtractWorkers, StoredMembersCutOrShort) {
    kutest::Member short_one = stored_member("SHORT.BIN", noise(70000, 4));
    short_one.origsize = 90000;
    const std::vector<kutest::Member> members = {stored_member("HELD.BIN", noise(100000, 5)),
                                                 stored_member("STREAMED.BIN", noise(600000, 6)),
                                                 stored_member("AFTER.TXT", "after")};
    const Bytes arc = archive_of(members);
    const size_t streamed_at = kutest::member_bytes(members[0]).size() + 40;  // about where its data starts
    for (size_t at : {size_t{30}, size_t{8192 + 10}, size_t{70000}, streamed_at + 8192, streamed_at + 65536 + 5,
                      streamed_at + 300000, arc.size() - 60}) {
        Case cut{"cut at " + std::to_string(at), arc.substr(0, at)};
        expect_as_one_at_a_time(cut);
    }
    Case c{"shorter than its size", archive_of({short_one, stored_member("AFTER.TXT", "after")})};
    expect_as_one_at_a_time(c);
    // A member cut inside a piece, written to a name typed at the prompt:
    // that file keeps the whole pieces before the cut.
    if (!folders_can_be_unwritable()) GTEST_SKIP() << "no folder can be made unwritable here (chattr +i)";
    const Bytes asked = archive_of({stored_member("RO/HELD.BIN", noise(100000, 5))});
    Case typed{"cut, typed at a terminal", asked.substr(0, 3 * 8192 + 100)};
    with_unwritable_folder(typed);
    typed.plan = answered_at_a_terminal;
    expect_as_one_at_a_time(typed);
}

// The archive extracted under each file-size limit, then on a file system
// of the size given (tmpfs options); false when no such file system can be
// mounted here.
bool expect_when_room_runs_out(const Bytes& arc, const std::vector<long>& limits, const char* size) {
    for (long limit : limits) {
        Case c{"file-size limit " + std::to_string(limit), arc};
        c.plan = [limit](KuPlan& p) {
            p.fsize_limit = limit;
            p.ignore_sigxfsz = true;
        };
        expect_as_one_at_a_time(c);
    }
    kutest::ScratchDir mnt;
    if (mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, size) != 0) return false;
    Case c{"full file system", arc};
    c.under = mnt.path();
    expect_as_one_at_a_time(c);
    umount2(mnt.path().c_str(), MNT_DETACH);
    return true;
}

// A file-size limit and a full file system stop the run at the member whose
// data does not fit, with no member after it on disk.
TEST(ExtractWorkers, NoRoomForTheData) {
    auto files = small_files(60, 31);
    files.emplace_back("LARGEST.BIN", noise(50000, 4, 4));
    for (int i = 60; i < 90; i++)
        files.emplace_back(kutest::numbered("G", i), noise(3000, static_cast<uint32_t>(i), 4));
    if (!expect_when_room_runs_out(made_by_ku(files), {1000L, 20000L, 49999L}, "size=128k"))
        GTEST_SKIP() << "cannot mount a tmpfs";
}

// Files replaced on a file system with room for one new file at a time:
// members written ahead find no room and are made again in their turn, and
// the damaged record after them (a header whose sum fails, a table that
// cannot be) ends the run after every member before it has shown its line.
TEST(ExtractWorkers, NoRoomAheadThenADamagedRecord) {
    constexpr int kFiles = 120;
    Bytes members;
    for (int i = 0; i < kFiles; i++)
        members +=
            kutest::member_bytes(stored_member(kutest::numbered("F", i), noise(3000, static_cast<uint32_t>(i), 4)));
    Bytes bad_header = kutest::member_bytes(stored_member("Z", "never"));
    bad_header[12] = static_cast<char>(bad_header[12] ^ 0x40);  // its stated size, under the header's sum
    kutest::Member bad_table = packed("T", literals("a table past its symbols"));
    bad_table.payload.replace(2, 2, "\xFF\xFF");  // the first table's symbol count, out of range
    kutest::ScratchDir mnt;
    // Each file takes a page: the archive, the old files and two more fit.
    const size_t pages = kFiles + (members.size() + 100) / 4096 + 1 + 2;
    const std::string size = "size=" + std::to_string(pages * 4096);
    if (mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, size.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs";
    for (const auto& [label, last] : std::vector<std::pair<std::string, Bytes>>{
             {"header sum", bad_header}, {"table", kutest::member_bytes(bad_table)}}) {
        Case c{label, kutest::archive(members + last)};
        c.under = mnt.path();
        c.prepare = [](const std::string& dir) {
            for (int i = 0; i < kFiles; i++)
                kutest::write_file(dir + "/" + kutest::numbered("F", i), noise(3000, 99, 3));
        };
        expect_as_one_at_a_time(c);
    }
    umount2(mnt.path().c_str(), MNT_DETACH);
}

// A fatal condition met on a worker ("Unable to write" thrown there as its
// file is begun) is kept for the member's turn: the walk's thread makes and
// writes that file itself, and the run is the one-at-a-time run in every byte.
bool thrown_on_worker;
void unable_to_write_on_worker(const char* member) {
    if (std::string(member) != "F7.TXT" && std::string(member) != "F30.TXT") return;
    thrown_on_worker = true;
    error("Unable to write");
}

// ku x ARC.KUH run in this process (so that a test's hooks reach it) with
// KU_THREADS=1 and with 8, each in a folder holding the archive and what
// prepare puts there.
void in_process_runs(const Bytes& arc, const std::function<void(const std::string& dir)>& prepare, Seen seen[2]) {
    const char* const threads[2] = {"1", "8"};
    for (int k = 0; k < 2; k++) {
        kutest::ScratchDir dir;
        kutest::write_file(dir / "ARC.KUH", arc);
        prepare(dir.path());
        kutest::WorkingFolder here(dir.path());
        setenv("KU_THREADS", threads[k], 1);
        testing::internal::CaptureStderr();
        seen[k].status = kutest::run_ku_main({"ku", "x", "ARC.KUH"});
        seen[k].err = testing::internal::GetCapturedStderr();
        unsetenv("KU_THREADS");
        seen[k].files = files_in(dir.path());
    }
}

TEST(ExtractWorkers, FatalErrorOnAWorkerKeptForItsTurn) {
    Seen seen[2];
    seam::extract_worker_begins = unable_to_write_on_worker;
    in_process_runs(
        made_by_ku(small_files(60, 51)), [](const std::string&) {}, seen);
    seam::extract_worker_begins = nullptr;
    EXPECT_TRUE(thrown_on_worker);
    EXPECT_EQ(seen[0].status, 0);
    EXPECT_EQ(seen[1].status, seen[0].status);
    EXPECT_EQ(seen[1].err, seen[0].err);
    EXPECT_EQ(seen[1].files, seen[0].files);
}

// Another process makes, after a member's lookup, the one file that matches
// its name ignoring case (here as a worker begins the member): the member
// takes that file's place, as it would have had the file been there when
// looked for, however many workers place files in that folder at once.
void another_makes_a_twin(const char* member) {
    const std::string name(member);
    if (name.size() < 5 || (name[name.size() - 5] - '0') % 2 != 0) return;  // F<even>.TXT only
    std::string twin = name;
    for (char& ch : twin) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    kutest::write_file(twin, "another's");
}

TEST(ExtractWorkers, FileAnotherMakesMatchingAMemberIsTakenOver) {
    const auto files = small_files(200, 71);
    const Bytes arc = made_by_ku(files);
    kutest::ScratchDir dir;
    kutest::write_file(dir / "ARC.KUH", arc);
    kutest::WorkingFolder here(dir.path());
    setenv("KU_THREADS", "8", 1);
    seam::extract_worker_begins = another_makes_a_twin;
    testing::internal::CaptureStderr();
    const int status = kutest::run_ku_main({"ku", "x", "ARC.KUH"});
    testing::internal::GetCapturedStderr();
    seam::extract_worker_begins = nullptr;
    unsetenv("KU_THREADS");
    EXPECT_EQ(status, 0);
    std::map<std::string, Bytes> want;
    for (const auto& [name, data] : files) {
        std::string lower = name;
        for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        const bool twin = (name[name.size() - 5] - '0') % 2 == 0;
        want[twin ? lower : name] = data;
    }
    std::map<std::string, Bytes> got;
    for (const auto& [name, bytes] : files_in(dir.path())) got[name] = bytes.substr(bytes.find(' ') + 1);
    EXPECT_EQ(got, want);
}

// A member that replaces a file, whose rename into place fails: the run ends
// there with "Unable to write", and the members after it, which workers may
// have put in place already under new names, are on disk no more.
int rename_fails_for_f10(int from_folder, const char* from, int to_folder, const char* to) {
    if (std::string(to) == "F10.TXT") {
        errno = EIO;
        return -1;
    }
    return renameat(from_folder, from, to_folder, to);
}

TEST(ExtractWorkers, PlacementFailingTakesOutTheMembersPlacedAfterIt) {
    Seen seen[2];
    seam::replace_rename = rename_fails_for_f10;
    in_process_runs(
        made_by_ku(small_files(80, 61)), [](const std::string& dir) { kutest::write_file(dir + "/F10.TXT", "old"); },
        seen);
    seam::replace_rename = renameat;
    EXPECT_EQ(seen[0].status, 1);
    EXPECT_EQ(seen[0].files.count("F11.TXT"), 0u);
    EXPECT_EQ(seen[1].status, seen[0].status);
    EXPECT_EQ(seen[1].err, seen[0].err);
    EXPECT_EQ(seen[1].files, seen[0].files);
}

// A prompt answered at a terminal: the member is written under the typed
// name in its turn, and the members after it see that file.
TEST(ExtractWorkers, PromptAnsweredAtATerminal) {
    std::vector<kutest::Member> members;
    for (int i = 0; i < 30; i++)
        members.push_back(stored_member(kutest::numbered("F", i), noise(400, static_cast<uint32_t>(i), 5)));
    members.push_back(stored_member("../OUT", "typed into another name"));
    members.push_back(stored_member("typed", "the member after the prompt replaces the typed one"));
    for (int i = 30; i < 60; i++)
        members.push_back(stored_member(kutest::numbered("F", i), noise(400, static_cast<uint32_t>(i), 5)));
    Case c{"typed", archive_of(members)};
    c.plan = [](KuPlan& p) {
        p.tty_stdin = true;
        p.input = "TYPED\n";
    };
    expect_as_one_at_a_time(c);
}

// A signal while members are written leaves each file old or new, and no
// temporary file behind.
TEST(ExtractWorkers, SignalLeavesEveryFileOldOrNew) {
    auto files = small_files(2000, 41);
    const Bytes arc = made_by_ku(files);
    for (long wait_us : {2000L, 20000L, 60000L}) {
        SCOPED_TRACE("signal after " + std::to_string(wait_us) + " us");
        kutest::ScratchDir dir;
        kutest::write_file(dir / "ARC.KUH", arc);
        for (int i = 0; i < 2000; i += 7) kutest::write_file(dir / files[static_cast<size_t>(i)].first, "old");
        KuPlan p;
        p.args = {"x", "ARC.KUH"};
        p.cwd = dir.path();
        setenv("KU_THREADS", "8", 1);
        kutest::KuChild child(p);
        unsetenv("KU_THREADS");
        child.send_after(wait_us, SIGTERM);
        const KuOutcome r = child.finish();
        (void)r;
        std::map<std::string, Bytes> want;
        for (const auto& [name, data] : files) want[name] = data;
        for (const auto& [name, bytes] : files_in(dir.path())) {
            ASSERT_TRUE(want.count(name)) << "left behind: " << name;
            const Bytes data = bytes.substr(bytes.find(' ') + 1);
            EXPECT_TRUE(data == want[name] || data == "old") << name;
        }
    }
}

// Members larger than a worker holds are written to their files as they are
// decoded: a file-size limit inside one, a table that fails after many of its
// pieces, and a full file system end the run as one at a time ends it.
TEST(ExtractWorkers, LargeMembersWrittenAsTheyAreDecoded) {
    auto files = small_files(20, 61);
    files.emplace_back("LARGE1.BIN", noise(700000, 6, 6));
    files.emplace_back("LARGE2.BIN", noise(500000, 8, 5));
    files.emplace_back("LAST.TXT", "after the large ones");
    const Bytes made = made_by_ku(files);
    kutest::BitWriter late;
    for (uint32_t k = 0; k < 6; k++)
        kutest::write_block(late, kutest::BlockPlan{literals(noise(60000, 70 + k, 20)), {}, {}, {}});
    late.put(16, 5);  // a t code over-full: "Bad table"
    late.put(5, 3);
    for (int k = 0; k < 3; k++) late.put_len(1);
    late.put(2, 0);
    kutest::Member bad = packed("LATEBAD", {});
    bad.payload = late.bytes();
    bad.origsize = 360100;
    const Bytes with_bad = kutest::archive(made.substr(0, made.size() - 1) + kutest::member_bytes(bad) +
                                           kutest::member_bytes(stored_member("NEVER", "not reached")));
    expect_as_one_at_a_time(Case{"sound", made});
    expect_as_one_at_a_time(Case{"a table that fails after 360000 bytes", with_bad});
    if (!expect_when_room_runs_out(made, {300000L, 600000L}, "size=1200k")) GTEST_SKIP() << "cannot mount a tmpfs";
}

}  // namespace
