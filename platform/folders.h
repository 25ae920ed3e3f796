// folders.h: the entries of the folders ku looks into ignoring case, each folder
// read once per run and kept current by the system's notes of its changes.
#pragma once

#include <sys/stat.h>

#include <string>

namespace ku {

// The entry of the folder open as dirfd (AT_FDCWD: the current folder) that
// name stands for: name itself when it exists, else the entry that matches it
// ignoring ASCII case (the one that sorts first by byte value; with sole_only,
// only a sole match). Its spelling in *found and its status, not following a
// link, in *st; false, with *found as spelled, when there is none. *mark, when
// given, names the folder for twin_when_placed (-1: none).
// A folder is read once; the system's notes of every change made to it (by
// any process) keep its index current. Where no notes can be had, the folder
// is read at each lookup.
bool find_entry(int dirfd, const std::string& name, bool sole_only, std::string* found, struct stat* st,
                int* mark = nullptr);

// Just after ku has put an entry named name into the folder that find_entry
// gave mark for: when the name was new there at that moment and exactly one
// other entry matched it ignoring case, that entry's name (another process
// made it after the lookup); empty otherwise, also when it cannot be known.
std::string twin_when_placed(int mark, const std::string& name);

// Forgets every index: a new run trusts nothing an earlier one read.
void folders_forget();

}  // namespace ku
