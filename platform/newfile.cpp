// newfile.cpp: new files written where nobody else can open them by name, and
// the checked rename that puts one in place of a file.
#include "newfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "exits.h"
#include "names.h"
#include "newfile_seam.h"

namespace seam {

int (*replace_rename)(const char* from, const char* to) = rename;
void (*replace_named)(const char* path) = nullptr;
bool unnamed_files = true;

}  // namespace seam

namespace {

constexpr int TRIES = 100;

// Holds back the signals that remove temporary files while a name is given,
// registered, renamed away or forgotten, so that a handler never sees a name
// that is not (or no longer) ours in the list, nor misses one that is.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : ENDING_SIGNALS) sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

// A name in folder that no other process can predict: "ku", 16 hexadecimal
// digits of unguessable bits, ".TMP".
std::string random_name(const std::string& folder) {
    uint8_t bits[8];
    unguessable_bits(bits, sizeof bits);
    static const char hex[] = "0123456789ABCDEF";
    std::string leaf = "ku";
    for (uint8_t b : bits) {
        leaf += hex[b >> 4];
        leaf += hex[b & 15];
    }
    leaf += ".TMP";
    return folder.empty() ? leaf : folder + "/" + leaf;
}

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An unnamed file can be given a name later through /proc (AT_EMPTY_PATH
// needs a privilege most runs lack); without /proc it is not used.
int open_unnamed(const std::string& folder, mode_t mode) {
    int fd = open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st;
    if (stat(proc_path(fd).c_str(), &st) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A new named file, created exclusively; its name is registered before a
// signal can come.
int open_named(const std::string& folder, mode_t mode, std::string* name) {
    SignalsHeld held;
    for (int tries = 0; tries < TRIES; tries++) {
        std::string n = random_name(folder);
        int fd = open(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            exit_register_temp(n.c_str());
            *name = n;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Gives an unnamed file a fresh name in its folder.
bool give_name(NewFile* f) {
    const std::string from = proc_path(f->fd);
    SignalsHeld held;
    for (int tries = 0; tries < TRIES; tries++) {
        std::string n = random_name(f->folder);
        int r = linkat(AT_FDCWD, from.c_str(), AT_FDCWD, n.c_str(), AT_SYMLINK_FOLLOW);
        if (r != 0 && errno != EEXIST) r = linkat(f->fd, "", AT_FDCWD, n.c_str(), AT_EMPTY_PATH);
        if (r == 0) {
            exit_register_temp(n.c_str());
            f->name = n;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Whether the file's name still refers to the file itself.
bool name_is_ours(const NewFile& f) {
    struct stat st;
    return lstat(f.name.c_str(), &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino;
}

// Lets go of the name without touching what bears it now.
void forget_name(NewFile* f) {
    exit_forget_temp(f->name.c_str());
    f->name.clear();
}

void remove_name(NewFile* f) {
    SignalsHeld held;
    if (name_is_ours(*f)) unlink(f->name.c_str());
    forget_name(f);
}

void sync_folder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // a folder we may not read cannot be synced
    fsync(fd);
    close(fd);
}

}  // namespace

bool new_file_create(NewFile* f, const std::string& folder, int bits) {
    *f = NewFile{};
    f->folder = folder;
    const mode_t mode = bits < 0 ? 0666 : 0600;
    f->fd = seam::unnamed_files ? open_unnamed(folder, mode) : -1;
    f->unnamed = f->fd >= 0;
    if (f->fd < 0) f->fd = open_named(folder, mode, &f->name);
    if (f->fd < 0) return false;
    struct stat st;
    if (fstat(f->fd, &st) != 0) {
        new_file_discard(f);
        return false;
    }
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    if (bits >= 0) fchmod(f->fd, static_cast<mode_t>(bits));  // we own the new file, so this holds
    return true;
}

Placed new_file_place(NewFile* f, const std::string& target) {
    if (f->unnamed && !give_name(f)) return Placed::rename_failed;
    if (seam::replace_named != nullptr) seam::replace_named(f->name.c_str());
    bool renamed;
    {
        SignalsHeld held;
        if (!name_is_ours(*f)) {
            // Another file stands under the name: it is left alone, and the
            // target too.
            forget_name(f);
            return Placed::refused;
        }
        renamed = seam::replace_rename(f->name.c_str(), target.c_str()) == 0;
        if (renamed) forget_name(f);
    }
    if (!renamed) {
        if (f->unnamed) remove_name(f);  // unnamed again: nothing to leave behind
        return Placed::rename_failed;
    }
    sync_folder(folder_of(target));
    return Placed::done;
}

void new_file_discard(NewFile* f) {
    if (!f->name.empty()) remove_name(f);
    if (f->fd >= 0) close(f->fd);
    f->fd = -1;
}

void unguessable_bits(uint8_t* out, size_t n) {
    if (getrandom(out, n, GRND_NONBLOCK) == static_cast<ssize_t>(n)) return;
    static uint64_t counter;
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    uint64_t x = (static_cast<uint64_t>(t.tv_nsec) << 20) ^ static_cast<uint64_t>(t.tv_sec) ^
                 (static_cast<uint64_t>(getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15u);
    for (size_t k = 0; k < n; k++) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        out[k] = static_cast<uint8_t>(x >> 56);
    }
}
