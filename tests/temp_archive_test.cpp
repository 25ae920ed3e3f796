// temp_archive_test.cpp: the temporary archive that nobody can open by name,
// the checked replace of the archive, the update lock, what signals leave.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "exits.h"
#include "files.h"
#include "inprocess.h"
#include "ku.h"
#include "kuproc.h"
#include "members.h"
#include "newfile_seam.h"
#include "replace.h"
#include "testutil.h"

using namespace ku;

namespace {

using kutest::has_unnamed_files;
using kutest::list_dir;
using kutest::mode_of;
using kutest::read_file;
using kutest::ScratchDir;
using kutest::write_file;

// The names that ku's temporary archive had in the current folder before:
// "ku", the process number, "_", a counter, ".TMP".
std::string old_style_name(pid_t pid, int n) {
    std::string s = "ku";
    s += std::to_string(pid) + "_" + std::to_string(n) + ".TMP";
    return s;
}

// Settles the archive's place and takes its lock, as a run of a, r or d does
// before it makes the temporary archive; false when no lock could be had.
bool start_update(const char* arcname) {
    settle_archive(arcname);
    ArchiveOpen how = ArchiveOpen::failed;
    FILE* arc = open_archive_locked(&how);
    if (arc != nullptr) fclose(arc);  // the lock stays with the archive's own descriptor
    return how == ArchiveOpen::opened || how == ArchiveOpen::missing;
}

// Runs the test in a fresh scratch folder as the current directory, with
// unnamed files allowed (where the file system has them) or not.
class TempArchive : public testing::TestWithParam<bool> {
protected:
    ScratchDir dir_;
    kutest::WorkingFolder in_dir_{dir_.path()};
    bool unnamed_ = false;  // the temporary archive really is unnamed

    void SetUp() override {
        seam::unnamed_files = GetParam();
        unnamed_ = GetParam() && has_unnamed_files(".");
        alarm(60);  // a lock that is never released ends the test instead of hanging it
    }
    void TearDown() override {
        alarm(0);
        discard_temp_archive();
        seam::replace_rename = renameat;
        seam::replace_named = nullptr;
        seam::unnamed_files = true;
    }
    // Makes a finished temporary archive holding text, as the driver leaves it.
    static void finished_temp(const char* arcname, const std::string& text) {
        start_update(arcname);
        FILE* f = create_temp_archive();
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        EXPECT_TRUE(flush_and_sync(f));
        EXPECT_EQ(fclose(f), 0);
    }
};

INSTANTIATE_TEST_SUITE_P(Files, TempArchive, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "unnamed" : "named"; });

TEST_P(TempArchive, NobodyCanOpenItByName) {
    // Files of others that bear the names it once had are never touched.
    std::vector<std::string> present = {"BOOKS.KUH"};
    for (int i = 0; i < 20; i++) {
        present.push_back(old_style_name(getpid(), i));
        write_file(present.back(), "someone's");
    }
    write_file("BOOKS.KUH", "old");
    std::string first;
    for (int round = 0; round < 2; round++) {
        start_update("BOOKS.KUH");
        FILE* f = create_temp_archive();
        ASSERT_NE(f, nullptr);
        fputs("being written", f);
        fflush(f);
        const std::vector<std::string> seen = kutest::extra_files(".", present);
        fclose(f);
        if (unnamed_) {
            EXPECT_EQ(seen, std::vector<std::string>{});
        } else {
            // A name no other process can work out: not from the process
            // number and a counter, another one each time.
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(read_file(seen[0]), "being written");
            EXPECT_NE(seen[0].rfind("ku" + std::to_string(getpid()) + "_", 0), 0u) << seen[0];
            EXPECT_NE(seen[0], first);
            first = seen[0];
        }
        discard_temp_archive();
        EXPECT_EQ(kutest::extra_files(".", present), std::vector<std::string>{});
    }
    for (size_t i = 1; i < present.size(); i++) EXPECT_EQ(read_file(present[i]), "someone's") << present[i];
    EXPECT_EQ(read_file("BOOKS.KUH"), "old");
}

TEST_P(TempArchive, NewArchiveTakesTheOldBitsElseTheUmask) {
    write_file("books.kuh", "old");
    ASSERT_EQ(chmod("books.kuh", 0604), 0);
    finished_temp("BOOKS.KUH", "new");
    ASSERT_TRUE(replace_archive());
    EXPECT_EQ(list_dir("."), std::vector<std::string>{"books.kuh"});
    EXPECT_EQ(read_file("books.kuh"), "new");
    EXPECT_EQ(mode_of("books.kuh"), 0604u);

    const mode_t old = umask(027);
    finished_temp("NEW.KUH", "made");
    umask(old);
    ASSERT_TRUE(replace_archive());
    EXPECT_EQ(list_dir("."), (std::vector<std::string>{"NEW.KUH", "books.kuh"}));
    EXPECT_EQ(read_file("NEW.KUH"), "made");
    EXPECT_EQ(mode_of("NEW.KUH"), 0640u);
}

// A signal that ends the run leaves nothing named; so does SIGKILL, which no
// handler sees, when the temporary archive is unnamed.
TEST_P(TempArchive, SignalsLeaveNothingBehind) {
    for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            install_signal_handlers();
            start_update("BOOKS.KUH");
            FILE* f = create_temp_archive();
            if (f == nullptr) _exit(2);
            fputs("half", f);
            fflush(f);
            if (write(ready[1], "R", 1) != 1) _exit(4);
            if (sig != SIGKILL) raise(sig);
            pause();
            _exit(3);  // not reached
        }
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        if (sig == SIGKILL) kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        if (sig != SIGKILL || unnamed_) {
            EXPECT_EQ(list_dir("."), std::vector<std::string>{});
        }
        for (const auto& n : list_dir(".")) unlink(n.c_str());
    }
}

TEST_P(TempArchive, ReplaceGoesThroughASymbolicLink) {
    ASSERT_EQ(mkdir("store", 0755), 0);
    write_file("store/real.kuh", "old");
    ASSERT_EQ(symlink("store/real.kuh", "BOOKS.KUH"), 0);
    finished_temp("BOOKS.KUH", "new");
    ASSERT_TRUE(replace_archive());
    struct stat st;
    ASSERT_EQ(lstat("BOOKS.KUH", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file("store/real.kuh"), "new");
    EXPECT_EQ(list_dir("store"), std::vector<std::string>{"real.kuh"});
    EXPECT_EQ(list_dir("."), (std::vector<std::string>{"BOOKS.KUH", "store"}));
}

int rename_always_fails(int, const char*, int, const char*) {
    errno = EXDEV;
    return -1;
}

TEST_P(TempArchive, ReplaceThatCannotBeMadeLeavesTheOldArchive) {
    ASSERT_EQ(mkdir("far", 0755), 0);
    write_file("far/BOOKS.KUH", "old");
    finished_temp("far/BOOKS.KUH", "new");
    seam::replace_rename = rename_always_fails;
    EXPECT_FALSE(replace_archive());
    EXPECT_EQ(read_file("far/BOOKS.KUH"), "old");
    // A named temporary archive stays, in the archive's folder, until the
    // exit handler discards it.
    EXPECT_EQ(kutest::extra_files("far", {"BOOKS.KUH"}).size(), unnamed_ ? 0u : 1u);
    discard_temp_archive();
    EXPECT_EQ(list_dir("far"), std::vector<std::string>{"BOOKS.KUH"});
    EXPECT_EQ(list_dir("."), std::vector<std::string>{"far"});
}

// An archive on another file system than the current folder: its temporary
// archive is made beside it, and one rename puts it in place.
TEST_P(TempArchive, TemporaryArchiveIsMadeInTheArchivesFolder) {
    struct stat here, shm;
    if (stat(".", &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
        access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second file system to write on";
    char pattern[] = "/dev/shm/kufiles.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string far = pattern;
    write_file(far + "/BOOKS.KUH", "old");
    ASSERT_TRUE(start_update((far + "/BOOKS.KUH").c_str()));
    FILE* f = create_temp_archive();
    ASSERT_NE(f, nullptr);
    fputs("new", f);
    EXPECT_TRUE(flush_and_sync(f));
    const size_t named_there = kutest::extra_files(far, {"BOOKS.KUH"}).size();
    const std::vector<std::string> in_current = list_dir(".");
    EXPECT_EQ(fclose(f), 0);
    const bool ok = replace_archive();
    const std::string got = read_file(far + "/BOOKS.KUH");
    const auto left = list_dir(far);
    unlink((far + "/BOOKS.KUH").c_str());
    rmdir(far.c_str());
    EXPECT_EQ(in_current, std::vector<std::string>{});
    EXPECT_EQ(named_there, unnamed_ ? 0u : 1u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, "new");
    EXPECT_EQ(left, std::vector<std::string>{"BOOKS.KUH"});
    EXPECT_EQ(list_dir("."), std::vector<std::string>{});
}

// What another process does to a new file's name just before its rename.
enum class Intrusion { other_file, removed, link_to_it };
Intrusion intrusion;
std::string intrude_in;  // the folder whose new file is meddled with ("" for the current one)
std::string intruded;    // the name meddled with

void intrude(const char* path) {
    const std::string p = path;
    const size_t slash = p.rfind('/');
    if ((slash == std::string::npos ? std::string() : p.substr(0, slash)) != intrude_in) return;
    intruded = p;
    const std::string moved = intrude_in.empty() ? "MOVED" : intrude_in + "/MOVED";
    switch (intrusion) {
        case Intrusion::other_file:
            write_file(moved, "intruder");
            rename(moved.c_str(), path);
            break;
        case Intrusion::removed: unlink(path); break;
        case Intrusion::link_to_it:
            rename(path, moved.c_str());
            if (symlink("MOVED", path) != 0) intruded.clear();
            break;
    }
}

// The name is no longer the file written: nothing is renamed, the archive
// stays as it was, and what another process put under the name stays too.
TEST_P(TempArchive, NameThatNoLongerNamesTheFileWritten) {
    for (bool beside : {false, true}) {
        for (Intrusion how : {Intrusion::other_file, Intrusion::removed, Intrusion::link_to_it}) {
            SCOPED_TRACE(std::string(beside ? "archive in another folder, " : "archive in the current folder, ") +
                         (how == Intrusion::other_file ? "another file renamed over the name"
                          : how == Intrusion::removed  ? "the name removed"
                                                       : "a symbolic link to the file under the name"));
            const char* arcname = beside ? "far/BOOKS.KUH" : "BOOKS.KUH";
            if (beside) {
                ASSERT_EQ(mkdir("far", 0755), 0);
            }
            write_file(arcname, "old");
            finished_temp(arcname, "new");
            intrusion = how;
            intrude_in = beside ? "far" : "";
            intruded.clear();
            seam::replace_named = intrude;
            EXPECT_FALSE(replace_archive());
            discard_temp_archive();
            ASSERT_FALSE(intruded.empty());
            EXPECT_EQ(read_file(arcname), "old");
            if (how == Intrusion::other_file) {
                EXPECT_EQ(read_file(intruded), "intruder");
            }
            if (how == Intrusion::link_to_it) {
                struct stat st;
                EXPECT_EQ(lstat(intruded.c_str(), &st), 0);
            }
            seam::replace_named = nullptr;
            if (beside) {
                for (const auto& n : list_dir("far")) unlink(("far/" + n).c_str());
                rmdir("far");
            }
            for (const auto& n : list_dir(".")) unlink(n.c_str());
        }
    }
}

// ku a, with the name of its temporary archive swapped for another file just
// before the rename: "Can't write", the old archive as it was.
void add_with_swapped_name() {
    intrusion = Intrusion::other_file;
    intrude_in.clear();
    seam::replace_named = intrude;
    std::string args[] = {"ku", "a", "ARC", "NEW"};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    exit(ku_main(4, argv));
}

TEST_P(TempArchive, SwappedNameEndsTheRunWithCantWrite) {
    const kutest::Bytes old = kutest::archive(kutest::stored("A", "abc"));
    write_file("ARC.KUH", old);
    write_file("NEW", "new member");
    EXPECT_EXIT(add_with_swapped_name(), testing::ExitedWithCode(1), "\nCan't write\n");
    EXPECT_EQ(read_file("ARC.KUH"), old);
    const std::vector<std::string> left = kutest::extra_files(".", {"ARC.KUH", "NEW"});
    ASSERT_EQ(left.size(), 1u);  // the other file, left alone
    EXPECT_EQ(read_file(left[0]), "intruder");
}

// ku a of a large file while another process keeps opening and overwriting
// the names the temporary archive used to have: ku's file is never reached.
TEST(TempArchiveRun, GuessedNamesCannotBeRewritten) {
    ScratchDir dir;
    const kutest::Bytes big = kutest::sample_data(3 << 20, 9);
    write_file(dir / "BIG", big);
    write_file(dir / "ARC.KUH", kutest::archive(kutest::stored("A", "abc")));
    kutest::KuPlan plan;
    plan.args = {"a", "ARC", "BIG"};
    plan.cwd = dir.path();
    kutest::KuChild child(plan);
    int hits = 0;
    while (child.pump(0)) {
        for (int n = 0; n < 4; n++) {
            int fd = open((dir / old_style_name(child.pid(), n)).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            hits++;
            if (pwrite(fd, "rewritten by another process", 28, 0) < 0) hits += 1000;
            close(fd);
        }
    }
    const kutest::KuOutcome r = child.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(hits, 0);
    ScratchDir out;
    kutest::KuPlan x;
    x.args = {"x", dir / "ARC.KUH"};
    x.cwd = out.path();
    EXPECT_EQ(kutest::run_ku_plan(x).status, 0);
    ASSERT_EQ(list_dir(out.path()), (std::vector<std::string>{"A", "BIG"}));
    EXPECT_TRUE(read_file(out / "BIG") == big);
    EXPECT_EQ(read_file(out / "A"), "abc");
}

// A process that takes the update lock of arcname, says whether it got it, and
// holds it until told to end; then it renames swap_in over the archive first
// (when given), as a run that completes its rewrite does.
class LockHolder {
public:
    LockHolder(const std::string& arcname, const std::string& swap_in) {
        if (pipe(ready_) != 0 || pipe(go_) != 0) ADD_FAILURE() << "pipe";
        pid_ = fork();
        if (pid_ == 0) {
            char c = start_update(arcname.c_str()) ? 'L' : 'F';
            if (write(ready_[1], &c, 1) != 1 || read(go_[0], &c, 1) != 1) _exit(4);
            if (!swap_in.empty() && rename(swap_in.c_str(), arcname.c_str()) != 0) _exit(5);
            _exit(0);
        }
        close(ready_[1]);
        close(go_[0]);
    }
    ~LockHolder() {
        if (pid_ > 0) end();
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // 'L' when it holds the lock, 'F' when it got none, 0 when it has said
    // nothing within ms (it still waits).
    char said(int ms) {
        pollfd p{ready_[0], POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, ms) <= 0 || read(ready_[0], &c, 1) != 1) return 0;
        return c;
    }
    // Tells it to end; its exit status.
    int end() {
        if (write(go_[1], "G", 1) != 1) kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        close(ready_[0]);
        close(go_[1]);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int ready_[2] = {-1, -1};
    int go_[2] = {-1, -1};
};

// Whether another process holds the lock of the file or folder at path.
bool locked_elsewhere(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// With an archive the lock is on the archive file, whichever name reaches it
// (another spelling, a symbolic link); the second run waits, and when the
// first has put a new archive in place, it locks the new one.
TEST(UpdateLock, SecondRunWaitsThenLocksWhatIsThereNow) {
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "the first run replaces the archive" : "the first run changes nothing");
        ScratchDir dir;
        ASSERT_EQ(mkdir((dir / "arc").c_str(), 0755), 0);
        const std::string arc = dir / "arc/BOOKS.KUH";
        write_file(arc, "old");
        write_file(dir / "arc/NEW", "new");
        ASSERT_EQ(symlink("arc/BOOKS.KUH", (dir / "LINK.KUH").c_str()), 0);
        int old_file = open(arc.c_str(), O_RDONLY | O_CLOEXEC);
        LockHolder first(arc, replaced ? dir / "arc/NEW" : "");
        ASSERT_EQ(first.said(10000), 'L');
        EXPECT_TRUE(locked_elsewhere(arc));
        EXPECT_FALSE(locked_elsewhere(dir / "arc"));

        LockHolder second(replaced ? dir / "LINK.KUH" : dir / "ARC/books.kuh", "");
        EXPECT_EQ(second.said(200), 0) << "the second run did not wait";
        EXPECT_EQ(first.end(), 0);
        ASSERT_EQ(second.said(10000), 'L');
        EXPECT_TRUE(locked_elsewhere(arc));
        EXPECT_EQ(flock(old_file, LOCK_EX | LOCK_NB) == 0, replaced);
        close(old_file);
        EXPECT_EQ(second.end(), 0);
    }
}

// Without an archive the lock is on its folder; a run that waited there while
// the first made the archive then locks the archive.
TEST(UpdateLock, NoArchiveYetLocksTheFolder) {
    ScratchDir dir;
    const std::string arc = dir / "BOOKS.KUH";
    write_file(dir / "NEW", "new");
    LockHolder first(arc, dir / "NEW");
    ASSERT_EQ(first.said(10000), 'L');
    EXPECT_TRUE(locked_elsewhere(dir.path()));
    LockHolder second(arc, "");
    EXPECT_EQ(second.said(200), 0) << "the second run did not wait";
    EXPECT_EQ(first.end(), 0);
    ASSERT_EQ(second.said(10000), 'L');
    EXPECT_TRUE(locked_elsewhere(arc));
    EXPECT_FALSE(locked_elsewhere(dir.path()));
    EXPECT_EQ(second.end(), 0);
}

// Anyone who can read the archive (or, with none yet, its folder) can hold a
// lock on it: after a second of waiting, ku says once what it waits for, with
// the archive's name as it uses it, then waits on and does its work.
TEST(UpdateLock, SaysOnceThatItWaits) {
    for (bool exists : {true, false}) {
        SCOPED_TRACE(exists ? "a shared lock on the archive" : "a shared lock on the folder of a new archive");
        ScratchDir dir;
        write_file(dir / "NEW", "new member");
        if (exists) write_file(dir / "BOOKS.KUH", kutest::archive(kutest::stored("A", "abc")));
        int ready[2], go[2];  // not inherited by ku, which would keep the holder waiting
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            close(go[1]);
            close(ready[0]);
            const int fd = open(exists ? (dir / "BOOKS.KUH").c_str() : dir.path().c_str(), O_RDONLY | O_CLOEXEC);
            char c = fd >= 0 && flock(fd, LOCK_SH) == 0 ? 'L' : 'F';
            if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) < 0) _exit(4);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        ASSERT_EQ(c, 'L');

        const std::string said = "Waiting for another run to finish with ./BOOKS.KUH\r\n";
        kutest::KuPlan plan;
        plan.args = {"a", "./BOOKS", "NEW"};
        plan.cwd = dir.path();
        kutest::KuChild run(plan);
        // Held until ku has said it waits (the second goes by first).
        const bool waited = run.wait_for_err(said, 20000);
        const kutest::Bytes before = exists ? read_file(dir / "BOOKS.KUH") : "";
        close(go[1]);
        waitpid(holder, nullptr, 0);
        close(ready[0]);
        const kutest::KuOutcome r = run.finish();
        ASSERT_TRUE(waited) << kutest::brief(r.err);
        EXPECT_EQ(before, exists ? kutest::archive(kutest::stored("A", "abc")) : "")
            << "the update went on without the lock";
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(r.err.rfind(said, 0), 0u) << kutest::brief(r.err);
        // Said once; the rest as a run that did not wait.
        const kutest::KuOutcome again = kutest::run_ku_plan(plan);
        EXPECT_EQ(r.err.substr(said.size()), again.err);
        EXPECT_EQ(kutest::members_in(read_file(dir / "BOOKS.KUH")).size(), exists ? 2u : 1u);
    }
}

// In a folder that may be written and searched but not read, the archive
// file carries the lock; with no archive there is nothing to lock, and the
// lock says so instead of letting the run go on without one.
TEST(UpdateLock, FolderThatCannotBeRead) {
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const std::string drop = dir / "drop";
    ASSERT_EQ(mkdir(drop.c_str(), 0755), 0);
    write_file(drop + "/OLD.KUH", "old");
    ASSERT_EQ(chmod((drop + "/OLD.KUH").c_str(), 0644), 0);
    ASSERT_EQ(chmod(drop.c_str(), 0333), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(9);
        if (access(drop.c_str(), W_OK | X_OK) != 0) _exit(10);
        int bits = start_update((drop + "/OLD.KUH").c_str()) ? 1 : 0;
        if (start_update((drop + "/NEW.KUH").c_str())) bits |= 2;
        _exit(bits);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    chmod(drop.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "user 65534 cannot reach the scratch folder";
    EXPECT_EQ(WEXITSTATUS(status), 1) << "1: the existing archive locked, 2: the missing one";
}

}  // namespace

namespace {

// An update keeps the archive's owner and group as far as the one who runs it
// may give them: root both, a member of the archive's group that group; what
// may not be given leaves the new archive the runner's, and the update is made.
TEST(ArchiveOwner, KeptWherePermitted) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can make files of other users to update";
    constexpr uid_t kUser = 65534;
    constexpr gid_t kGroup = 4242;  // a group of the user's own in this test only
    struct Case {
        const char* what;
        bool as_user;  // the update runs as kUser (with kGroup as a second group), else as root
        uid_t uid;     // the archive's owner and group before
        gid_t gid;
        unsigned bits;
        uid_t want_uid;  // and after
        gid_t want_gid;
    };
    const Case cases[] = {
        {"root updates a user's private archive", false, kUser, kUser, 0600, kUser, kUser},
        {"a member of the group updates a shared archive", true, 0, kGroup, 0664, kUser, kGroup},
        {"someone else's archive, open to all", true, 0, 0, 0666, kUser, kUser},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        const std::string arc = dir / "ARC.KUH";
        write_file(arc, "old");
        ASSERT_EQ(chown(arc.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(arc.c_str(), c.bits), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.as_user) {
                const gid_t groups[] = {kGroup};
                if (setgroups(1, groups) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) _exit(9);
            }
            if (!start_update(arc.c_str())) _exit(2);
            FILE* f = create_temp_archive();
            if (f == nullptr) _exit(3);
            fputs("new", f);
            if (!flush_and_sync(f) || fclose(f) != 0) _exit(4);
            _exit(replace_archive() ? 0 : 5);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(read_file(arc), "new");
        struct stat st;
        ASSERT_EQ(stat(arc.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.want_uid);
        EXPECT_EQ(st.st_gid, c.want_gid);
        EXPECT_EQ(st.st_mode & 07777, c.bits);
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"ARC.KUH"});
    }
}

}  // namespace
