// files_test.cpp: DOS names on the file system, the files ku opens and creates,
// the temporary archive, the replace of the archive, the lock and signal cleanup.
#include <fcntl.h>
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

#include "files.h"
#include "replace_hook.h"
#include "testutil.h"

namespace {

using kutest::file_exists;
using kutest::list_dir;
using kutest::read_file;
using kutest::ScratchDir;
using kutest::write_file;

std::string read_all(FILE* f) {
    std::string s;
    int c;
    while ((c = getc(f)) != EOF) s += static_cast<char>(c);
    return s;
}

// Reads and closes a stream; "<null>" when there is none.
std::string contents(FILE* f) {
    if (f == nullptr) return "<null>";
    std::string s = read_all(f);
    fclose(f);
    return s;
}

void put_and_close(FILE* f, const std::string& s) {
    ASSERT_NE(f, nullptr);
    fwrite(s.data(), 1, s.size(), f);
    ASSERT_EQ(fclose(f), 0);
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Runs the test in a fresh scratch folder as the current directory.
class Files : public testing::Test {
protected:
    ScratchDir dir_;
    std::string old_cwd_;
    void SetUp() override {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd_ = buf;
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        alarm(60);  // a blocked open ends the test instead of hanging it
    }
    void TearDown() override {
        alarm(0);
        replace_rename = rename;
        ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    }
};

TEST(Names, BackslashesBecomeSlashes) {
    EXPECT_EQ(map_name("A.TXT"), "A.TXT");
    EXPECT_EQ(map_name("SUB\\DIR\\A.TXT"), "SUB/DIR/A.TXT");
    EXPECT_EQ(map_name("..\\BOOKS"), "../BOOKS");
    EXPECT_EQ(map_name("a/b\\c"), "a/b/c");
}

TEST(Names, MemberNamesThatMayBeCreated) {
    const struct {
        const char* name;
        bool safe;
    } table[] = {
        {"NOTE.TXT", true},     {"SUB\\NOTE.TXT", true}, {"SUB/NOTE.TXT", true}, {"...", true},
        {"..A", true},          {"A..B", true},          {"A\\..B\\C", true},    {"1:X", true},
        {"/etc/passwd", false}, {"\\ETC\\X", false},     {"C:X", false},         {"c:\\x", false},
        {"..", false},          {"..\\X", false},        {"A/../B", false},      {"A\\..", false},
        {"A/..\\..", false},    {"", false},
    };
    for (const auto& t : table) EXPECT_EQ(member_name_safe(t.name), t.safe) << t.name;
}

TEST_F(Files, TypedSpellingFirstThenComponentsIgnoringCase) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    write_file("sub/note.txt", "lower");
    write_file("sub/Note.txt", "mixed");
    write_file("sub/NOTE.TXT.bak", "other");
    // Several match: the first by byte value ('N' before 'n').
    EXPECT_EQ(contents(open_to_add(nullptr, "SUB\\NOTE.TXT")), "mixed");
    EXPECT_EQ(contents(open_to_add("SUB/NOTE.TXT", "SUB/NOTE.TXT")), "mixed");
    // The typed spelling, when it exists, is opened as typed.
    EXPECT_EQ(contents(open_to_add("sub/note.txt", "SUB/NOTE.TXT")), "lower");
    // An exact spelling is never replaced by another match.
    write_file("sub/NOTE.TXT", "upper");
    EXPECT_EQ(contents(open_to_add(nullptr, "SUB/NOTE.TXT")), "upper");
    EXPECT_EQ(contents(open_to_add(nullptr, "SUB/MISSING.TXT")), "<null>");
    EXPECT_EQ(contents(open_to_add(nullptr, "NOPE/NOTE.TXT")), "<null>");
    // Absolute folders resolve too.
    EXPECT_EQ(contents(open_to_add(nullptr, (dir_.path() + "/SUB/NOTE.TXT").c_str())), "upper");
}

TEST_F(Files, OnlyOrdinaryFilesAreOpenedAndNoneBlocks) {
    ASSERT_EQ(mkfifo("PIPE", 0644), 0);
    ASSERT_EQ(mkdir("DIR", 0755), 0);
    ASSERT_EQ(symlink("DIR", "LINK"), 0);
    EXPECT_EQ(open_to_add(nullptr, "PIPE"), nullptr);
    EXPECT_EQ(open_to_add("PIPE", "PIPE"), nullptr);
    EXPECT_EQ(open_to_add(nullptr, "DIR"), nullptr);
    EXPECT_EQ(open_to_add(nullptr, "LINK"), nullptr);
    EXPECT_EQ(open_to_add(nullptr, "/dev/null"), nullptr);

    ArchiveOpen how = ArchiveOpen::opened;
    EXPECT_EQ(open_archive("PIPE", &how), nullptr);
    EXPECT_EQ(how, ArchiveOpen::failed);
    EXPECT_EQ(open_archive("dir", &how), nullptr);
    EXPECT_EQ(how, ArchiveOpen::failed);
    EXPECT_EQ(open_archive("GONE.KUH", &how), nullptr);
    EXPECT_EQ(how, ArchiveOpen::missing);
    EXPECT_EQ(open_archive("GONE/X.KUH", &how), nullptr);
    EXPECT_EQ(how, ArchiveOpen::missing);

    EXPECT_EQ(create_extracted("PIPE", true), nullptr);
    EXPECT_EQ(create_extracted("PIPE", false), nullptr);
    EXPECT_EQ(create_extracted("DIR", true), nullptr);
    EXPECT_EQ(create_extracted("DIR", false), nullptr);
}

TEST_F(Files, UnreadableArchiveFailsRatherThanMissing) {
    if (geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
    write_file("LOCKED.KUH", "x");
    ASSERT_EQ(chmod("LOCKED.KUH", 0), 0);
    ArchiveOpen how = ArchiveOpen::opened;
    EXPECT_EQ(open_archive("LOCKED.KUH", &how), nullptr);
    EXPECT_EQ(how, ArchiveOpen::failed);
}

TEST_F(Files, ArchiveFoundIgnoringCase) {
    write_file("books.kuh", "old");
    ArchiveOpen how = ArchiveOpen::failed;
    EXPECT_EQ(contents(open_archive("BOOKS.KUH", &how)), "old");
    EXPECT_EQ(how, ArchiveOpen::opened);
}

TEST_F(Files, FilesOfFourGibibytesAreRefused) {
    for (off_t size : {(static_cast<off_t>(1) << 32) - 1, static_cast<off_t>(1) << 32}) {
        int fd = open("BIG", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        if (ftruncate(fd, size) != 0) GTEST_SKIP() << "no sparse files here";
        close(fd);
        FILE* f = open_to_add(nullptr, "BIG");
        EXPECT_EQ(f != nullptr, size < (static_cast<off_t>(1) << 32)) << size;
        if (f) fclose(f);
    }
}

TEST_F(Files, ExtractionReplacesTheOneMatchIgnoringCase) {
    write_file("readme.txt", "old contents");
    put_and_close(create_extracted("README.TXT", true), "new");
    EXPECT_EQ(list_dir("."), std::vector<std::string>{"readme.txt"});
    EXPECT_EQ(read_file("readme.txt"), "new");

    // Two match: the name as spelled is created beside them.
    write_file("ReadMe.txt", "second");
    put_and_close(create_extracted("README.TXT", true), "third");
    EXPECT_EQ(read_file("README.TXT"), "third");
    EXPECT_EQ(read_file("readme.txt"), "new");
    EXPECT_EQ(read_file("ReadMe.txt"), "second");

    // Folders of the member name are found ignoring case.
    ASSERT_EQ(mkdir("docs", 0755), 0);
    put_and_close(create_extracted("DOCS\\A.TXT", true), "in docs");
    EXPECT_EQ(read_file("docs/A.TXT"), "in docs");
}

TEST_F(Files, ExtractionRefusesUnsafeNamesLinksAndTheArchive) {
    ASSERT_EQ(mkdir("inner", 0755), 0);
    write_file("target", "keep");
    ASSERT_EQ(symlink("target", "LINK.TXT"), 0);
    ASSERT_EQ(symlink("nowhere", "DANGLE.TXT"), 0);
    EXPECT_EQ(create_extracted("LINK.TXT", true), nullptr);
    EXPECT_EQ(create_extracted("link.txt", true), nullptr);
    EXPECT_EQ(create_extracted("DANGLE.TXT", true), nullptr);
    EXPECT_FALSE(file_exists("nowhere"));
    EXPECT_EQ(read_file("target"), "keep");

    EXPECT_EQ(create_extracted("..\\OUT.TXT", true), nullptr);
    EXPECT_EQ(create_extracted("inner/../../OUT.TXT", true), nullptr);
    EXPECT_EQ(create_extracted((dir_.path() + "/ABS.TXT").c_str(), true), nullptr);
    EXPECT_EQ(create_extracted("C:ABS.TXT", true), nullptr);
    EXPECT_FALSE(file_exists("../OUT.TXT"));
    EXPECT_FALSE(file_exists("ABS.TXT"));

    // The archive being read, under any of its names, keeps its bytes.
    write_file("books.kuh", "archive bytes");
    ASSERT_EQ(link("books.kuh", "HARD.KUH"), 0);
    ArchiveOpen how;
    FILE* arc = open_archive("BOOKS.KUH", &how);
    ASSERT_NE(arc, nullptr);
    EXPECT_EQ(create_extracted("BOOKS.KUH", true), nullptr);
    EXPECT_EQ(create_extracted("books.kuh", false), nullptr);
    EXPECT_EQ(create_extracted("HARD.KUH", true), nullptr);
    EXPECT_EQ(create_extracted("./books.kuh", false), nullptr);
    fclose(arc);
    EXPECT_EQ(read_file("books.kuh"), "archive bytes");

    // A name the person types may go where they say, through a link too.
    put_and_close(create_extracted("LINK.TXT", false), "typed");
    EXPECT_EQ(read_file("target"), "typed");
    put_and_close(create_extracted("../typed.out", false), "outside");
    EXPECT_EQ(read_file(dir_.path() + "/../typed.out"), "outside");
    unlink((dir_.path() + "/../typed.out").c_str());
}

TEST_F(Files, ExtractedFileIsCutToItsNewContents) {
    write_file("A.TXT", "a much longer old file");
    put_and_close(create_extracted("A.TXT", true), "ab");
    EXPECT_EQ(read_file("A.TXT"), "ab");
}

TEST_F(Files, TemporaryArchiveIsNewAndTakesTheArchiveBits) {
    // Names already present are never taken over.
    std::vector<std::string> present;
    for (int i = 0; i < 20; i++) {
        present.push_back("ku" + std::to_string(getpid()) + "_" + std::to_string(i) + ".TMP");
        write_file(present.back(), "someone's");
    }
    write_file("BOOKS.KUH", "old");
    ASSERT_EQ(chmod("BOOKS.KUH", 0604), 0);
    std::string name;
    FILE* f = create_temp_archive("BOOKS.KUH", &name);
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(read_file(name), "");
    for (const std::string& p : present) EXPECT_EQ(read_file(p), "someone's") << p;
    EXPECT_EQ(mode_of(name), 0604u);

    // A new archive: 0666 less the umask.
    const mode_t old = umask(027);
    std::string second;
    f = create_temp_archive("NEW.KUH", &second);
    umask(old);
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_NE(second, name);
    EXPECT_EQ(mode_of(second), 0640u);
    exit_forget_temp(name.c_str());
    exit_forget_temp(second.c_str());
}

TEST_F(Files, SignalRemovesTheTemporaryArchive) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        install_signal_handlers();
        std::string name;
        FILE* f = create_temp_archive("BOOKS.KUH", &name);
        if (f == nullptr) _exit(2);
        fputs("half", f);
        fflush(f);
        if (write(ready[1], name.c_str(), name.size()) < 0) _exit(4);
        raise(SIGINT);
        _exit(3);  // not reached
    }
    close(ready[1]);
    char buf[256] = {};
    ASSERT_GT(read(ready[0], buf, sizeof buf - 1), 0);
    close(ready[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_FALSE(file_exists(buf));
    EXPECT_TRUE(list_dir(".").empty());
}

// Makes a finished temporary archive holding text, as the driver leaves it.
std::string finished_temp(const char* arcname, const std::string& text) {
    std::string name;
    FILE* f = create_temp_archive(arcname, &name);
    EXPECT_NE(f, nullptr);
    fputs(text.c_str(), f);
    EXPECT_TRUE(flush_and_sync(f));
    fclose(f);
    return name;
}

TEST_F(Files, ReplaceRenamesOverTheArchive) {
    write_file("books.kuh", "old");
    ASSERT_EQ(chmod("books.kuh", 0640), 0);
    const std::string temp = finished_temp("BOOKS.KUH", "new");
    ASSERT_TRUE(replace_archive(temp.c_str(), "BOOKS.KUH"));
    exit_forget_temp(temp.c_str());
    EXPECT_EQ(list_dir("."), std::vector<std::string>{"books.kuh"});
    EXPECT_EQ(read_file("books.kuh"), "new");
    EXPECT_EQ(mode_of("books.kuh"), 0640u);
}

TEST_F(Files, ReplaceGoesThroughASymbolicLink) {
    ASSERT_EQ(mkdir("store", 0755), 0);
    write_file("store/real.kuh", "old");
    ASSERT_EQ(symlink("store/real.kuh", "BOOKS.KUH"), 0);
    const std::string temp = finished_temp("BOOKS.KUH", "new");
    ASSERT_TRUE(replace_archive(temp.c_str(), "BOOKS.KUH"));
    exit_forget_temp(temp.c_str());
    struct stat st;
    ASSERT_EQ(lstat("BOOKS.KUH", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file("store/real.kuh"), "new");
    EXPECT_EQ(list_dir("store"), std::vector<std::string>{"real.kuh"});
    EXPECT_EQ(list_dir("."), (std::vector<std::string>{"BOOKS.KUH", "store"}));
}

int renames_failed;
int rename_fails_once(const char* from, const char* to) {
    if (renames_failed++ == 0) {
        errno = EXDEV;
        return -1;
    }
    return rename(from, to);
}
int rename_always_fails(const char*, const char*) {
    errno = EXDEV;
    return -1;
}

TEST_F(Files, FailedRenameCopiesBesideTheArchive) {
    ASSERT_EQ(mkdir("far", 0755), 0);
    write_file("far/BOOKS.KUH", "old");
    ASSERT_EQ(chmod("far/BOOKS.KUH", 0600), 0);
    const std::string temp = finished_temp("far/BOOKS.KUH", std::string(100000, 'n'));
    renames_failed = 0;
    replace_rename = rename_fails_once;
    ASSERT_TRUE(replace_archive(temp.c_str(), "FAR\\BOOKS.KUH"));
    exit_forget_temp(temp.c_str());
    EXPECT_EQ(renames_failed, 2);
    EXPECT_EQ(read_file("far/BOOKS.KUH"), std::string(100000, 'n'));
    EXPECT_EQ(mode_of("far/BOOKS.KUH"), 0600u);
    EXPECT_EQ(list_dir("far"), std::vector<std::string>{"BOOKS.KUH"});
    EXPECT_EQ(list_dir("."), std::vector<std::string>{"far"});
}

TEST_F(Files, ReplaceThatCannotBeMadeLeavesTheOldArchive) {
    ASSERT_EQ(mkdir("far", 0755), 0);
    write_file("far/BOOKS.KUH", "old");
    const std::string temp = finished_temp("far/BOOKS.KUH", "new");
    replace_rename = rename_always_fails;
    EXPECT_FALSE(replace_archive(temp.c_str(), "far/BOOKS.KUH"));
    EXPECT_EQ(read_file("far/BOOKS.KUH"), "old");
    EXPECT_EQ(list_dir("far"), std::vector<std::string>{"BOOKS.KUH"});
    EXPECT_EQ(read_file(temp), "new");  // the caller's exit handler removes it
    exit_forget_temp(temp.c_str());
}

TEST_F(Files, ReplaceAcrossFileSystems) {
    struct stat here, shm;
    if (stat(".", &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
        access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second file system to write on";
    char pattern[] = "/dev/shm/kufiles.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string far = pattern;
    write_file(far + "/BOOKS.KUH", "old");
    const std::string temp = finished_temp((far + "/BOOKS.KUH").c_str(), "new");
    const bool ok = replace_archive(temp.c_str(), (far + "/BOOKS.KUH").c_str());
    exit_forget_temp(temp.c_str());
    const std::string got = read_file(far + "/BOOKS.KUH");
    const auto left = list_dir(far);
    unlink((far + "/BOOKS.KUH").c_str());
    rmdir(far.c_str());
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, "new");
    EXPECT_EQ(left, std::vector<std::string>{"BOOKS.KUH"});
    EXPECT_TRUE(list_dir(".").empty());
}

TEST_F(Files, SecondRunWaitsForTheLock) {
    ASSERT_EQ(mkdir("arc", 0755), 0);
    write_file("arc/BOOKS.KUH", "");
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        lock_archive("arc/BOOKS.KUH");
        char c = 'L';
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(4);  // hold until told
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    // Held on the archive's folder: nobody else gets it now.
    int probe = open("arc", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);

    pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
        lock_archive("ARC/books.kuh");
        _exit(7);
    }
    usleep(200000);
    int status = 0;
    EXPECT_EQ(waitpid(waiter, &status, WNOHANG), 0) << "the second run did not wait";
    ASSERT_EQ(write(go[1], "G", 1), 1);
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
    close(probe);
    for (int fd : {go[0], go[1], ready[0], ready[1]}) close(fd);
}

}  // namespace
