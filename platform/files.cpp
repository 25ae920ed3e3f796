// files.cpp: opening files to add, the archive and extracted files, each an
// ordinary file checked after opening, never blocking on a FIFO.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "files.h"
#include "names.h"

namespace {

constexpr int STREAM_BUFFER = 8192;
constexpr off_t SIZE_LIMIT = static_cast<off_t>(1) << 32;  // sizes are 32-bit fields

// The archive being read, so that no extraction writes over it.
bool archive_known;
dev_t archive_dev;
ino_t archive_ino;

bool entry_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The descriptor back in blocking mode, as a buffered stream.
FILE* as_stream(int fd, const char* mode) {
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, mode);
    if (f == nullptr) {
        close(fd);
        return nullptr;
    }
    setvbuf(f, nullptr, _IOFBF, STREAM_BUFFER);
    return f;
}

// An ordinary file opened for reading (its status in *st), or -1.
int open_regular(const std::string& path, struct stat* st) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

}  // namespace

FILE* open_to_add(const char* typed, const char* name) {
    std::string path;
    if (typed != nullptr && entry_exists(map_name(typed)))
        path = map_name(typed);
    else
        path = resolve_name(map_name(name), false);
    struct stat st;
    int fd = open_regular(path, &st);
    if (fd < 0) return nullptr;
    if (st.st_size >= SIZE_LIMIT) {
        close(fd);
        return nullptr;
    }
    return as_stream(fd, "rb");
}

FILE* open_archive(const char* name, ArchiveOpen* result) {
    archive_known = false;
    const std::string path = resolve_name(map_name(name), false);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        *result = ArchiveOpen::missing;
        return nullptr;
    }
    int fd = open_regular(path, &st);
    if (fd < 0) {
        *result = ArchiveOpen::failed;
        return nullptr;
    }
    archive_known = true;
    archive_dev = st.st_dev;
    archive_ino = st.st_ino;
    FILE* f = as_stream(fd, "rb");
    *result = f != nullptr ? ArchiveOpen::opened : ArchiveOpen::failed;
    return f;
}

FILE* create_extracted(const char* name, bool from_archive) {
    if (from_archive && !member_name_safe(name)) return nullptr;
    std::string path = map_name(name);
    if (path.empty()) return nullptr;
    // A name from the archive meets the existing file the way DOS would; a
    // name the person typed is the person's own choice, used as spelled.
    if (from_archive) path = resolve_name(path, true);
    int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (from_archive) flags |= O_NOFOLLOW;
    int fd = open(path.c_str(), flags, 0666);
    if (fd < 0) return nullptr;
    // Checked before anything is cut off: only an ordinary file that is not
    // the archive being read may be emptied and written.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (archive_known && st.st_dev == archive_dev && st.st_ino == archive_ino) || ftruncate(fd, 0) != 0) {
        close(fd);
        return nullptr;
    }
    return as_stream(fd, "wb");
}

bool flush_and_sync(FILE* f) {
    if (fflush(f) != 0) return false;
    // A stream that cannot be synced (EINVAL: a pipe or terminal) has lost nothing.
    return fsync(fileno(f)) == 0 || errno == EINVAL;
}
