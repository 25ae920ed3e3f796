// replace.cpp: the update lock, the temporary archive in the current folder,
// and putting the finished temporary archive in the archive's place.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "files.h"
#include "names.h"
#include "replace_hook.h"

int (*replace_rename)(const char* from, const char* to) = rename;

namespace {

constexpr int STREAM_BUFFER = 8192;

int lock_fd = -1;
dev_t lock_dev;
ino_t lock_ino;

unsigned temp_counter;

// Holds back the signals that remove temporary files while one is created and
// registered, so that none is left between the two.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

// The file the archive's name stands for: its spelling on disk, through any
// symbolic links.
std::string archive_target(const char* arcname) { return follow_links(resolve_name(map_name(arcname), false)); }

// A new file in folder ("" for the current one), created atomically. Returns
// its descriptor and name, or -1.
int create_new(const std::string& folder, mode_t mode, std::string* name) {
    for (int tries = 0; tries < 1000; tries++) {
        std::string n = folder.empty() ? std::string() : folder + "/";
        n += "ku" + std::to_string(static_cast<long>(getpid())) + "_" + std::to_string(temp_counter++) + ".TMP";
        int fd = open(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            *name = n;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

void sync_folder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

bool copy_file_contents(int from, int to) {
    char block[65536];
    for (;;) {
        ssize_t n = read(from, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!write_all(to, block, static_cast<size_t>(n))) return false;
    }
}

bool replace_by_copy(const char* temp_name, const std::string& target) {
    int from = open(temp_name, O_RDONLY | O_CLOEXEC);
    if (from < 0) return false;
    struct stat st;
    if (fstat(from, &st) != 0) {
        close(from);
        return false;
    }
    const std::string folder = folder_of(target);
    std::string beside;
    int to;
    {
        SignalsHeld held;
        to = create_new(folder, 0600, &beside);
        if (to >= 0) exit_register_temp(beside.c_str());
    }
    if (to < 0) {
        close(from);
        return false;
    }
    bool ok = fchmod(to, st.st_mode & 0777) == 0 && copy_file_contents(from, to) && fsync(to) == 0;
    close(from);
    if (close(to) != 0) ok = false;
    if (ok) ok = replace_rename(beside.c_str(), target.c_str()) == 0;
    if (!ok) unlink(beside.c_str());
    exit_forget_temp(beside.c_str());
    if (!ok) return false;
    sync_folder(folder);
    unlink(temp_name);
    return true;
}

void lock_archive(const char* arcname) {
    const std::string folder = folder_of(archive_target(arcname));
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return;  // no folder: the open that follows fails
    if (lock_fd >= 0) {
        if (st.st_dev == lock_dev && st.st_ino == lock_ino) return;  // held already
        close(lock_fd);
        lock_fd = -1;
    }
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return;
        }
    }
    lock_fd = fd;
    lock_dev = st.st_dev;
    lock_ino = st.st_ino;
}

FILE* create_temp_archive(const char* arcname, std::string* temp_name) {
    struct stat st;
    const bool exists = stat(archive_target(arcname).c_str(), &st) == 0;
    // A new archive gets 0666 less the umask, as any new file does.
    std::string name;
    int fd;
    {
        SignalsHeld held;
        fd = create_new("", exists ? 0600 : 0666, &name);
        if (fd >= 0) exit_register_temp(name.c_str());
    }
    if (fd < 0) return nullptr;
    if (exists) fchmod(fd, st.st_mode & 0777);  // we own the new file, so this holds
    FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        unlink(name.c_str());
        exit_forget_temp(name.c_str());
        return nullptr;
    }
    setvbuf(f, nullptr, _IOFBF, STREAM_BUFFER);
    *temp_name = name;
    return f;
}

bool replace_archive(const char* temp_name, const char* arcname) {
    const std::string target = archive_target(arcname);
    if (replace_rename(temp_name, target.c_str()) == 0) {
        sync_folder(folder_of(target));
        return true;
    }
    return replace_by_copy(temp_name, target);
}
