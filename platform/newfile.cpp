// newfile.cpp: new files written where nobody else can open them by name, and
// the checked rename that puts one in place of a file.
#include "newfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "exits.h"
#include "newfile_seam.h"

namespace ku {

namespace seam {

int (*replace_rename)(int from_folder, const char* from, int to_folder, const char* to) = renameat;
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

// A name nobody can predict, in the given form.
std::string random_name(TempName form) {
    std::string s;
    if (form == TempName::archive) {
        // "ku", 16 hexadecimal digits of unguessable bits, ".TMP".
        uint8_t bits[8];
        unguessable_bits(bits, sizeof bits);
        static const char hex[] = "0123456789ABCDEF";
        s = "ku";
        for (uint8_t b : bits) {
            s += hex[b >> 4];
            s += hex[b & 15];
        }
        return s + ".TMP";
    }
    // ".ku", 16 digits of base 32 (80 unguessable bits), ".tmp".
    static const char digits[] = "0123456789abcdefghijklmnopqrstuv";
    uint8_t bits[10];
    unguessable_bits(bits, sizeof bits);
    s = ".ku";
    uint32_t acc = 0;
    int have = 0;
    for (uint8_t b : bits) {
        acc = (acc << 8) | b;
        have += 8;
        while (have >= 5) {
            have -= 5;
            s += digits[(acc >> have) & 31];
        }
    }
    return s + ".tmp";
}

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether /proc/self/fd can give an unnamed file a name: -1 not yet known.
// Threads making unnamed files at once may each find it out.
std::atomic<int> proc_names{-1};

// An unnamed file can be given a name later through /proc (AT_EMPTY_PATH
// needs a privilege most runs lack); without /proc it is not used.
int open_unnamed(int folder, mode_t mode) {
    const int fd = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0 || proc_names == 1) return fd;
    if (proc_names == -1) {
        struct stat a, b;
        const bool named =
            stat(proc_path(fd).c_str(), &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        proc_names = named ? 1 : 0;
        if (named) return fd;
    }
    close(fd);
    return -1;
}

std::string path_of(const NewFile& f) { return f.prefix + f.name; }

// Takes the name n, which the file fd now bears in its folder: registered for
// the signal handlers, and the file's identity kept. Signals are held.
bool take_name(NewFile* f, int fd, const std::string& n) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        unlinkat(f->folder, n.c_str(), 0);
        return false;
    }
    f->name = n;
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    exit_register_temp(path_of(*f).c_str());
    return true;
}

// A new named file, created exclusively; its name is registered before a
// signal can come.
int open_named(NewFile* f, mode_t mode) {
    SignalsHeld held;
    for (int tries = 0; tries < TRIES; tries++) {
        const std::string n = random_name(f->form);
        const int fd = openat(f->folder, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            if (take_name(f, fd, n)) return fd;
            close(fd);
            return -1;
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
        const std::string n = random_name(f->form);
        int r = linkat(AT_FDCWD, from.c_str(), f->folder, n.c_str(), AT_SYMLINK_FOLLOW);
        if (r != 0 && errno != EEXIST) r = linkat(f->fd, "", f->folder, n.c_str(), AT_EMPTY_PATH);
        if (r == 0) return take_name(f, f->fd, n);
        if (errno != EEXIST) return false;
    }
    return false;
}

// Whether the file's name still refers to the file itself.
bool name_is_ours(const NewFile& f) {
    struct stat st;
    return fstatat(f.folder, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == f.dev && st.st_ino == f.ino;
}

// Lets go of the name without touching what bears it now.
void forget_name(NewFile* f) {
    exit_forget_temp(path_of(*f).c_str());
    f->name.clear();
}

void remove_name(NewFile* f) {
    SignalsHeld held;
    if (name_is_ours(*f)) unlinkat(f->folder, f->name.c_str(), 0);
    forget_name(f);
}

void sync_folder(int folder) {
    const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // a folder we may not read cannot be synced
    fsync(fd);
    close(fd);
}

// The rename itself, once the file bears a name that is checked to be its own.
Placed rename_into_place(NewFile* f, int target_folder, const std::string& target) {
    if (f->unnamed && !give_name(f)) return Placed::rename_failed;
    if (seam::replace_named != nullptr) seam::replace_named(path_of(*f).c_str());
    bool renamed;
    {
        SignalsHeld held;
        if (!name_is_ours(*f)) {
            // Another file stands under the name: it is left alone, and the
            // target too.
            forget_name(f);
            return Placed::refused;
        }
        renamed = seam::replace_rename(f->folder, f->name.c_str(), target_folder, target.c_str()) == 0;
        if (renamed) forget_name(f);
    }
    if (!renamed) {
        if (f->unnamed) remove_name(f);  // unnamed again: nothing to leave behind
        return Placed::rename_failed;
    }
    return Placed::done;
}

// A link from the file to target, which never replaces what stands there
// (refused then); a name the file bore goes once the link is made.
Placed link_into_place(NewFile* f, int target_folder, const std::string& target) {
    if (f->unnamed) return new_file_link_unnamed(*f, target_folder, target);
    if (seam::replace_named != nullptr) seam::replace_named(path_of(*f).c_str());
    SignalsHeld held;
    if (!name_is_ours(*f)) {
        forget_name(f);
        return Placed::refused;
    }
    if (linkat(f->folder, f->name.c_str(), target_folder, target.c_str(), 0) != 0)
        return errno == EEXIST ? Placed::refused : Placed::rename_failed;
    remove_name(f);
    return Placed::done;
}

}  // namespace

bool new_file_create_unnamed(NewFile* f, int folder, const std::string& prefix, TempName form, int bits) {
    *f = NewFile{};
    f->folder = folder;
    f->prefix = prefix;
    f->form = form;
    f->fd = seam::unnamed_files ? open_unnamed(folder, bits < 0 ? 0666 : 0600) : -1;
    f->unnamed = f->fd >= 0;
    if (f->fd < 0) return false;
    if (bits >= 0) fchmod(f->fd, static_cast<mode_t>(bits));  // we own the new file, so this holds
    return true;
}

bool new_file_create(NewFile* f, int folder, const std::string& prefix, TempName form, int bits) {
    if (new_file_create_unnamed(f, folder, prefix, form, bits)) return true;
    f->fd = open_named(f, bits < 0 ? 0666 : 0600);
    if (f->fd < 0) return false;
    if (bits >= 0) fchmod(f->fd, static_cast<mode_t>(bits));
    return true;
}

Placed new_file_place(NewFile* f, int target_folder, const std::string& target, Placing how) {
    bool linked = false;
    if (how.only_new) {
        const Placed placed = link_into_place(f, target_folder, target);
        if (placed != Placed::done) return placed;
        linked = true;
    } else if (f->unnamed && how.target_new) {
        // Nothing to replace: the unnamed file takes the target's name in one
        // step. A file that has come there meanwhile is replaced as any other.
        linked = linkat(AT_FDCWD, proc_path(f->fd).c_str(), target_folder, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
        if (!linked && errno != EEXIST) return Placed::rename_failed;
    }
    if (!linked) {
        const Placed placed = rename_into_place(f, target_folder, target);
        if (placed != Placed::done) return placed;
    }
    if (how.synced) sync_folder(target_folder);
    return Placed::done;
}

Placed new_file_link_unnamed(const NewFile& f, int target_folder, const std::string& target) {
    if (linkat(AT_FDCWD, proc_path(f.fd).c_str(), target_folder, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return Placed::done;
    return errno == EEXIST ? Placed::refused : Placed::rename_failed;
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

}  // namespace ku
