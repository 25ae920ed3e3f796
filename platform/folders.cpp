// folders.cpp: an index of each folder's entry names by their case-folded form,
// read once and kept current with ku's own changes, for lookups ignoring case.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "folders.h"
#include "names.h"

namespace {

// Folders indexed at once, and the bytes their indexes may take together:
// beyond either the least recently used goes (the one in use stays, whatever
// its size). Members spread over many folders then find each folder read once.
constexpr int FOLDERS = 32;
constexpr size_t INDEX_BYTES = 1 << 20;

bool same_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; a++, b++)
        if (ascii_upper(*a) != ascii_upper(*b)) return false;
    return *a == *b;
}

uint32_t folded_hash(const char* s) {
    uint32_t h = 2166136261u;
    for (; *s; s++) h = (h ^ static_cast<uint8_t>(ascii_upper(*s))) * 16777619u;
    return h;
}

// The status of the folder dirfd (AT_FDCWD: the current folder).
bool folder_stat(int dirfd, struct stat* st) {
    return dirfd == AT_FDCWD ? fstatat(AT_FDCWD, ".", st, 0) == 0 : fstat(dirfd, st) == 0;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

struct Index {
    int fd = -1;  // the folder, held open so that its identity cannot pass to another
    dev_t dev = 0;
    ino_t ino = 0;
    timespec changed{};            // the folder's change time as read, or after ku's own change
    std::string names;             // every entry's name, each followed by a 0 byte
    std::vector<uint32_t> slots;   // offsets into names plus one, by folded hash; 0: free
    size_t count = 0;
    unsigned long long used = 0;   // when it last answered, for choosing the one to replace
};

Index folders[FOLDERS];
unsigned long long uses;

void place(Index& ix, uint32_t offset) {
    const size_t mask = ix.slots.size() - 1;
    size_t i = folded_hash(ix.names.data() + offset) & mask;
    while (ix.slots[i] != 0) i = (i + 1) & mask;
    ix.slots[i] = offset + 1;
    ix.count++;
}

void add_name(Index& ix, const char* name) {
    if ((ix.count + 1) * 2 > ix.slots.size()) {
        std::vector<uint32_t> old;
        old.swap(ix.slots);
        ix.slots.assign(old.empty() ? 64 : old.size() * 2, 0);
        ix.count = 0;
        for (uint32_t s : old)
            if (s != 0) place(ix, s - 1);
    }
    const uint32_t offset = static_cast<uint32_t>(ix.names.size());
    ix.names.append(name, strlen(name) + 1);
    place(ix, offset);
}

// Calls f with each indexed name that matches name ignoring case.
template <typename F>
void each_match(const Index& ix, const char* name, F f) {
    if (ix.slots.empty()) return;
    const size_t mask = ix.slots.size() - 1;
    for (size_t i = folded_hash(name) & mask; ix.slots[i] != 0; i = (i + 1) & mask) {
        const char* candidate = ix.names.data() + ix.slots[i] - 1;
        if (same_ignoring_case(candidate, name)) f(candidate);
    }
}

void forget(Index& ix) {
    if (ix.fd >= 0) close(ix.fd);
    ix = Index();
}

// Reads the folder's entries into the index; false when it cannot be read.
bool read_entries(Index& ix) {
    ix.names.clear();
    ix.slots.clear();
    ix.count = 0;
    struct stat st;
    const int copy = dup(ix.fd);
    DIR* d = copy < 0 ? nullptr : fdopendir(copy);
    if (d == nullptr) {
        if (copy >= 0) close(copy);
        return false;
    }
    rewinddir(d);
    // The change time before the read: a change during it shows at the next lookup.
    if (fstat(ix.fd, &st) != 0) {
        closedir(d);
        return false;
    }
    ix.changed = st.st_ctim;
    while (const dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        add_name(ix, e->d_name);
    }
    closedir(d);
    return true;
}

size_t bytes_of(const Index& ix) { return ix.names.capacity() + ix.slots.capacity() * sizeof(uint32_t); }

// Forgets the least recently used indexes but keep while all of them together
// take more than INDEX_BYTES.
void keep_to_budget(const Index& keep) {
    for (;;) {
        size_t total = 0;
        Index* oldest = nullptr;
        for (Index& ix : folders) {
            if (ix.fd < 0) continue;
            total += bytes_of(ix);
            if (&ix != &keep && (oldest == nullptr || ix.used < oldest->used)) oldest = &ix;
        }
        if (total <= INDEX_BYTES || oldest == nullptr) return;
        forget(*oldest);
    }
}

Index* find(const struct stat& st) {
    for (Index& ix : folders)
        if (ix.fd >= 0 && ix.dev == st.st_dev && ix.ino == st.st_ino) return &ix;
    return nullptr;
}

// The index of the folder dirfd, read when it is new or changed; nullptr when
// the folder cannot be read.
Index* index_of(int dirfd) {
    struct stat st;
    if (!folder_stat(dirfd, &st)) return nullptr;
    Index* ix = find(st);
    if (ix == nullptr) {
        ix = &folders[0];
        for (Index& other : folders)
            if (other.used < ix->used) ix = &other;
        forget(*ix);
        ix->fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat opened;
        if (ix->fd < 0 || fstat(ix->fd, &opened) != 0 || !read_entries(*ix)) {
            forget(*ix);
            return nullptr;
        }
        ix->dev = opened.st_dev;
        ix->ino = opened.st_ino;
        keep_to_budget(*ix);
    } else if (!same_time(ix->changed, st.st_ctim)) {
        if (!read_entries(*ix)) {
            forget(*ix);
            return nullptr;
        }
        keep_to_budget(*ix);
    }
    ix->used = ++uses;
    return ix;
}

}  // namespace

int matches_ignoring_case(int dirfd, const char* name, std::string* first, struct stat* first_st) {
    first->clear();
    Index* ix = index_of(dirfd);
    if (ix == nullptr) return 0;
    for (int pass = 0;; pass++) {
        int n = 0;
        bool gone = false;
        each_match(*ix, name, [&](const char* candidate) {
            struct stat st;
            memset(&st, 0, sizeof st);  // of no type, should it exist but not be stated
            if (fstatat(dirfd, candidate, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
                gone = true;
                return;
            }
            n++;
            if (first->empty() || strcmp(candidate, first->c_str()) < 0) {
                *first = candidate;
                *first_st = st;
            }
        });
        // An entry the index holds has gone: the index is out of date.
        if (!gone || pass == 1) return n;
        first->clear();
        if (!read_entries(*ix)) {
            forget(*ix);
            return 0;
        }
    }
}

FolderState folder_state(int dirfd) {
    FolderState s;
    s.known = folder_stat(dirfd, &s.st);
    return s;
}

void folder_entry_made(const FolderState& before, const char* name) {
    if (!before.known) return;
    Index* ix = find(before.st);
    if (ix == nullptr) return;
    struct stat now;
    // Changed by another since it was read: left for the next lookup to read again.
    if (!same_time(ix->changed, before.st.st_ctim) || fstat(ix->fd, &now) != 0) return;
    if (name != nullptr) {
        bool present = false;
        each_match(*ix, name, [&](const char* candidate) { present = present || strcmp(candidate, name) == 0; });
        if (!present) {
            add_name(*ix, name);
            keep_to_budget(*ix);
        }
    }
    ix->changed = now.st_ctim;
}

void folders_forget() {
    for (Index& ix : folders) forget(ix);
}
