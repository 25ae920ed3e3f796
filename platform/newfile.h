// newfile.h: new files that no other process can reach by name while they are
// written (unnamed where the file system allows it), then put in a file's place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct NewFile {
    int fd = -1;          // open for reading and writing until discarded
    std::string folder;   // where it lives ("" for the current folder)
    std::string name;     // its path while it bears one, else empty
    bool unnamed = false; // made without a name; named only for the final rename
    dev_t dev = 0;        // which file it is, to tell it from one put in its place
    ino_t ino = 0;
};

// Creates a new file in folder. bits < 0: 0666 less the umask, as any new
// file; otherwise exactly those permission bits. Where the file system has
// unnamed files it has no name at all; elsewhere its name has a random part
// nobody can predict and it is created atomically (O_CREAT | O_EXCL), never
// over an existing file. A name it bears is registered, so that a signal
// removes it. False when no file could be made.
bool new_file_create(NewFile* f, const std::string& folder, int bits);

enum class Placed { done, rename_failed, refused };

// Renames the written, synced file over target in one step and syncs target's
// folder. An unnamed file first gets a name nobody can predict beside it. Just
// before the rename the name must still refer to this very file (device and
// inode); otherwise nothing is renamed and the result is refused. rename_failed
// when it could not be named or renamed (target unchanged, nothing left named).
Placed new_file_place(NewFile* f, const std::string& target);

// Closes the file and removes the name it still bears (when the name still
// refers to it).
void new_file_discard(NewFile* f);

// Fills out with bits from the system's random source, for names no other
// process can predict. Should that source fail, the clock, the process and a
// counter stand in: the exclusive create of such a name still keeps every
// other file safe.
void unguessable_bits(uint8_t* out, size_t n);
