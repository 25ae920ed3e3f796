// folders.h: the entries of the folders ku looks into, read once per run and
// indexed by their case-folded names, for lookups that ignore ASCII case.
#pragma once

#include <sys/stat.h>

#include <string>

// The entries of the folder open as dirfd (AT_FDCWD: the current folder) whose
// names match name ignoring ASCII case, each checked to exist still. Returns
// how many there are, and in *first the one that sorts first by byte value
// (its status, not following a link, in *first_st).
// A folder that cannot be read has none. The folder is read once and then
// answered from its index; it is read again when it changed other than by ku
// itself, or when an entry the index holds has gone.
int matches_ignoring_case(int dirfd, const char* name, std::string* first, struct stat* first_st);

// Around an entry that ku itself makes in a folder (a file created or renamed
// there): the folder's state before (folder_state of its descriptor), then the
// new name, so that the index
// learns ku's own change without reading the folder again (name nullptr: an
// entry made and gone again, such as a temporary file). A change made by
// another process in the meantime makes the next lookup read it again.
struct FolderState {
    bool known = false;
    struct stat st;
};
FolderState folder_state(int dirfd);
void folder_entry_made(const FolderState& before, const char* name);

// Forgets every index: a new run trusts nothing an earlier one read.
void folders_forget();
