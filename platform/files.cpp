// files.cpp: opening files to add, the files command r reads and the archive,
// each an ordinary file checked after opening, never blocking on a FIFO.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>

#include "files.h"
#include "folders.h"
#include "guarded.h"
#include "names.h"

namespace ku {

namespace {

constexpr off_t SIZE_LIMIT = static_cast<off_t>(1) << 32;  // sizes are 32-bit fields

// The archive being read, so that no extraction writes over it and r does not
// read it. A descriptor of its own holds the file, so that its identity cannot
// pass to another file once the archive is closed.
// It is set on the walk's thread as the run opens the archive and read by
// every thread that puts a file in place, so it is reached only under its lock.
struct ArchiveIdentity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    int held = -1;
};
Guarded<ArchiveIdentity> archive_identity;

// The archive's place for this run.
ArchivePlace place;

bool entry_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// An ordinary file's descriptor as a buffered stream. (O_NONBLOCK, there so that
// the open never waits on a FIFO, has no effect on an ordinary file.)
FILE* as_stream(int fd, const char* mode) {
    FILE* f = fdopen(fd, mode);
    if (f == nullptr) {
        const int why = errno;
        close(fd);
        if (why == ENOMEM) throw std::bad_alloc();
        return nullptr;
    }
    setvbuf(f, nullptr, _IOFBF, STREAM_BUFFER);
    return f;
}

// An ordinary file opened for reading (its status in *st), or -1.
int open_regular(int dirfd, const char* path, int flags, struct stat* st) {
    int fd = openat(dirfd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | flags);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

// A file to add, open: below the sizes the header can hold; -1 (closed) otherwise.
int to_add(int fd, const struct stat& st, off_t* size) {
    if (st.st_size >= SIZE_LIMIT) {
        close(fd);
        return -1;
    }
    if (size != nullptr) *size = st.st_size;
    return fd;
}

// The stream of a file opened to add, or nullptr; its descriptor is closed
// when it gets none.
FILE* as_added(int fd) {
    if (fd < 0) return nullptr;
    FILE* f = nullptr;
    try {
        f = stream_to_add(fd);
    } catch (...) {
        close(fd);
        throw;
    }
    if (f == nullptr) close(fd);
    return f;
}

}  // namespace

FILE* stream_to_add(int fd) {
    // Its buffer is given by the one that reads it, so that opening it allocates none.
    FILE* f = fdopen(fd, "rb");
    // A file that opens but has no room for its stream is a shortage of
    // memory, not a file that cannot be opened: the run says so.
    if (f == nullptr && errno == ENOMEM) throw std::bad_alloc();
    return f;
}

int open_typed_fd(const char* typed, off_t* size, bool* exists) {
    struct stat st;
    const std::string path = map_name(typed);
    int fd = open_regular(AT_FDCWD, path.c_str(), 0, &st);
    *exists = fd >= 0 || entry_exists(path);
    return fd >= 0 ? to_add(fd, st, size) : -1;
}

int open_to_add_fd(const char* typed, const char* name, off_t* size) {
    if (typed != nullptr) {
        // The typed spelling when it names an entry: opened at once, and
        // looked up only when that fails.
        bool exists = false;
        const int fd = open_typed_fd(typed, size, &exists);
        if (exists) return fd;
    }
    return open_looked_up_fd(typed, name, size);
}

int open_looked_up_fd(const char* typed, const char* name, off_t* size) {
    struct stat st;
    const std::string path = resolve_name(map_name(typed != nullptr ? upper_name(typed).c_str() : name), false);
    int fd = open_regular(AT_FDCWD, path.c_str(), 0, &st);
    return fd < 0 ? -1 : to_add(fd, st, size);
}

int open_member_fd(const char* name, off_t* size) {
    PathInFolder p;
    if (!member_name_safe(name) || !resolve_inside(map_name(name), false, &p) || !p.exists) return -1;
    struct stat st;
    int fd = open_regular(p.fd(), p.last.c_str(), O_NOFOLLOW, &st);
    if (fd >= 0 && is_archive_being_read(st)) {
        close(fd);
        return -1;
    }
    return fd < 0 ? -1 : to_add(fd, st, size);
}

FILE* open_to_add(const char* typed, const char* name, off_t* size) {
    return as_added(open_to_add_fd(typed, name, size));
}

FILE* open_member_file(const char* name, off_t* size) { return as_added(open_member_fd(name, size)); }

bool is_archive_being_read(const struct stat& st) {
    return archive_identity.with(
        [&](const ArchiveIdentity& a) { return a.known && st.st_dev == a.dev && st.st_ino == a.ino; });
}

bool archive_opened(struct stat* st) {
    return archive_identity.with(
        [&](const ArchiveIdentity& a) { return a.known && a.held >= 0 && fstat(a.held, st) == 0; });
}

void settle_archive(const char* name) {
    if (place.folder >= 0) close(place.folder);
    place = ArchivePlace();
    place.name = name;
    const std::string path = follow_links(resolve_name(map_name(name), false));
    const size_t slash = path.rfind('/');
    place.prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    place.last = path.substr(place.prefix.size());
    place.folder = open(place.prefix.empty() ? "." : place.prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    place.folder_missing = place.folder < 0 && (errno == ENOENT || errno == ENOTDIR);
}

const ArchivePlace& archive_place() { return place; }

FILE* open_archive(ArchiveOpen* result) {
    // A run begins: the folders are read afresh.
    folders_forget();
    archive_identity.with([](ArchiveIdentity& a) {
        if (a.held >= 0) close(a.held);
        a = ArchiveIdentity();
    });
    // No folder, or no entry in it: nothing to read, and for command a a new
    // archive to make; a folder or entry that cannot be looked at is a failure.
    *result = ArchiveOpen::missing;
    if (place.folder < 0) {
        if (!place.folder_missing) *result = ArchiveOpen::failed;
        return nullptr;
    }
    struct stat st;
    if (fstatat(place.folder, place.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) *result = ArchiveOpen::failed;
        return nullptr;
    }
    int fd = open_regular(place.folder, place.last.c_str(), O_NOFOLLOW, &st);
    if (fd < 0) {
        *result = ArchiveOpen::failed;
        return nullptr;
    }
    archive_identity.with([&](ArchiveIdentity& a) {
        a.held = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        a.known = true;
        a.dev = st.st_dev;
        a.ino = st.st_ino;
    });
    FILE* f = as_stream(fd, "rb");
    // Once sought, the stream knows where it stands as it reads on, so that
    // asking it where the walk stands costs no call to the system.
    if (f != nullptr) fseeko(f, 0, SEEK_SET);
    *result = f != nullptr ? ArchiveOpen::opened : ArchiveOpen::failed;
    return f;
}

FILE* open_archive(const char* name, ArchiveOpen* result) {
    settle_archive(name);
    return open_archive(result);
}

bool flush_and_sync(FILE* f) {
    if (fflush(f) != 0) return false;
    // A stream that cannot be synced (EINVAL: a pipe or terminal) has lost nothing.
    return fsync(fileno(f)) == 0 || errno == EINVAL;
}

}  // namespace ku
