// folders.cpp: an index of each folder's entry names by their case-folded form,
// read once and kept current by the system's notes of changes, for lookups ignoring case.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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
#include "guarded.h"
#include "names.h"

namespace ku {

namespace seam {

bool folder_notes = true;
size_t unindexed_reading = 2048;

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
    bool noted = false;           // a note of a change to its entries came since then
    bool local = false;           // on a file system whose every change comes as a note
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

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// What identifies the folder dirfd (AT_FDCWD: the current folder) and when it
// last changed.
struct FolderStatus {
    dev_t dev;
    ino_t ino;
    timespec changed;
};

bool folder_stat(int dirfd, FolderStatus* f) {
    struct statx x;
    if (dirfd == AT_FDCWD ? statx(AT_FDCWD, ".", 0, STATX_BASIC_STATS, &x) != 0
                          : statx(dirfd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &x) != 0)
        return false;
    f->dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    f->ino = x.stx_ino;
    f->changed = timespec{x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
    return true;
}

// Whether every change to the folder's entries, by any process, comes as a
// note: so on the disks and memory file systems of this machine, not where
// others change it unseen (a folder shared over a network, an overlay's lower layer).
bool noted_in_full(int dirfd) {
    struct statfs fs;
    if ((dirfd == AT_FDCWD ? statfs(".", &fs) : fstatfs(dirfd, &fs)) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53UL:      // ext2, ext3, ext4
        case 0x01021994UL:  // tmpfs
        case 0x58465342UL:  // xfs
        case 0x9123683EUL:  // btrfs
        case 0xF2F52010UL:  // f2fs
            return true;
        default: return false;
    }
}

// The entries of the folder dirfd, read in turn; closed however the reading
// ends (a shortage of memory on the way included).
class FolderRead {
public:
    explicit FolderRead(int dirfd) {
        const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        d_ = fd < 0 ? nullptr : fdopendir(fd);
        if (d_ == nullptr && fd >= 0) close(fd);
    }
    ~FolderRead() {
        if (d_ != nullptr) closedir(d_);
    }
    FolderRead(const FolderRead&) = delete;
    FolderRead& operator=(const FolderRead&) = delete;
    bool open() const { return d_ != nullptr; }
    // The next entry; nullptr at the end, or when the folder could not be
    // read on (failed() then).
    const dirent* next() {
        if (d_ == nullptr) return nullptr;
        errno = 0;
        const dirent* e = readdir(d_);
        if (e == nullptr && errno != 0) failed_ = true;
        return e;
    }
    bool failed() const { return failed_; }

private:
    DIR* d_;
    bool failed_ = false;
};

// Reads the folder's entries into the index; false when it cannot be read.
// Its mark is set first, so that a change made during the read comes as a note.
bool read_entries(int dirfd, Index& ix) {
    ix.names.clear();
    ix.slots.clear();
    ix.live = ix.taken = ix.dead = 0;
    ix.stale = false;
    FolderRead d(dirfd);
    if (!d.open()) return false;
    while (const dirent* e = d.next()) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        add_name(ix, e->d_name);
    }
    return !d.failed();  // an index of part of the folder is no index
}

bool any_match(Index& ix, const char* name) {
    bool any = false;
    each_match(ix, name, [&](uint32_t) { any = true; });
    return any;
}

// A folder read's own cost (its opening, reads and closing, some 12 us here)
// in entries read (some 0.3 us each).
constexpr size_t READ_COST = 40;

// Without an index: how many entries of the folder match name ignoring case
// (with others_only, but for name itself), read afresh; the first by byte
// value in *first. The read's cost, in entries, is added to *cost.
int read_matches(int dirfd, const char* name, std::string* first, size_t* cost, bool others_only = false) {
    first->clear();
    FolderRead d(dirfd);
    int n = 0;
    *cost += READ_COST;
    while (const dirent* e = d.next()) {
        ++*cost;
        if (!same_ignoring_case(e->d_name, name) || (others_only && strcmp(e->d_name, name) == 0)) continue;
        n++;
        if (first->empty() || strcmp(e->d_name, first->c_str()) < 0) *first = e->d_name;
    }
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

constexpr uint32_t NOTED = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_ONLYDIR;

// A watch, while the notes are read, for the note of an entry ku puts in a
// folder: what matched its name just before it came.
struct Placement {
    int mark;
    std::string name;
    bool seen = false;
    std::string twin;
    int dirfd = AT_FDCWD;  // the folder, read for the twin when it had no index (NOT_INDEXED)
};

// The folders on the way to members, opened: the last one, its path, and each
// folder's mark with the component looked up in it, so that a note of a
// change to an entry of that name there lets the chain go.
struct Chain {
    FolderRef folder;
    std::string prefix;
    int mark = -1;
    std::vector<std::pair<int, std::string>> steps;
};
constexpr size_t CHAINS_MAX = 256;

// Every index of the run, the notes that keep them, the watches of placements
// under way and the folders kept open: one state, reached only under its lock
// (see folder_index below), as several threads place files at once.
class FolderIndex {
public:
    bool find_entry(int dirfd, const std::string& name, bool sole_only, std::string* found, struct stat* st,
                    bool read_first);
    bool find_inside(const std::vector<std::string>& folders, const std::string& last, bool unique_last,
                     PathInFolder* out);
    int placement_begins(int mark, int dirfd, const std::string& name);
    std::string placement_ends(int watch, bool placed);
    void forget_all();
    bool watching() const { return watched; }

private:
    void open_notes();
    void forget(std::unordered_map<int, Index>::iterator it);
    void forget_chains(int mark, const char* name);
    void take_note(const inotify_event& e);
    void read_notes();
    Index* index_of(int dirfd, int* mark, bool read_first);
    bool read_all(int dirfd, int mark);
    bool lookup(int dirfd, Index* ix, const std::string& name, bool sole_only, std::string* found, struct stat* st);
    bool chain_to(const std::vector<std::string>& folders, Chain* c);

    // The notes of changes to the folders indexed: one descriptor for the run,
    // one mark per folder; -2 before the first use, -1 when none can be had.
    int notes = -2;
    // The folder whose notes were last read up to the note of an entry ku had
    // just put there, nothing read since (-1: none).
    int just_placed = -1;
    std::unordered_map<int, Index> indexes;        // by the folder's mark
    std::map<std::pair<dev_t, ino_t>, int> marks;  // the mark of each folder indexed
    size_t unindexed_read = 0;                      // the cost of the reads without an index (see READ_COST)
    bool watched = false;                           // a folder has been watched with these notes
    std::map<int, Placement> placements;           // by watch
    int next_watch = 0;
    std::unordered_map<std::string, Chain> chains;  // by the folders' path as spelled
    alignas(inotify_event) char buf[64 * 1024];
};

Guarded<FolderIndex> folder_index;

// A child process shares the notes with its parent, and taking them would take
// them from the parent: it starts afresh with its own.
void forget_in_child() {
    folder_index.with([](FolderIndex& f) { f.forget_all(); });
}

void FolderIndex::forget_all() {
    if (notes >= 0) close(notes);
    notes = -2;
    just_placed = -1;
    indexes.clear();
    marks.clear();
    unindexed_read = 0;
    watched = false;
    placements.clear();
    chains.clear();
}

void FolderIndex::open_notes() {
    static bool hooked = false;
    if (!hooked) pthread_atfork(nullptr, nullptr, forget_in_child);
    hooked = true;
    notes = seam::folder_notes ? inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
}

// Lets go of the chains that pass through the folder mark (name: only those
// that looked up a component matching it there; nullptr: all).
void FolderIndex::forget_chains(int mark, const char* name) {
    for (auto it = chains.begin(); it != chains.end();) {
        bool meets = it->second.mark == mark && name == nullptr;
        for (const auto& [m, component] : it->second.steps)
            if (m == mark && (name == nullptr || same_ignoring_case(component.c_str(), name))) meets = true;
        it = meets ? chains.erase(it) : std::next(it);
    }
}

void FolderIndex::forget(std::unordered_map<int, Index>::iterator it) {
    if (it->first == just_placed) just_placed = -1;
    forget_chains(it->first, nullptr);
    marks.erase({it->second.dev, it->second.ino});
    indexes.erase(it);
}

void FolderIndex::take_note(const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
        for (auto& [mark, ix] : indexes) ix.stale = true;
        chains.clear();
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
    forget_chains(e.wd, e.name);
    if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
        for (auto& [watch, p] : placements) {
            if (p.seen || e.wd != p.mark || p.name != e.name) continue;
            p.seen = true;
            std::string first;
            if (exact_slot(ix, e.name) == nullptr && count_matches(ix, e.name, true, &first) == 1) p.twin = first;
        }
        add_name(ix, e.name);
    } else if (e.mask & (IN_DELETE | IN_MOVED_FROM)) {
        remove_name(ix, e.name);
    }
}

// Takes every note the system holds, in the order the changes were made.
void FolderIndex::read_notes() {
    just_placed = -1;
    if (notes < 0) return;
    constexpr size_t MOST = sizeof(inotify_event) + NAME_MAX + 1;
    for (;;) {
        const ssize_t n = read(notes, buf, sizeof buf);
        if (n <= 0) return;
        try {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                take_note(*e);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        } catch (...) {
            // Notes not taken (memory short): every index is read again before use.
            for (auto& [mark, ix] : indexes) ix.stale = true;
            chains.clear();
            throw;
        }
        // Room was left: the system held no more notes when they were read.
        if (static_cast<size_t>(n) + MOST <= sizeof buf) return;
    }
}

// The index of the folder dirfd, its mark in *mark; nullptr when the folder
// cannot be read or marked. read_first: the notes are read first (else they
// have just been read).
Index* FolderIndex::index_of(int dirfd, int* mark, bool read_first) {
    FolderStatus st;
    if (!folder_stat(dirfd, &st)) return nullptr;
    // The notes after the status: a folder gone before it was looked at has
    // left its index by now, should another have taken its identity since.
    if (notes == -2) open_notes();
    if (read_first) read_notes();
    if (notes < 0) return nullptr;
    auto known = marks.find({st.dev, st.ino});
    if (known != marks.end() && indexes.find(known->second) == indexes.end()) {
        marks.erase(known);  // its index has gone with another identity's
        known = marks.end();
    }
    if (known != marks.end()) {
        Index& ix = indexes.find(known->second)->second;
        // Changed with no note: a change the system cannot note, such as one
        // made on another machine to a folder shared over the network.
        if (!ix.noted && !same_time(ix.changed, st.changed)) ix.stale = true;
        if (ix.stale) {
            forget_chains(known->second, nullptr);
            if (!read_all(dirfd, known->second)) return nullptr;
        }
        ix.changed = st.changed;
        ix.noted = false;
        *mark = known->second;
        return &ix;
    }
    // Until a folder is watched, a lookup reads its folder for itself, as long
    // as the run's reads without an index have cost less than a millisecond or
    // so: watching costs the run's end a wait of up to some 20 ms, one run in
    // three, while the system lets go of the watches, which a run of a few
    // lookups (most runs of a, r and d, x of a score of members) need not pay.
    // That wait is one for all the watches: once one is paid for, a folder is
    // indexed at its first lookup.
    if (!watched && unindexed_read < seam::unindexed_reading) {
        *mark = NOT_INDEXED;
        return nullptr;
    }
    const std::string path = dirfd == AT_FDCWD ? std::string(".") : "/proc/self/fd/" + std::to_string(dirfd);
    const int m = inotify_add_watch(notes, path.c_str(), NOTED);
    if (m < 0) return nullptr;
    watched = true;
    // A folder already marked under another identity (as a file system may
    // show one folder by two) is read again under this one.
    const auto same = indexes.find(m);
    if (same != indexes.end()) forget(same);
    Index& ix = indexes[m];
    ix.dev = st.dev;
    ix.ino = st.ino;
    ix.changed = st.changed;
    ix.local = noted_in_full(dirfd);
    marks[{st.dev, st.ino}] = m;
    if (!read_all(dirfd, m)) {
        inotify_rm_watch(notes, m);
        return nullptr;
    }
    *mark = m;
    return &ix;
}

// Reads the folder dirfd into its index (by mark) whole; an index that cannot
// be read whole (the folder unreadable, memory short on the way) goes.
bool FolderIndex::read_all(int dirfd, int mark) {
    bool read = false;
    try {
        read = read_entries(dirfd, indexes.find(mark)->second);
    } catch (...) {
        forget(indexes.find(mark));
        throw;
    }
    if (!read) forget(indexes.find(mark));
    return read;
}

// name in the folder dirfd, found in its index ix (nullptr: none, the folder
// read afresh); see find_entry.
bool FolderIndex::lookup(int dirfd, Index* ix, const std::string& name, bool sole_only, std::string* found,
                         struct stat* st) {
    *found = name;
    if (ix == nullptr) {
        if (entry_stat(dirfd, name.c_str(), st)) return true;
        std::string first;
        const int n = read_matches(dirfd, name.c_str(), &first, &unindexed_read);
        if (n == 0 || (sole_only && n > 1) || !entry_stat(dirfd, first.c_str(), st)) return false;
        *found = first;
        return true;
    }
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

bool FolderIndex::find_entry(int dirfd, const std::string& name, bool sole_only, std::string* found, struct stat* st,
                             bool read_first) {
    int m = -1;
    return lookup(dirfd, index_of(dirfd, &m, read_first), name, sole_only, found, st);
}

// Opens the folders on the way (the notes just read) into c; false when one
// cannot be found or opened. c->mark is -1 when the last folder has no index.
bool FolderIndex::chain_to(const std::vector<std::string>& folders, Chain* c) {
    c->folder = std::make_shared<const OpenFolder>(AT_FDCWD);
    for (const std::string& component : folders) {
        const int dirfd = c->folder->fd();
        int m = -1;
        Index* ix = index_of(dirfd, &m, false);
        // A name looked for only to be opened is most often there as spelled.
        std::string found = component;
        struct stat st;
        if (!entry_stat(dirfd, component.c_str(), &st)) lookup(dirfd, ix, component, false, &found, &st);
        // Each folder is opened by itself, relative to the one before, so a
        // link or anything but a folder on the way ends the walk.
        const int next = openat(dirfd, found.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return false;
        c->folder = std::make_shared<const OpenFolder>(next);
        c->prefix += found + "/";
        c->steps.emplace_back(ix != nullptr ? m : -1, component);
    }
    return true;
}

bool FolderIndex::find_inside(const std::vector<std::string>& folders, const std::string& last, bool unique_last,
                              PathInFolder* out) {
    std::string key;
    for (const std::string& component : folders) key += component + "/";
    auto c = chains.find(key);
    // When the notes were last read just after a placement in the folder that
    // the chain reaches, a name to be placed there that matches nothing needs
    // no read of its own. What another process does meanwhile is met as it is
    // met between any read and the placement: linkat refuses a name that has
    // come, and the one entry that has come matching it ignoring case is found
    // in the notes read after the placement. A name that matches is looked up
    // after a read, as a second match that has come makes it new. So is a name
    // below the current folder: a folder on the way renamed or replaced since
    // is known only from the notes.
    const bool fresh = unique_last && c != chains.end() && c->second.steps.empty() && c->second.mark == just_placed &&
                       just_placed >= 0 && !any_match(indexes.find(just_placed)->second, last.c_str());
    if (!fresh) {
        if (notes == -2) open_notes();
        read_notes();
        c = chains.find(key);
    }
    Chain made;
    Index* ix = nullptr;
    int m = -1;
    if (c != chains.end()) {
        ix = &indexes.find(c->second.mark)->second;
    } else {
        if (!chain_to(folders, &made)) return false;
        ix = index_of(made.folder->fd(), &m, false);
        made.mark = ix != nullptr ? m : -1;
        // Kept when every folder on the way has an index that every change reaches.
        bool keep = ix != nullptr && ix->local;
        for (const auto& [step, component] : made.steps)
            keep = keep && step >= 0 && indexes.find(step) != indexes.end() && indexes.find(step)->second.local;
        if (keep) {
            if (chains.size() >= CHAINS_MAX) chains.clear();
            c = chains.emplace(key, made).first;
        }
    }
    // A chain kept is one every change reaches by the notes: its last folder's
    // index is current without a look at its change time.
    const Chain& chain = c != chains.end() ? c->second : made;
    out->exists = lookup(chain.folder->fd(), ix, last, unique_last, &out->last, &out->st);
    out->folder = chain.folder;
    out->prefix = chain.prefix;
    // Looked up without an index, a name that matched nothing has its twin
    // found by a read once placed; one that matched is its own entry's.
    out->mark = !unique_last ? -1 : ix != nullptr ? chain.mark : m == NOT_INDEXED && !out->exists ? NOT_INDEXED : -1;
    return true;
}

int FolderIndex::placement_begins(int mark, int dirfd, const std::string& name) {
    if (mark != NOT_INDEXED && (mark < 0 || indexes.find(mark) == indexes.end())) return -1;
    const int watch = next_watch++;
    placements.emplace(watch, Placement{mark, name, false, std::string(), dirfd});
    return watch;
}

std::string FolderIndex::placement_ends(int watch, bool placed) {
    auto it = placements.find(watch);
    if (it == placements.end()) return std::string();
    if (it->second.mark == NOT_INDEXED) {
        // The lookup found no other match: one there now came meanwhile, as
        // far as this placement can tell, before it.
        const Placement p = it->second;
        placements.erase(it);
        std::string other;
        return placed && read_matches(p.dirfd, p.name.c_str(), &other, &unindexed_read, true) == 1 ? other : std::string();
    }
    // A note another reading has met already needs no read of its own: what
    // matched the name as it came is known.
    if (placed && !it->second.seen) {
        read_notes();
        if (it->second.seen && indexes.find(it->second.mark) != indexes.end()) just_placed = it->second.mark;
    }
    const std::string twin = placed && it->second.seen ? it->second.twin : std::string();
    placements.erase(it);
    return twin;
}

}  // namespace

OpenFolder::~OpenFolder() {
    if (fd_ >= 0) close(fd_);
}

bool find_entry(int dirfd, const std::string& name, bool sole_only, std::string* found, struct stat* st) {
    // A name looked for only to be read is most often there as spelled.
    *found = name;
    if (entry_stat(dirfd, name.c_str(), st)) return true;
    return folder_index.with([&](FolderIndex& f) { return f.find_entry(dirfd, name, sole_only, found, st, true); });
}

bool find_inside(const std::vector<std::string>& folders, const std::string& last, bool unique_last,
                 PathInFolder* out) {
    return folder_index.with([&](FolderIndex& f) { return f.find_inside(folders, last, unique_last, out); });
}

int placement_begins(int mark, int dirfd, const std::string& name) {
    return folder_index.with([&](FolderIndex& f) { return f.placement_begins(mark, dirfd, name); });
}

std::string placement_ends(int watch, bool placed) {
    if (watch < 0) return std::string();
    return folder_index.with([&](FolderIndex& f) { return f.placement_ends(watch, placed); });
}

void placements_begin(const int* marks, const int* folders, const std::string* const* names, int* watches,
                      size_t n) {
    for (size_t i = 0; i < n; i++) watches[i] = -1;
    folder_index.with([&](FolderIndex& f) {
        size_t i = 0;
        try {
            for (; i < n; i++) watches[i] = f.placement_begins(marks[i], folders[i], *names[i]);
        } catch (...) {
            for (size_t k = 0; k < i; k++) f.placement_ends(watches[k], false);
            for (size_t k = 0; k < n; k++) watches[k] = -1;
            throw;
        }
    });
}

void placements_end(const int* watches, const bool* placed, std::string* twins, size_t n) {
    folder_index.with([&](FolderIndex& f) {
        size_t i = 0;
        try {
            for (; i < n; i++)
                if (watches[i] >= 0) twins[i] = f.placement_ends(watches[i], placed[i]);
        } catch (...) {
            for (size_t k = i; k < n; k++)
                if (watches[k] >= 0) f.placement_ends(watches[k], false);
            throw;
        }
    });
}

bool seam::folder_watched() {
    return folder_index.with([](FolderIndex& f) { return f.watching(); });
}

void folders_forget() {
    folder_index.with([](FolderIndex& f) { f.forget_all(); });
}

}  // namespace ku
