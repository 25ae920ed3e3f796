// workers_limits_test.cpp: commands a and r on several workers under scarce
// memory and few open files: a run ends well or with "Out of memory.", never by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "ku.h"
#include "sanitizers.h"
#include "testutil.h"
#include "workers_seam.h"

using namespace ku;

// Every allocation of this program through operator new is counted while
// counting is on (while a pool of workers lives); the one numbered fail_at
// (from 1) fails.
namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
long fail_at = 0;

bool allocation_fails() {
    if (!counting) return false;
    return ++allocations == fail_at;
}
bool seam_fails(const char*, bool) { return allocation_fails(); }
void pool_lives(bool on) { counting = on; }
}  // namespace

#ifdef KU_SANITIZED
// The sanitizer sees this program's operator new end in malloc: that is so.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
#endif

// (free matches the malloc below, which the compiler cannot see through.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t n) {
    if (allocation_fails()) {
        if (std::new_handler h = std::get_new_handler()) {
            h();  // ku's handler ends the run, or throws on a worker
        }
        throw std::bad_alloc();
    }
    void* p = malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

using kutest::Bytes;

struct Outcome {
    int status = -1;  // exit status, or 128 + the signal's number
    Bytes err;
};

// Standard input from /dev/null, standard output there too, standard error to
// err_path, no other descriptor open but keep: the child's descriptors are its own.
void child_streams(const std::string& dir, const std::string& err_path, int keep = -1) {
    const int in = open("/dev/null", O_RDWR);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(in, 1);
    dup2(err, 2);
    for (int fd = 3; fd < 1024; fd++)
        if (fd != keep) close(fd);
}

Outcome wait_child(pid_t pid, const std::string& err_path) {
    Outcome o;
    int ws = 0;
    if (waitpid(pid, &ws, 0) == pid) o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    o.err = kutest::read_file(err_path);
    unlink(err_path.c_str());
    return o;
}

// The built ku in dir with KU_THREADS=threads and one resource limited.
Outcome run_limited(const std::vector<std::string>& args, const std::string& dir, const char* threads, int resource,
                    rlim_t limit) {
    const std::string err_path = dir + "/../err." + std::to_string(getpid());
    const pid_t pid = fork();
    if (pid == 0) {
        child_streams(dir, err_path);
        setenv("KU_THREADS", threads, 1);
        if (resource >= 0) {
            const rlimit r{limit, limit};
            if (setrlimit(resource, &r) != 0) _exit(126);
        }
        std::string program = kutest::ku_binary();
        std::vector<std::string> copies(args);
        std::vector<char*> argv{program.data()};
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return wait_child(pid, err_path);
}

// ku_main in a child of this process, with the allocation numbered fail (0:
// none) failing; gives the outcome and, through *made, the allocations counted.
Outcome run_failing(const std::vector<std::string>& args, const std::string& dir, long fail, long* made) {
    const std::string err_path = dir + "/../err." + std::to_string(getpid());
    int counted[2];
    if (pipe(counted) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(counted[0]);
        const int report = counted[1];
        child_streams(dir, err_path, report);
        setenv("KU_THREADS", "4", 1);
        std::vector<std::string> copies(args);
        copies.insert(copies.begin(), "ku");
        std::vector<char*> argv;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        fail_at = fail;
        seam::job_allocation_fails = seam_fails;
        seam::pool_lives = pool_lives;
        const int status = ku_main(static_cast<int>(argv.size() - 1), argv.data());
        const long n = allocations;
        if (write(report, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(125);
        exit(status);
    }
    close(counted[1]);
    long n = 0;
    if (read(counted[0], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) n = -1;
    close(counted[0]);
    if (made != nullptr) *made = n;
    return wait_child(pid, err_path);
}

Bytes words(std::mt19937& rng, size_t n) {
    static const char* const vocab[] = {"the ", "window ", "member ", "archive ", "of ", "bytes ",
                                        "and ", "match ",  "tree\n",  "{ ",       "} ",  ";\n"};
    Bytes s;
    while (s.size() < n) s += vocab[rng() % 12];
    s.resize(n);
    return s;
}

// A folder of files to add, an old archive of the first of them, and the
// command lines of a and r over them.
struct Scene {
    kutest::ScratchDir dir;
    std::vector<std::string> names;
    Bytes old_archive;
    std::vector<std::string> add_args() const {
        std::vector<std::string> a{"a", "ARC"};
        a.insert(a.end(), names.begin(), names.end());
        return a;
    }
    std::vector<std::string> replace_args() const { return {"r", "ARC"}; }
};

void make_scene(Scene& s, int files, size_t large) {
    std::mt19937 rng(29);
    for (int k = 0; k < files; k++) {
        const std::string name = kutest::numbered("F", k);
        kutest::write_file(s.dir / name, words(rng, k == 2 ? large : 150 + rng() % 3000));
        s.names.push_back(name);
    }
    std::vector<std::string> old{"a", "ARC"};
    old.insert(old.end(), s.names.begin(), s.names.end());
    ASSERT_EQ(run_limited(old, s.dir.path(), "1", -1, 0).status, 0);
    s.old_archive = kutest::read_file(s.dir / "ARC.KUH");
    // The files change, so that r replaces every member with other bytes.
    for (int k = 0; k < files; k += 2) kutest::write_file(s.dir / s.names[static_cast<size_t>(k)], words(rng, 900));
}

// The run of one worker with no limit: its console and archive; the old
// archive is put back.
void one_worker(const Scene& s, const std::vector<std::string>& args, Outcome* alone, Bytes* archive) {
    *alone = run_limited(args, s.dir.path(), "1", -1, 0);
    ASSERT_EQ(alone->status, 0) << kutest::brief(alone->err);
    *archive = kutest::read_file(s.dir / "ARC.KUH");
    kutest::write_file(s.dir / "ARC.KUH", s.old_archive);
}

// A run that ended well made the archive and console of one worker; one that
// did not ended with "Out of memory." and left the old archive and no other file.
void expect_sound(const Outcome& got, const Outcome& alone, const Scene& s, const Bytes& alone_archive,
                  const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(got.status == 0 || got.status == 1) << "status " << got.status << "\n" << kutest::brief(got.err);
    const std::vector<std::string> files = kutest::list_dir(s.dir.path());
    if (got.status == 0) {
        EXPECT_EQ(got.err, alone.err);
        EXPECT_TRUE(kutest::read_file(s.dir / "ARC.KUH") == alone_archive) << "archive differs";
    } else {
        const std::string end = "\nOut of memory.\n";
        ASSERT_GE(got.err.size(), end.size());
        EXPECT_EQ(got.err.substr(got.err.size() - end.size()), end) << kutest::brief(got.err);
        EXPECT_TRUE(kutest::read_file(s.dir / "ARC.KUH") == s.old_archive) << "the old archive changed";
    }
    std::string extra;
    for (const std::string& f : files)
        if (f != "ARC.KUH" && std::find(s.names.begin(), s.names.end(), f) == s.names.end()) {
            extra += f + " ";
            unlink((s.dir / f).c_str());
        }
    EXPECT_EQ(extra, "") << "left behind\n" << kutest::brief(got.err);
    kutest::write_file(s.dir / "ARC.KUH", s.old_archive);
}

// With the address space limited, from too small to start at all up to
// plenty, and any number of workers: commands a and r end well or with
// "Out of memory.", never by a signal.
TEST(WorkersOutOfMemory, AddressSpaceLimitNeverEndsInASignal) {
#ifdef KU_SANITIZED
    GTEST_SKIP() << "a sanitizer reserves more address space than any limit here";
#endif
    Scene s;
    make_scene(s, 60, 40000);
    for (const bool replace : {false, true}) {
        const std::vector<std::string> args = replace ? s.replace_args() : s.add_args();
        Outcome alone;
        Bytes alone_archive;
        ASSERT_NO_FATAL_FAILURE(one_worker(s, args, &alone, &alone_archive));
        for (const char* threads : {"2", "4", "16"})
            for (rlim_t kib = 8000; kib <= 200000; kib += kib < 40000 ? 2000 : 16000) {
                const Outcome got = run_limited(args, s.dir.path(), threads, RLIMIT_AS, kib << 10);
                expect_sound(got, alone, s, alone_archive,
                             args[0] + " KU_THREADS=" + threads + " address space " + std::to_string(kib) + " KiB");
            }
    }
}

// Each allocation that a run on four workers makes while its workers live
// fails in turn, from the first to the last: the run ends well (doing with
// fewer workers or less kept ahead) or with "Out of memory.", never by a
// signal or with a damaged archive.
TEST(WorkersOutOfMemory, EveryAllocationFailingInTurn) {
    Scene s;
    make_scene(s, 10, 20000);
    for (const bool replace : {false, true}) {
        const std::vector<std::string> args = replace ? s.replace_args() : s.add_args();
        Outcome alone;
        Bytes alone_archive;
        ASSERT_NO_FATAL_FAILURE(one_worker(s, args, &alone, &alone_archive));
        long made = 0;
        const Outcome counted = run_failing(args, s.dir.path(), 0, &made);
        expect_sound(counted, alone, s, alone_archive, args[0] + " counting");
        ASSERT_GT(made, 0);
        for (long n = 1; n <= made; n++) {
            const Outcome got = run_failing(args, s.dir.path(), n, nullptr);
            expect_sound(got, alone, s, alone_archive, args[0] + " allocation " + std::to_string(n) + " failing");
            if (HasFatalFailure()) return;
        }
    }
}

// With few files allowed open, from too few for one worker to enough, sixteen
// workers make the archive and console of one: a file that opens in its turn
// never fails because of those opened ahead.
TEST(WorkersOpenFiles, FewDescriptorsGiveTheArchiveOfOneWorker) {
#ifdef KU_SANITIZED
    GTEST_SKIP() << "a sanitizer needs descriptors of its own, which these limits leave it without";
#endif
    Scene s;
    make_scene(s, 40, 30000);
    for (const bool replace : {false, true})
        for (rlim_t limit = 6; limit <= 16; limit++) {
            const std::vector<std::string> args = replace ? s.replace_args() : s.add_args();
            const std::string what = args[0] + " with " + std::to_string(limit) + " files open";
            SCOPED_TRACE(what);
            const Outcome alone = run_limited(args, s.dir.path(), "1", RLIMIT_NOFILE, limit);
            const Bytes alone_archive = kutest::read_file(s.dir / "ARC.KUH");
            kutest::write_file(s.dir / "ARC.KUH", s.old_archive);
            const Outcome many = run_limited(args, s.dir.path(), "16", RLIMIT_NOFILE, limit);
            if (limit == 16) {
                EXPECT_EQ(alone.status, 0) << kutest::brief(alone.err);
            }
            EXPECT_EQ(many.status, alone.status);
            EXPECT_EQ(many.err, alone.err);
            EXPECT_TRUE(kutest::read_file(s.dir / "ARC.KUH") == alone_archive) << "archive differs";
            kutest::write_file(s.dir / "ARC.KUH", s.old_archive);
        }
}

}  // namespace
