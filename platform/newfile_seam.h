// newfile_seam.h: what tests reach of the new files put in a file's place: the
// rename used, a look at each name just before its rename, unnamed files.
#pragma once

namespace seam {

// The rename that puts a new file in place (replaceable, to make it fail).
extern int (*replace_rename)(const char* from, const char* to);

// When set, called with the name a new file bears just before it is checked
// and renamed into place (a test swaps another file in under that name).
extern void (*replace_named)(const char* path);

// Whether new files may be made unnamed where the file system allows it
// (cleared, the named way that other file systems take is used).
extern bool unnamed_files;

}  // namespace seam
