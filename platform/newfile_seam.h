// newfile_seam.h: what tests reach of the new files put in a file's place (the
// temporary archive, the extracted files): the rename used, a look at each
// name just before its rename, unnamed files.
#pragma once

namespace ku {

namespace seam {

// The rename that puts a new file in place, as renameat takes it (replaceable,
// to make it fail).
extern int (*replace_rename)(int from_folder, const char* from, int to_folder, const char* to);

// When set, called with the path of the name a new file bears just before it
// is checked and renamed into place (a test swaps another file in under that name).
extern void (*replace_named)(const char* path);

// Whether new files may be made unnamed where the file system allows it
// (cleared, the named way that other file systems take is used).
extern bool unnamed_files;

}  // namespace seam

}  // namespace ku
