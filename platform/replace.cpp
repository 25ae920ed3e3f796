// replace.cpp: the update lock, the temporary archive in the current folder,
// and putting the finished temporary archive in the archive's place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "files.h"
#include "names.h"
#include "newfile.h"
#include "replace.h"
#include "writes.h"

namespace {

int lock_fd = -1;

// The temporary archive. Its stream writes through a second descriptor; this
// one keeps the file (which may have no name) until it is in place or discarded.
NewFile temp;

// The file the archive's name stands for: its spelling on disk, through any
// symbolic links.
std::string archive_target(const char* arcname) { return follow_links(resolve_name(map_name(arcname), false)); }

// Copies the whole file behind from (whatever its position) to to.
bool copy_contents(int from, int to) {
    char block[65536];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(from, block, sizeof block, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!write_all(to, block, static_cast<size_t>(n))) return false;
        at += n;
    }
}

// The archive is put in place, and its folder synced, so that the new archive
// stands whatever happens next.
constexpr Placing ARCHIVE_PLACING{.target_new = false, .synced = true};

// The fallback when the temporary archive cannot be renamed over the target
// (it lies on another file system): a copy in a new file beside the target,
// synced and renamed over it in turn.
bool replace_by_copy(const PathInFolder& target) {
    struct stat st;
    if (fstat(temp.fd, &st) != 0) return false;
    NewFile beside;
    if (!new_file_create(&beside, target.folder, target.prefix, TempName::archive, static_cast<int>(st.st_mode & 0777)))
        return false;
    const bool ok = copy_contents(temp.fd, beside.fd) && fsync(beside.fd) == 0 &&
                    new_file_place(&beside, target.folder, target.last, ARCHIVE_PLACING) == Placed::done;
    new_file_discard(&beside);
    return ok;
}

bool lock_wait(int fd) {
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return false;
    return true;
}

}  // namespace

bool lock_archive(const char* arcname) {
    if (lock_fd >= 0) close(lock_fd);
    lock_fd = -1;
    for (;;) {
        const std::string target = archive_target(arcname);
        struct stat st;
        bool on_folder = false;
        int fd;
        if (stat(target.c_str(), &st) == 0) {
            // The archive itself: a run that holds its lock is the only one
            // that puts another file in its place.
            if (!S_ISREG(st.st_mode)) return false;  // opening it as the archive fails too
            fd = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        } else if (errno == ENOENT || errno == ENOTDIR) {
            // No archive yet: the folder it is to be made in, which only an
            // open for reading can lock. No folder at all: nothing can be made
            // there, and the replace ends the run.
            on_folder = true;
            fd = open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
        } else {
            return false;
        }
        if (fd < 0) return false;
        struct stat held;
        if (!lock_wait(fd) || fstat(fd, &held) != 0) {
            close(fd);
            return false;
        }
        // The run that held the lock before may have replaced the archive or
        // made it: then the lock is taken again on what is there now.
        struct stat now;
        const bool present = stat(archive_target(arcname).c_str(), &now) == 0;
        if (on_folder ? !present : present && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
            lock_fd = fd;
            return true;
        }
        close(fd);
    }
}

FILE* create_temp_archive(const char* arcname) {
    if (temp.fd >= 0) new_file_discard(&temp);
    struct stat st;
    const bool exists = stat(archive_target(arcname).c_str(), &st) == 0;
    if (!new_file_create(&temp, AT_FDCWD, "", TempName::archive, exists ? static_cast<int>(st.st_mode & 0777) : -1)) return nullptr;
    const int fd = fcntl(temp.fd, F_DUPFD_CLOEXEC, 3);
    FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) close(fd);
        new_file_discard(&temp);
        return nullptr;
    }
    setvbuf(f, nullptr, _IOFBF, STREAM_BUFFER);
    return f;
}

bool replace_archive(const char* arcname) {
    PathInFolder target;
    if (!open_folder_of(archive_target(arcname), &target)) return false;
    Placed placed = new_file_place(&temp, target.folder, target.last, ARCHIVE_PLACING);
    if (placed == Placed::rename_failed && replace_by_copy(target)) placed = Placed::done;
    if (placed != Placed::done) return false;
    new_file_discard(&temp);  // after a copy, the temporary archive goes only now
    return true;
}

void discard_temp_archive() { new_file_discard(&temp); }
