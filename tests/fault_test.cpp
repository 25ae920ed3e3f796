// fault_test.cpp: failures of the machine while ku works: a full disk or a file
// size limit, an unwritable folder, another file system, read errors, a closed pipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "kuproc.h"
#include "members.h"
#include "testutil.h"

using kutest::brief;
using kutest::Bytes;
using kutest::KuOutcome;
using kutest::KuPlan;
using kutest::read_file;
using kutest::write_file;

namespace {

// A small tmpfs mounted on a scratch folder, unmounted when the test ends.
struct SmallMount {
    explicit SmallMount(const std::string& where) : path(where) {
        mounted = mount("tmpfs", where.c_str(), "tmpfs", 0, "size=256k") == 0;
    }
    ~SmallMount() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
    std::string path;
    bool mounted = false;
};

// Fills the file system of folder with a file FILL (made anew) until room
// bytes are left, or none when fewer are left already.
void leave_room(const std::string& folder, long room) {
    const std::string fill = folder + "/FILL";
    unlink(fill.c_str());
    struct statvfs v;
    ASSERT_EQ(statvfs(folder.c_str(), &v), 0);
    const long avail = static_cast<long>(v.f_bavail * v.f_bsize);
    write_file(fill, std::string(static_cast<size_t>(avail > room ? avail - room : 0), 'f'));
}

bool fatal_write_message(const Bytes& err) {
    return err.find("\nUnable to write\n") != std::string::npos || err.find("\nCan't write\n") != std::string::npos;
}

// An archive of a compressed member, a stored one and an empty one, made by ku.
class FaultArchive : public ::testing::Test {
protected:
    kutest::ScratchDir dir;
    Bytes old_archive;

    void SetUp() override {
        put("TEXT.TXT", kutest::sample_data(60000, 1));
        put("ABC", "abc");
        put("EMPTY", "");
        ASSERT_EQ(ku({"a", "ARC", "TEXT.TXT", "ABC", "EMPTY"}).status, 0);
        old_archive = read_file(dir / "ARC.KUH");
        put("NEW.TXT", kutest::sample_data(50000, 2));
    }
    void put(const std::string& name, const Bytes& data) { write_file(dir / name, data); }
    KuOutcome ku(std::vector<std::string> args, long fsize = -1, bool ignore_xfsz = true) {
        KuPlan s;
        s.args = std::move(args);
        s.cwd = dir.path();
        s.fsize_limit = fsize;
        s.ignore_sigxfsz = ignore_xfsz;
        return kutest::run_ku_plan(s);
    }
    // The archive the command would write, found in a copy.
    Bytes new_archive(const std::vector<std::string>& args) {
        kutest::ScratchDir copy;
        for (const auto& n : kutest::list_dir(dir.path())) write_file(copy / n, read_file(dir / n));
        KuPlan s;
        s.args = args;
        s.cwd = copy.path();
        EXPECT_EQ(kutest::run_ku_plan(s).status, 0);
        return read_file(copy / "ARC.KUH");
    }
    size_t new_size(const std::vector<std::string>& args) { return new_archive(args).size(); }
    void expect_unchanged(const std::vector<std::string>& files) {
        EXPECT_TRUE(read_file(dir / "ARC.KUH") == old_archive) << "the archive changed";
        EXPECT_EQ(kutest::extra_files(dir.path(), files), std::vector<std::string>{});
    }
};

const std::vector<std::string> kFiles = {"ABC", "ARC.KUH", "EMPTY", "NEW.TXT", "TEXT.TXT"};

// The temporary archive's writes fail at many points (headers, compressed
// data, stored data, copied members, the end marker, the final flush).
TEST_F(FaultArchive, FileSizeLimitDuringAddAndReplace) {
    const std::vector<std::vector<std::string>> commands = {
        {"a", "ARC", "NEW.TXT"}, {"r", "ARC", "TEXT.TXT", "ABC"}, {"d", "ARC", "ABC"}};
    for (const auto& args : commands) {
        const size_t full = new_size(args);
        std::vector<long> limits = {0, 1, 2, 27, 28, 29, 100, 4096, 8191, 8192, 8193};
        for (long k = 1; k <= 12; k++) limits.push_back(static_cast<long>(full) * k / 13);
        limits.push_back(static_cast<long>(full) - 1);
        for (long limit : limits) {
            if (limit >= static_cast<long>(full)) continue;
            SCOPED_TRACE(args[0] + " with a limit of " + std::to_string(limit));
            KuOutcome r = ku(args, limit);
            EXPECT_FALSE(r.hung);
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(fatal_write_message(r.err)) << brief(r.err);
            expect_unchanged(kFiles);
        }
    }
}

// Under a shell's file-size limit the kernel sends SIGXFSZ: ku must still end
// with its message and leave no temporary archive behind.
TEST_F(FaultArchive, FileSizeSignalEndsLikeAFullDisk) {
    KuOutcome r = ku({"a", "ARC", "NEW.TXT"}, 5000, /*ignore_xfsz=*/false);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fatal_write_message(r.err)) << brief(r.err);
    expect_unchanged(kFiles);
}

TEST_F(FaultArchive, ExtractIntoAFileSizeLimit) {
    kutest::ScratchDir out;
    write_file(out / "ARC.KUH", old_archive);
    KuPlan s;
    s.args = {"x", "ARC"};
    s.cwd = out.path();
    s.fsize_limit = 30000;
    s.ignore_sigxfsz = true;
    KuOutcome r = kutest::run_ku_plan(s);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nUnable to write\n"), std::string::npos) << brief(r.err);
}

// Command p into a full device and into a pipe that is closed early: never
// status 0, and with a terminal the alternate screen is left.
TEST_F(FaultArchive, PrintIntoFullDeviceOrClosedPipe) {
    {
        KuPlan s;
        s.args = {"p", "ARC", "TEXT.TXT"};
        s.cwd = dir.path();
        s.stdout_path = "/dev/full";
        KuOutcome r = kutest::run_ku_plan(s);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("\nUnable to write\n"), std::string::npos) << brief(r.err);
    }
    // More than a pipe holds, so that ku is still writing when the reader goes.
    write_file(dir / "BIG.KUH", kutest::archive(kutest::stored("BIG", kutest::sample_data(1 << 20, 6))));
    for (bool pty : {false, true}) {
        for (bool ignore : {false, true}) {
            SCOPED_TRACE(std::string(pty ? "terminal, " : "pipe, ") + (ignore ? "SIGPIPE ignored" : "SIGPIPE"));
            KuPlan s;
            s.args = {"p", "BIG"};
            s.cwd = dir.path();
            s.stdout_keep = 10;
            s.ignore_sigpipe = ignore;
            s.pty = pty;
            KuOutcome r = kutest::run_ku_plan(s);
            EXPECT_FALSE(r.hung);
            EXPECT_EQ(r.out.size(), 10u);
            if (ignore) {
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(r.err.find("Unable to write"), std::string::npos);
            } else {
                EXPECT_EQ(r.status, 128 + SIGPIPE);
            }
            // Member data into a pipe keeps the terminal plain, for a pager's sake.
            if (pty) {
                EXPECT_FALSE(kutest::alternate_screen_entered(r.err));
            }
        }
    }
}

// Runs ku as user 65534, for whom chmod-protected folders really are closed.
KuOutcome run_unprivileged(const std::vector<std::string>& args, const std::string& cwd) {
    KuPlan s;
    s.args = args;
    s.cwd = cwd;
    s.unprivileged = true;
    return kutest::run_ku_plan(s);
}

// The temporary archive cannot be created: nothing changes.
TEST_F(FaultArchive, UnwritableCurrentDirectory) {
    if (!kutest::unprivileged_can_run()) GTEST_SKIP() << "user 65534 cannot run the built ku from here";
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    for (const auto& args : std::vector<std::vector<std::string>>{{"a", "ARC", "NEW.TXT"}, {"d", "ARC", "ABC"}}) {
        KuOutcome r = run_unprivileged(args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("\nCan't open temporary file\n"), std::string::npos) << brief(r.err);
        expect_unchanged(kFiles);
    }
    chmod(dir.path().c_str(), 0700);
}

// A file that gives a read error (the process's own memory at offset 0) as
// the archive, and as a file to add: a clear end, status 1, nothing replaced.
TEST_F(FaultArchive, ReadErrors) {
    ASSERT_EQ(symlink("/proc/self/mem", (dir / "BAD.KUH").c_str()), 0);
    for (const char* cmd : {"l", "x", "d"}) {
        SCOPED_TRACE(cmd);
        std::vector<std::string> args = {cmd, "BAD"};
        if (std::string(cmd) == "d") args.push_back("X");
        KuOutcome r = ku(args);
        EXPECT_EQ(r.status, 1);
        // d makes its temporary archive in the archive's folder first, and
        // that folder (the process's own in /proc) takes no new files.
        const char* said = std::string(cmd) == "d" ? "\nCan't open temporary file\n" : "\nCan't read\n";
        EXPECT_NE(r.err.find(said), std::string::npos) << brief(r.err);
    }
    ASSERT_EQ(unlink((dir / "BAD.KUH").c_str()), 0);
    // A file to add that cannot be read gives no member; command r does not
    // follow the link at all, and keeps the old member.
    ASSERT_EQ(symlink("/proc/self/mem", (dir / "MEM").c_str()), 0);
    KuOutcome r = ku({"a", "ARC", "MEM"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Can't read MEM"), std::string::npos) << brief(r.err);
    std::vector<std::string> files = kFiles;
    files.push_back("MEM");
    expect_unchanged(files);
    ASSERT_EQ(unlink((dir / "ABC").c_str()), 0);
    ASSERT_EQ(symlink("/proc/self/mem", (dir / "ABC").c_str()), 0);
    r = ku({"r", "ARC", "ABC"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Can't open ABC\r\n"), std::string::npos) << brief(r.err);
    expect_unchanged(files);
}

// A file that shrinks while it is added must not become a short member whose
// CRC matches: it gives no member and the run ends with status 1. Alone, it
// leaves the old archive; followed by another file, the archive is the one that
// adding only that file makes. One at a time and with several workers.
TEST_F(FaultArchive, FileShrinkingWhileAdded) {
    const Bytes next_only = new_archive({"a", "ARC", "NEW.TXT"});
    std::vector<std::string> files = kFiles;
    files.push_back("BIG");
    for (const char* workers : {"1", "8"}) {
        for (bool next : {false, true}) {
            SCOPED_TRACE(std::string("KU_THREADS=") + workers + (next ? ", then NEW.TXT" : ", alone"));
            write_file(dir / "ARC.KUH", old_archive);
            put("BIG", kutest::sample_data(40 << 20, 3));
            KuPlan s;
            s.args = {"a", "ARC", "BIG"};
            if (next) s.args.push_back("NEW.TXT");
            s.cwd = dir.path();
            s.time_limit = 120;
            setenv("KU_THREADS", workers, 1);
            kutest::KuChild child(s);
            unsetenv("KU_THREADS");
            ASSERT_TRUE(child.wait_for_err("Adding BIG .", 60000)) << brief(child.err());
            ASSERT_EQ(truncate((dir / "BIG").c_str(), 1000), 0);
            KuOutcome r = child.finish();
            EXPECT_FALSE(r.hung);
            EXPECT_EQ(r.status, 1) << brief(r.err);
            EXPECT_NE(r.err.find("BIG changed while it was read\r\n"), std::string::npos) << brief(r.err);
            EXPECT_TRUE(read_file(dir / "ARC.KUH") == (next ? next_only : old_archive)) << "not the archive expected";
            EXPECT_EQ(kutest::extra_files(dir.path(), files), std::vector<std::string>{});
        }
    }
}

// The archive is cut short while a member's data is being read: "Can't read".
TEST_F(FaultArchive, ArchiveTruncatedWhileExtracting) {
    kutest::ScratchDir out;
    const Bytes data = kutest::sample_data(300000, 4);
    write_file(out / "ARC.KUH", kutest::archive(kutest::stored("DIR", "") + kutest::stored("BIG", data)));
    ASSERT_EQ(mkdir((out / "DIR").c_str(), 0700), 0);
    KuPlan s;
    s.args = {"x", "ARC"};
    s.cwd = out.path();
    s.hold_stdin = true;
    s.tty_stdin = true;
    kutest::KuChild child(s);
    // ku waits at the prompt for DIR, which cannot be created; meanwhile the
    // archive loses most of BIG's data.
    ASSERT_TRUE(child.wait_for_err("New filename: ", 20000)) << brief(child.err());
    ASSERT_EQ(truncate((out / "ARC.KUH").c_str(), 5000), 0);
    child.type("\n");
    KuOutcome r = child.finish();
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nCan't read\n"), std::string::npos) << brief(r.err);
}

// The archive on another file system than the current folder: the replace
// falls back to a copy beside the archive and still completes.
TEST_F(FaultArchive, ArchiveOnAnotherFileSystem) {
    const std::string base = "/dev/shm";
    struct stat a, b;
    if (stat(base.c_str(), &a) != 0 || stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    char pattern[] = "/dev/shm/kufaultXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string other = pattern;
    write_file(other + "/ARC.KUH", old_archive);
    KuOutcome r = ku({"a", other + "/ARC", "NEW.TXT"});
    EXPECT_EQ(r.status, 0) << brief(r.err);
    r = ku({"d", other + "/ARC", "ABC"});
    EXPECT_EQ(r.status, 0) << brief(r.err);
    EXPECT_EQ(kutest::list_dir(other), std::vector<std::string>{"ARC.KUH"});
    EXPECT_EQ(kutest::extra_files(dir.path(), kFiles), std::vector<std::string>{});
    // The result holds the new member and the kept old ones, whole.
    kutest::ScratchDir out;
    KuPlan s;
    s.args = {"x", other + "/ARC.KUH"};
    s.cwd = out.path();
    EXPECT_EQ(kutest::run_ku_plan(s).status, 0);
    EXPECT_EQ(kutest::list_dir(out.path()), (std::vector<std::string>{"EMPTY", "NEW.TXT", "TEXT.TXT"}));
    EXPECT_TRUE(read_file(out / "NEW.TXT") == read_file(dir / "NEW.TXT"));
    unlink((other + "/ARC.KUH").c_str());
    rmdir(other.c_str());
}

// A small file system that really fills up, at several fill levels.
TEST_F(FaultArchive, SmallFileSystemFillsUp) {
    kutest::ScratchDir mnt;
    SmallMount small(mnt.path());
    if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
    const long needed = static_cast<long>(new_size({"a", "ARC", "NEW.TXT"}));
    write_file(mnt / "ARC.KUH", old_archive);
    write_file(mnt / "NEW.TXT", read_file(dir / "NEW.TXT"));
    const std::vector<std::string> files = {"ARC.KUH", "FILL", "NEW.TXT"};
    // The room left for the temporary archive: a part of what it needs.
    for (int eighths : {0, 1, 3, 5, 6}) {
        const long room = needed * eighths / 8;
        SCOPED_TRACE("room for " + std::to_string(room) + " of " + std::to_string(needed) + " bytes");
        ASSERT_NO_FATAL_FAILURE(leave_room(mnt.path(), room));
        KuPlan s;
        s.args = {"a", "ARC", "NEW.TXT"};
        s.cwd = mnt.path();
        KuOutcome r = kutest::run_ku_plan(s);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(fatal_write_message(r.err)) << brief(r.err);
        EXPECT_TRUE(read_file(mnt / "ARC.KUH") == old_archive) << "the archive changed";
        EXPECT_EQ(kutest::extra_files(mnt.path(), files), std::vector<std::string>{});
    }
    // Extracting into the full file system fails with the write message.
    unlink((mnt / "NEW.TXT").c_str());
    ASSERT_NO_FATAL_FAILURE(leave_room(mnt.path(), 8192));
    KuPlan s;
    s.args = {"x", "ARC"};
    s.cwd = mnt.path();
    KuOutcome r = kutest::run_ku_plan(s);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nUnable to write\n"), std::string::npos) << brief(r.err);
}

}  // namespace

namespace {

// ku started with standard streams closed: the files it opens must not take
// their numbers, or console text would land in an extracted file or in the
// new archive.
TEST_F(FaultArchive, ClosedStandardStreams) {
    const struct {
        int closed;
        std::vector<std::string> args;
    } cases[] = {
        {0x5, {"x", "ARC"}},        {0x7, {"x", "ARC"}},
        {0x4, {"x", "ARC"}},        {0x7, {"a", "ARC", "NEW.TXT"}},
        {0x7, {"d", "ARC", "ABC"}}, {0x5, {"a", "ARC", "NEW.TXT"}},
        {0x2, {"p", "ARC", "ABC"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " with descriptor mask " + std::to_string(c.closed) + " closed");
        write_file(dir / "ARC.KUH", old_archive);
        kutest::ScratchDir out;
        KuPlan s;
        s.args = c.args;
        s.cwd = c.args[0] == "x" ? out.path() : dir.path();
        if (c.args[0] == "x") write_file(out / "ARC.KUH", old_archive);
        s.closed_fds = c.closed;
        KuOutcome r = kutest::run_ku_plan(s);
        if (c.args[0] == "p") {
            // The member data has nowhere to go: no success.
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("\nUnable to write\n"), std::string::npos) << brief(r.err);
            continue;
        }
        // The work is done, but its console text was lost: no success.
        EXPECT_EQ(r.status, 1);
        if (c.args[0] == "x") {
            EXPECT_TRUE(read_file(out / "TEXT.TXT") == read_file(dir / "TEXT.TXT"));
            EXPECT_EQ(read_file(out / "ABC"), "abc");
            EXPECT_EQ(read_file(out / "EMPTY"), "");
        } else {
            // The new archive lists cleanly and extracts whole.
            KuPlan x;
            x.args = {"x", dir / "ARC.KUH"};
            x.cwd = out.path();
            KuOutcome e = kutest::run_ku_plan(x);
            EXPECT_EQ(e.status, 0) << brief(e.err);
            EXPECT_EQ(kutest::list_dir(out.path()).size(), c.args[0] == "a" ? 4u : 2u);
            EXPECT_EQ(kutest::extra_files(dir.path(), kFiles), std::vector<std::string>{});
        }
    }
}

// The archive on a small file system of its own, the current folder elsewhere:
// the copy beside the archive cannot be made whole. "Can't write", the old
// archive stays, and neither temporary file is left.
TEST_F(FaultArchive, CopyBesideTheArchiveFails) {
    kutest::ScratchDir mnt;
    SmallMount small(mnt.path());
    if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
    const long needed = static_cast<long>(new_size({"a", "ARC", "NEW.TXT"}));
    write_file(mnt / "ARC.KUH", old_archive);
    for (int eighths : {0, 3, 6}) {
        const long room = needed * eighths / 8;
        SCOPED_TRACE("room for " + std::to_string(room) + " of " + std::to_string(needed) + " bytes");
        ASSERT_NO_FATAL_FAILURE(leave_room(mnt.path(), room));
        KuOutcome r = ku({"a", mnt / "ARC.KUH", "NEW.TXT"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("\nCan't write\n"), std::string::npos) << brief(r.err);
        EXPECT_TRUE(read_file(mnt / "ARC.KUH") == old_archive) << "the archive changed";
        EXPECT_EQ(kutest::list_dir(mnt.path()), (std::vector<std::string>{"ARC.KUH", "FILL"}));
        expect_unchanged(kFiles);
    }
}

}  // namespace

namespace {

// A FIFO as the archive, as a file to add or as an extraction target never
// blocks ku: each is refused like a file that cannot be opened.
TEST_F(FaultArchive, FifosNeverBlock) {
    ASSERT_EQ(mkfifo((dir / "PIPE.KUH").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "FIFO").c_str(), 0600), 0);
    std::vector<std::string> files = kFiles;
    files.insert(files.begin(), {"FIFO", "PIPE.KUH"});
    std::sort(files.begin(), files.end());
    for (const char* cmd : {"l", "x", "a", "d"}) {
        KuOutcome r = ku({cmd, "PIPE", "X"});
        EXPECT_FALSE(r.hung);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("\nCan't open archive 'PIPE'\n"), std::string::npos) << brief(r.err);
    }
    KuOutcome r = ku({"a", "ARC", "FIFO"});
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Can't open FIFO\r\n"), std::string::npos) << brief(r.err);
    expect_unchanged(files);
    write_file(dir / "F.KUH", kutest::archive(kutest::stored("FIFO", "data")));
    r = ku({"x", "F"});
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Can't open FIFO\r\nNew filename: Not extracted\r\n"), std::string::npos) << brief(r.err);
}

}  // namespace

namespace {

// The current folder is writable but the archive's folder is not: the
// temporary archive, made in the archive's folder, cannot be created. "Can't
// open temporary file", nothing changed, no leftovers.
TEST_F(FaultArchive, UnwritableArchiveFolder) {
    if (!kutest::unprivileged_can_run()) GTEST_SKIP() << "user 65534 cannot run the built ku from here";
    kutest::ScratchDir work;
    ASSERT_EQ(chmod(work.path().c_str(), 0777), 0);
    write_file(work / "NEW.TXT", read_file(dir / "NEW.TXT"));
    chmod((work / "NEW.TXT").c_str(), 0644);
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"a", dir / "ARC.KUH", "NEW.TXT"}, {"d", dir / "ARC.KUH", "ABC"}}) {
        KuOutcome r = run_unprivileged(args, work.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("\nCan't open temporary file\n"), std::string::npos) << brief(r.err);
        expect_unchanged(kFiles);
        EXPECT_EQ(kutest::list_dir(work.path()), std::vector<std::string>{"NEW.TXT"});
    }
    chmod(dir.path().c_str(), 0700);
}

}  // namespace

namespace {

// Command r keeps the old member when its file (no link: a file of /proc
// mounted over it) gives a read error or changes while it is read.
TEST_F(FaultArchive, ReplaceWithAFileThatCannotBeRead) {
    const struct {
        const char* source;
        const char* message;
    } cases[] = {{"/proc/self/mem", "Can't read ABC\r\n"}, {"/proc/self/stat", "ABC changed while it was read\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        if (mount(c.source, (dir / "ABC").c_str(), nullptr, MS_BIND, nullptr) != 0)
            GTEST_SKIP() << "cannot mount a file over another (needs root)";
        KuOutcome r = ku({"r", "ARC", "ABC"});
        umount2((dir / "ABC").c_str(), MNT_DETACH);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << brief(r.err);
        expect_unchanged(kFiles);
    }
}

}  // namespace
