// newfile.h: new files that no other process can reach by name while they are
// written (unnamed where the file system allows it), then put in a file's place.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ku {

// The form of the name a new file bears until it is in place: the temporary
// archive's ("ku", 16 hexadecimal digits, ".TMP") or an extracted file's,
// hidden beside its target (".ku", 16 digits of base 32, ".tmp").
enum class TempName { archive, extracted };

struct NewFile {
    int fd = -1;            // open for reading and writing until discarded (-1: closed elsewhere)
    int folder = AT_FDCWD;  // the folder it lives in (the descriptor stays the caller's)
    std::string prefix;     // that folder's path: "" or ending in '/'
    TempName form = TempName::archive;
    std::string name;      // its name in the folder while it bears one, else empty
    bool unnamed = false;  // made without a name; named only to be put in place
    dev_t dev = 0;         // which file it is once it bears a name, to tell it
    ino_t ino = 0;         // from one put in its place
};

// Creates a new file in the folder open as folder (AT_FDCWD: the current one),
// whose path is prefix. bits < 0: 0666 less the umask, as any new file;
// otherwise exactly those permission bits. Where the file system has unnamed
// files it has no name at all; elsewhere its name (of the given form) has a
// random part nobody can predict and it is created atomically (O_CREAT |
// O_EXCL), never over an existing file. A name it bears is registered, so that
// a signal removes it. False when no file could be made.
bool new_file_create(NewFile* f, int folder, const std::string& prefix, TempName form, int bits);

// As new_file_create, but only a file without a name: false where none can be
// made. It touches no state the process shares, so threads may call it at once.
bool new_file_create_unnamed(NewFile* f, int folder, const std::string& prefix, TempName form, int bits);

enum class Placed { done, rename_failed, refused };

// How a file is put in place: target_new when no target stood there when it
// was looked for, so that an unnamed file takes the target's name in one step;
// synced when the target's folder is synced after the rename (the file itself
// is the caller's to sync first); only_new when an entry that stands under the
// target's name is never replaced: the file then takes the name only by a link
// that fails, with the result refused, where a name stands.
struct Placing {
    bool target_new = false;
    bool synced = false;
    bool only_new = false;
};

// Renames the written file over target, a name in the folder target_folder, in
// one step. An unnamed file first gets a name nobody can predict beside it.
// Just before the rename that name must still refer to this very file (device
// and inode); otherwise nothing is renamed and the result is refused.
// rename_failed when it could not be named or renamed (target unchanged,
// nothing left named).
Placed new_file_place(NewFile* f, int target_folder, const std::string& target, Placing how);

// Links an unnamed file under target in the folder target_folder, never over
// an entry that stands there (refused then); rename_failed when it cannot be
// linked. Touches no state the process shares, so threads may call it at once.
Placed new_file_link_unnamed(const NewFile& f, int target_folder, const std::string& target);

// Closes the file (unless fd is -1) and removes the name it still bears (when
// the name still refers to it).
void new_file_discard(NewFile* f);

// Fills out with bits from the system's random source, for names no other
// process can predict. Should that source fail, the clock, the process and a
// counter stand in: the exclusive create of such a name still keeps every
// other file safe.
void unguessable_bits(uint8_t* out, size_t n);

}  // namespace ku
