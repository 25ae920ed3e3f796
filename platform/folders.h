// folders.h: the entries of the folders ku looks into ignoring case, each folder
// read once per run and kept current by the system's notes of its changes.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace ku {

// An open folder that several may hold at once (the files extracted into it,
// the lookups that reach it); closed once the last lets it go. AT_FDCWD, the
// current folder, is never closed.
class OpenFolder {
public:
    explicit OpenFolder(int fd) : fd_(fd) {}
    ~OpenFolder();
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};
using FolderRef = std::shared_ptr<const OpenFolder>;

// A path as its last folder, open, and the last component in it.
struct PathInFolder {
    FolderRef folder;     // the last folder, open (AT_FDCWD for the current folder)
    std::string prefix;   // its path as resolved: "" or ending in '/'
    std::string last;     // the last component as found, or as spelled
    bool exists = false;  // whether last names an entry; its status then in st
    struct stat st;
    int mark = -1;  // the folder's mark in the folder index, for a unique last component
                    // (see placement_begins); -1: none; NOT_INDEXED: none yet, as its
                    // folder was read for this lookup alone, which found no entry for it
    int fd() const { return folder ? folder->fd() : -1; }
};

// The entry of the folder open as dirfd (AT_FDCWD: the current folder) that
// name stands for: name itself when it exists, else the entry that matches it
// ignoring ASCII case (the one that sorts first by byte value; with sole_only,
// only a sole match). Its spelling in *found and its status, not following a
// link, in *st; false, with *found as spelled, when there is none.
// Until some folder has an index, a lookup reads its folder for that lookup
// alone, while the run's reads without an index stay cheap (a millisecond or
// so); after that (at once, once some folder has one) a folder is read once
// into an index that the system's notes of every change made to it (by any
// process) keep current. Where no notes can be had, the folder is read at each
// lookup.
bool find_entry(int dirfd, const std::string& name, bool sole_only, std::string* found, struct stat* st);

// The path made of the folders (plain components, as spelled) and last, inside
// the current folder: each folder on the way found as find_entry finds it and
// opened from the one before without following a link; last looked up in the
// last folder as find_entry looks it up (sole_only as unique_last). False
// (nothing kept) when a folder on the way cannot be found or opened, or is a
// link or no folder. The folders on the way to members are kept open for the
// run, and a change that the notes show on their way (in any process) is met
// at the next lookup.
bool find_inside(const std::vector<std::string>& folders, const std::string& last, bool unique_last, PathInFolder* out);

constexpr int NOT_INDEXED = -2;

// Around ku putting an entry named name into the folder dirfd that find_inside
// gave mark for (on any thread): placement_begins before (the watch, -1: none),
// and placement_ends after, with placed false when no entry was put there. When
// the name was new there as it came and exactly one other entry matched it
// ignoring case (another process made it after the lookup), placement_ends
// gives that entry's name; empty otherwise, also when it cannot be known. For
// a folder looked up without an index (NOT_INDEXED) that is the one other
// entry matching the name once it is placed, read from the folder then.
int placement_begins(int mark, int dirfd, const std::string& name);
std::string placement_ends(int watch, bool placed);
// The same for n entries at once, the index held once for all: watches[i]
// for marks[i], folders[i] and *names[i]; twins[i] for watches[i] and
// placed[i]. An entry left without its watch (-1) or twin when memory runs
// short is ended as not placed before the shortage goes on.
void placements_begin(const int* marks, const int* folders, const std::string* const* names, int* watches,
                      size_t n);
void placements_end(const int* watches, const bool* placed, std::string* twins, size_t n);

// Forgets every index: a new run trusts nothing an earlier one read.
void folders_forget();

}  // namespace ku
