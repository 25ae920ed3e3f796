// folders.cpp: an index of each folder's entry names by their case-folded form,
// read once and kept current by the system's notes of changes, for lookups ignoring case.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "folders.h"
#include "folders_seam.h"
#include "names.h"

namespace ku {

namespace seam {

bool folder_notes = true;

}  // namespace seam

namespace {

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

// A slot of an index: the offset of a name in its names plus one, or one of these.
constexpr uint32_t FREE = 0;
constexpr uint32_t GONE = UINT32_MAX;  // a removed name: the chain goes on past it

// One folder's entry names, found by their case-folded form.
struct Index {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string names;            // every name followed by a 0 byte; removed ones stay until a rebuild
    std::vector<uint32_t> slots;  // by folded hash, a power of two in size
    size_t live = 0;              // names indexed
    size_t taken = 0;             // slots not FREE
    size_t dead = 0;              // bytes of removed names in names
    bool stale = false;           // notes of its changes were lost: read again before use
    timespec changed{};           // the folder's change time at the last lookup
    timespec born{};              // the folder's birth time, when the system gives one
    bool noted = false;           // a note of a change to its entries came since then
};

void place(Index& ix, uint32_t hash, uint32_t offset) {
    const size_t mask = ix.slots.size() - 1;
    size_t i = hash & mask;
    while (ix.slots[i] != FREE) i = (i + 1) & mask;
    ix.slots[i] = offset + 1;
    ix.taken++;
    ix.live++;
}

// The names again without the removed ones, in size slots.
void rebuild(Index& ix, size_t size) {
    std::vector<uint32_t> old(size, FREE);
    old.swap(ix.slots);
    std::string names;
    names.reserve(ix.names.size() - ix.dead);
    ix.taken = ix.live = ix.dead = 0;
    for (uint32_t s : old) {
        if (s == FREE || s == GONE) continue;
        const char* name = ix.names.data() + s - 1;
        const uint32_t offset = static_cast<uint32_t>(names.size());
        names.append(name, strlen(name) + 1);
        place(ix, folded_hash(name), offset);
    }
    ix.names.swap(names);
}

// Calls f with each slot whose name matches name ignoring case.
template <typename F>
void each_match(Index& ix, const char* name, F f) {
    if (ix.slots.empty()) return;
    const size_t mask = ix.slots.size() - 1;
    for (size_t i = folded_hash(name) & mask; ix.slots[i] != FREE; i = (i + 1) & mask)
        if (ix.slots[i] != GONE && same_ignoring_case(ix.names.data() + ix.slots[i] - 1, name)) f(ix.slots[i]);
}

const char* name_at(const Index& ix, uint32_t slot) { return ix.names.data() + slot - 1; }

// The slot that holds name exactly; nullptr when none does.
uint32_t* exact_slot(Index& ix, const char* name) {
    if (ix.slots.empty()) return nullptr;
    const size_t mask = ix.slots.size() - 1;
    for (size_t i = folded_hash(name) & mask; ix.slots[i] != FREE; i = (i + 1) & mask)
        if (ix.slots[i] != GONE && strcmp(ix.names.data() + ix.slots[i] - 1, name) == 0) return &ix.slots[i];
    return nullptr;
}

// How many names match name ignoring case, other than name itself when
// skip_exact; the first by byte value in *first.
int count_matches(Index& ix, const char* name, bool skip_exact, std::string* first) {
    int n = 0;
    first->clear();
    each_match(ix, name, [&](uint32_t slot) {
        const char* candidate = name_at(ix, slot);
        if (skip_exact && strcmp(candidate, name) == 0) return;
        n++;
        if (first->empty() || strcmp(candidate, first->c_str()) < 0) *first = candidate;
    });
    return n;
}

void add_name(Index& ix, const char* name) {
    if (exact_slot(ix, name) != nullptr) return;
    if ((ix.taken + 1) * 2 > ix.slots.size()) {
        size_t size = 64;
        while (size < (ix.live + 1) * 4) size *= 2;
        rebuild(ix, size);
    }
    const uint32_t offset = static_cast<uint32_t>(ix.names.size());
    ix.names.append(name, strlen(name) + 1);
    place(ix, folded_hash(name), offset);
}

void remove_name(Index& ix, const char* name) {
    uint32_t* slot = exact_slot(ix, name);
    if (slot == nullptr) return;
    *slot = GONE;
    ix.live--;
    ix.dead += strlen(name) + 1;
    if (ix.dead > 4096 && ix.dead * 2 > ix.names.size()) rebuild(ix, ix.slots.size());
}

// The notes of changes to the folders indexed: one descriptor for the run,
// one mark per folder; -2 before the first use, -1 when none can be had.
int notes = -2;
constexpr uint32_t NOTED = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_ONLYDIR;

// The folder whose notes were last read up to the note of an entry ku had
// just put there, nothing read since (-1: none).
int just_placed = -1;

std::unordered_map<int, Index> indexes;        // by the folder's mark
std::map<std::pair<dev_t, ino_t>, int> marks;  // the mark of each folder indexed

void forget_all() {
    if (notes >= 0) close(notes);
    notes = -2;
    just_placed = -1;
    indexes.clear();
    marks.clear();
}

// A child process shares the notes with its parent, and taking them would take
// them from the parent: it starts afresh with its own.
void open_notes() {
    static bool hooked = false;
    if (!hooked) pthread_atfork(nullptr, nullptr, forget_all);
    hooked = true;
    notes = seam::folder_notes ? inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
}

void forget(std::unordered_map<int, Index>::iterator it) {
    if (it->first == just_placed) just_placed = -1;
    marks.erase({it->second.dev, it->second.ino});
    indexes.erase(it);
}

// A watch, while the notes are read, for the note of an entry ku has just put
// in a folder: what matched its name just before it came.
struct Placement {
    int mark;
    const char* name;
    bool seen = false;
    std::string twin;
};

void take_note(const inotify_event& e, Placement* p) {
    if (e.mask & IN_Q_OVERFLOW) {
        for (auto& [mark, ix] : indexes) ix.stale = true;
        return;
    }
    auto it = indexes.find(e.wd);
    if (it == indexes.end()) return;
    Index& ix = it->second;
    if (e.mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        forget(it);
        return;
    }
    if (e.len == 0) return;
    ix.noted = true;
    if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
        if (p != nullptr && !p->seen && e.wd == p->mark && strcmp(e.name, p->name) == 0) {
            p->seen = true;
            std::string first;
            if (exact_slot(ix, e.name) == nullptr && count_matches(ix, e.name, true, &first) == 1) p->twin = first;
        }
        add_name(ix, e.name);
    } else if (e.mask & (IN_DELETE | IN_MOVED_FROM)) {
        remove_name(ix, e.name);
    }
}

// Takes every note the system holds, in the order the changes were made.
void read_notes(Placement* p = nullptr) {
    just_placed = -1;
    if (notes < 0) return;
    constexpr size_t MOST = sizeof(inotify_event) + NAME_MAX + 1;
    alignas(inotify_event) static char buf[64 * 1024];
    for (;;) {
        const ssize_t n = read(notes, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            take_note(*e, p);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
        // Room was left: the system held no more notes when they were read.
        if (static_cast<size_t>(n) + MOST <= sizeof buf) return;
    }
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// What identifies the folder dirfd (AT_FDCWD: the current folder) and when it
// last changed; its birth time tells it from a folder made later under the
// identity of one removed, {0, 0} where the system gives none.
struct FolderStatus {
    dev_t dev;
    ino_t ino;
    timespec changed;
    timespec born;
};

bool folder_stat(int dirfd, FolderStatus* f) {
    struct statx x;
    if (dirfd == AT_FDCWD ? statx(AT_FDCWD, ".", 0, STATX_BASIC_STATS | STATX_BTIME, &x) != 0
                          : statx(dirfd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &x) != 0)
        return false;
    f->dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    f->ino = x.stx_ino;
    f->changed = timespec{x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
    f->born = x.stx_mask & STATX_BTIME ? timespec{x.stx_btime.tv_sec, x.stx_btime.tv_nsec} : timespec{};
    return true;
}

// Reads the folder's entries into the index; false when it cannot be read.
// Its mark is set first, so that a change made during the read comes as a note.
bool read_entries(int dirfd, Index& ix) {
    ix.names.clear();
    ix.slots.clear();
    ix.live = ix.taken = ix.dead = 0;
    ix.stale = false;
    const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (d == nullptr) {
        if (fd >= 0) close(fd);
        return false;
    }
    while (const dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        add_name(ix, e->d_name);
    }
    closedir(d);
    return true;
}

bool any_match(Index& ix, const char* name) {
    bool any = false;
    each_match(ix, name, [&](uint32_t) { any = true; });
    return any;
}

// The index of the folder dirfd, its mark in *mark; nullptr when the folder
// cannot be read or marked. new_name, when given, is a name to be placed there.
Index* index_of(int dirfd, int* mark, const char* new_name = nullptr) {
    FolderStatus st;
    if (!folder_stat(dirfd, &st)) return nullptr;
    // The notes after the status: a folder gone before it was looked at has
    // left its index by now, should another have taken its identity since.
    if (notes == -2) open_notes();
    auto known = marks.find({st.dev, st.ino});
    // When the notes were last read just after a placement in this folder, a
    // name to be placed there that matches nothing needs no read of its own.
    // What another process does meanwhile is met as it is met between any read
    // and the placement: linkat refuses a name that has come, and the one entry that
    // has come matching it ignoring case is found in the notes read after the
    // placement. A name that matches is looked up after a read, as a second
    // match that has come makes it new; so is any name in a folder whose birth
    // time does not show it to be the one placed in.
    const auto placed =
        known == marks.end() || known->second != just_placed ? indexes.end() : indexes.find(just_placed);
    const bool fresh = placed != indexes.end() && new_name != nullptr && (st.born.tv_sec | st.born.tv_nsec) != 0 &&
                       same_time(placed->second.born, st.born) && !any_match(placed->second, new_name);
    if (!fresh) {
        read_notes();
        known = marks.find({st.dev, st.ino});
    }
    if (notes < 0) return nullptr;
    if (known != marks.end() && indexes.find(known->second) == indexes.end()) {
        marks.erase(known);  // its index has gone with another identity's
        known = marks.end();
    }
    if (known != marks.end()) {
        Index& ix = indexes.find(known->second)->second;
        // Changed with no note: a change the system cannot note, such as one
        // made on another machine to a folder shared over the network.
        if (!ix.noted && !same_time(ix.changed, st.changed)) ix.stale = true;
        if (ix.stale && !read_entries(dirfd, ix)) {
            forget(indexes.find(known->second));
            return nullptr;
        }
        ix.changed = st.changed;
        ix.born = st.born;
        ix.noted = false;
        *mark = known->second;
        return &ix;
    }
    const std::string path = dirfd == AT_FDCWD ? std::string(".") : "/proc/self/fd/" + std::to_string(dirfd);
    const int m = inotify_add_watch(notes, path.c_str(), NOTED);
    if (m < 0) return nullptr;
    // A folder already marked under another identity (as a file system may
    // show one folder by two) is read again under this one.
    const auto same = indexes.find(m);
    if (same != indexes.end()) forget(same);
    Index& ix = indexes[m];
    ix.dev = st.dev;
    ix.ino = st.ino;
    ix.changed = st.changed;
    ix.born = st.born;
    marks[{st.dev, st.ino}] = m;
    if (!read_entries(dirfd, ix)) {
        inotify_rm_watch(notes, m);
        forget(indexes.find(m));
        return nullptr;
    }
    *mark = m;
    return &ix;
}

// Without an index: how many entries of the folder match name ignoring case,
// read afresh; the first by byte value in *first.
int read_matches(int dirfd, const char* name, std::string* first) {
    first->clear();
    const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (d == nullptr) {
        if (fd >= 0) close(fd);
        return 0;
    }
    int n = 0;
    while (const dirent* e = readdir(d)) {
        if (!same_ignoring_case(e->d_name, name)) continue;
        n++;
        if (first->empty() || strcmp(e->d_name, first->c_str()) < 0) *first = e->d_name;
    }
    closedir(d);
    return n;
}

// The status of the entry name; true also when it exists but cannot be
// stated (of no type then, so that nothing takes it for a file).
bool entry_stat(int dirfd, const char* name, struct stat* st) {
    if (fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    memset(st, 0, sizeof *st);
    return true;
}

}  // namespace

bool find_entry(int dirfd, const std::string& name, bool sole_only, std::string* found, struct stat* st, int* mark) {
    *found = name;
    int m = -1;
    if (mark != nullptr) *mark = -1;
    // A name looked for only to be read is most often there as spelled.
    if (mark == nullptr && entry_stat(dirfd, name.c_str(), st)) return true;
    Index* ix = index_of(dirfd, &m, mark != nullptr ? name.c_str() : nullptr);
    if (ix == nullptr) {
        if (mark != nullptr && entry_stat(dirfd, name.c_str(), st)) return true;
        std::string first;
        const int n = read_matches(dirfd, name.c_str(), &first);
        if (n == 0 || (sole_only && n > 1) || !entry_stat(dirfd, first.c_str(), st)) return false;
        *found = first;
        return true;
    }
    if (mark != nullptr) *mark = m;
    for (;;) {
        std::string pick = name;
        if (exact_slot(*ix, name.c_str()) == nullptr) {
            const int n = count_matches(*ix, name.c_str(), false, &pick);
            if (n == 0 || (sole_only && n > 1)) return false;
        }
        if (entry_stat(dirfd, pick.c_str(), st)) {
            *found = pick;
            return true;
        }
        // Gone since the last note was read: out of the index, and look again.
        remove_name(*ix, pick.c_str());
    }
}

std::string twin_when_placed(int mark, const std::string& name) {
    if (mark < 0 || indexes.find(mark) == indexes.end()) return std::string();
    Placement p{mark, name.c_str(), false, std::string()};
    read_notes(&p);
    if (p.seen) just_placed = mark;
    return p.twin;
}

void folders_forget() { forget_all(); }

}  // namespace ku
