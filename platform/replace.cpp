// replace.cpp: the update lock, the temporary archive in the archive's folder,
// and putting the finished temporary archive in the archive's place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "console.h"
#include "display.h"
#include "errout.h"
#include "files.h"
#include "newfile.h"
#include "replace.h"

namespace ku {

namespace {

// The folder's lock while there is no archive yet; the archive file's lock is
// held by the archive's own descriptor (files.cpp), which stays open.
int folder_lock = -1;
bool locked;

// The temporary archive. Its stream writes through a second descriptor; this
// one keeps the file (which may have no name) until it is in place or discarded.
NewFile temp;

// The temporary archive's stream buffer: a run adding many small members
// writes it in a few large writes rather than one every 4 KiB. Given to the
// stream, since a size asked for without a buffer may be ignored; one
// temporary archive is written at a time.
constexpr size_t ARCHIVE_BUFFER = 1 << 16;
char archive_buffer[ARCHIVE_BUFFER];

constexpr long WAIT_BEFORE_SAYING_MS = 1000;
constexpr long WAIT_STEP_MS = 20;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

long elapsed_ms(const timespec& since) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Waits for the exclusive lock on fd. Anyone who can open the archive (or,
// with no archive yet, its folder) for reading can hold a lock on it, so after
// a second of waiting the run says once (*said) what it waits for.
bool lock_wait(int fd, bool* said) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!*said) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (elapsed_ms(start) >= WAIT_BEFORE_SAYING_MS) {
            cprintf("Waiting for another run to finish with %s\r\n", shown_name(archive_place().name.c_str()));
            console_flush();
            *said = true;
            break;
        }
        const timespec step{0, WAIT_STEP_MS * 1000000};
        nanosleep(&step, nullptr);
    }
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return false;
    return true;
}

// What stands under the archive's name in its folder now (a link is not
// followed); false when nothing does or it cannot be looked at (errno tells).
bool name_now(struct stat* st) {
    const ArchivePlace& place = archive_place();
    return fstatat(place.folder, place.last.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

void release_lock() {
    if (folder_lock >= 0) close(folder_lock);
    folder_lock = -1;
    locked = false;
}

// The new archive gets the old one's owner and group where this process may
// give them: root both, the owner (a member of the archive's group) the group.
// What it may not give stays its own, as for any file it makes.
void keep_owner(int fd, const struct stat& old) {
    struct stat now;
    if (fstat(fd, &now) != 0 || (now.st_uid == old.st_uid && now.st_gid == old.st_gid)) return;
    if (fchown(fd, old.st_uid, old.st_gid) == 0 || errno != EPERM) return;
    if (now.st_gid != old.st_gid && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Not a member of the archive's group: the new archive keeps ku's user's.
    }
}

}  // namespace

FILE* open_archive_locked(ArchiveOpen* result) {
    release_lock();
    bool said = false;
    for (;;) {
        FILE* f = open_archive(result);
        if (f != nullptr) {
            // The archive itself: a run that holds its lock is the only one
            // that puts another file in its place. The run before may have
            // done so while this one waited: then the lock is taken again on
            // what is there now.
            struct stat held, now;
            if (!lock_wait(fileno(f), &said) || fstat(fileno(f), &held) != 0) {
                fclose(f);
                *result = ArchiveOpen::unlocked;
                return nullptr;
            }
            if (name_now(&now) && same_file(now, held)) {
                locked = true;
                return f;
            }
            fclose(f);
            continue;
        }
        if (*result != ArchiveOpen::missing || archive_place().folder < 0) return nullptr;
        // No archive yet: the folder it is to be made in, which only an open
        // for reading can lock; once locked, it must still hold no archive.
        const int fd = openat(archive_place().folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || !lock_wait(fd, &said)) {
            if (fd >= 0) close(fd);
            *result = ArchiveOpen::unlocked;
            return nullptr;
        }
        struct stat now;
        if (!name_now(&now) && errno == ENOENT) {
            folder_lock = fd;
            locked = true;
            return nullptr;
        }
        close(fd);
    }
}

FILE* create_temp_archive() {
    if (temp.fd >= 0) new_file_discard(&temp);
    const ArchivePlace& place = archive_place();
    if (place.folder < 0) return nullptr;
    struct stat st;
    const bool exists = archive_opened(&st);
    if (!new_file_create(&temp, place.folder, place.prefix, TempName::archive,
                         exists ? static_cast<int>(st.st_mode & 0777) : -1))
        return nullptr;
    if (exists) keep_owner(temp.fd, st);
    const int fd = fcntl(temp.fd, F_DUPFD_CLOEXEC, 3);
    FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) close(fd);
        new_file_discard(&temp);
        return nullptr;
    }
    setvbuf(f, archive_buffer, _IOFBF, ARCHIVE_BUFFER);
    return f;
}

bool replace_archive() {
    const ArchivePlace& place = archive_place();
    if (!locked || place.folder < 0 || temp.fd < 0) return false;
    // The name must still stand for what the run read: the archive itself, or
    // for a new archive nothing at all. Anything else (a link, a file another
    // process put there) is left alone, and the run ends.
    struct stat read, now;
    const bool had = archive_opened(&read);
    const bool present = name_now(&now);
    if (had ? !present || !same_file(now, read) : present || errno != ENOENT) return false;
    const Placing how{.target_new = !had, .synced = true, .only_new = !had};
    if (new_file_place(&temp, place.folder, place.last, how) != Placed::done) return false;
    new_file_discard(&temp);
    return true;
}

void discard_temp_archive() { new_file_discard(&temp); }

}  // namespace ku
