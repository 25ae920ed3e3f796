// replace.h: the update lock of the archive, the temporary archive in the
// archive's folder, and putting it in the archive's place, all at the place
// settled for the run (settle_archive).
#pragma once

#include <cstdio>

#include "files.h"

namespace ku {

// Opens the archive at its settled place as open_archive does, under the
// exclusive update lock, waiting for another run that holds it (after a second
// of waiting the console says so, once); the lock is held until the program
// ends or the next run opens an archive. The lock is on the archive file when
// it exists (taken again when the run before has put a new file in its place),
// else on its folder. unlocked when there is no archive and its folder cannot
// be locked (a folder this run may not read); a folder that cannot be reached
// gives missing with no lock, and no temporary archive can be made there.
FILE* open_archive_locked(ArchiveOpen* result);

// Creates the temporary archive in the archive's folder, which nobody else can
// open by name while it is written: an unnamed file where the file system has
// them, else a new file (O_CREAT | O_EXCL) with a random name. It gets the
// permission bits of the archive when that exists, else 0666 less the umask,
// and the archive's owner and group as far as this process may give them;
// 8192-byte buffer. nullptr on failure. A name it bears is registered, so that
// a signal removes it.
FILE* create_temp_archive();

// Puts the complete temporary archive (its stream flushed, synced and closed)
// in the archive's place under the lock: one rename in the archive's folder,
// made only while the archive's name still names the archive locked and read
// or, for a new archive, while nothing stands under it. False otherwise, and
// when the rename fails: the old archive and whatever stands under its name
// are left as they are.
bool replace_archive();

// Removes an unfinished temporary archive (nothing once it is in place).
void discard_temp_archive();

}  // namespace ku
