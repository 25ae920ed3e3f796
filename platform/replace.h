// replace.h: the update lock of the archive, the temporary archive, and putting
// it in the archive's place.
#pragma once

#include <cstdio>

// Takes the exclusive update lock of the archive, waiting for another run that
// holds it; held until the program ends. The lock is on the archive file when
// it exists (taken again when the run before has put a new file in its place),
// else on the folder it is to be made in. False when no lock can be had: an
// archive that is not an ordinary file or cannot be opened for reading, or no
// archive yet in a folder this run may not read.
bool lock_archive(const char* arcname);

// Creates the temporary archive in the current directory, which nobody else
// can open by name while it is written: an unnamed file where the file system
// has them, else a new file (O_CREAT | O_EXCL) with a random name. It gets the
// permission bits of the archive when that exists, else 0666 less the umask;
// 8192-byte buffer. nullptr on failure. A name it bears is registered, so that
// a signal removes it.
FILE* create_temp_archive(const char* arcname);

// Puts the complete temporary archive (its stream flushed, synced and closed)
// in the archive's place: a rename, and when the rename cannot be made, a copy
// beside the archive that is renamed over it. Each rename is made only while
// the name renamed still refers to the file written. False when the archive
// could not be replaced (old archive unchanged). A symbolic link as archive
// name is followed; the link stays.
bool replace_archive(const char* arcname);

// Removes an unfinished temporary archive (nothing once it is in place).
void discard_temp_archive();
