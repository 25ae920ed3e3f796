// files.h: DOS file names on a POSIX file system, and the careful handling of the
// archive, its temporary copy, files to add and extracted files.
#pragma once

#include <cstdio>
#include <string>

// '\' becomes '/'.
std::string map_name(const char* name);

// A member name that may be created as given: not absolute, no drive part
// (a letter and ':'), no ".." component (after mapping).
bool member_name_safe(const char* name);

// Opens a file to add for binary reading with an 8192-byte buffer. The typed
// spelling is tried first, then name (upper-cased) is resolved component by
// component ignoring ASCII case. Ordinary files below 4 GiB only; nullptr otherwise.
// typed may be nullptr (command r: only name is known).
FILE* open_to_add(const char* typed, const char* name);

enum class ArchiveOpen { opened, missing, failed };

// Opens the archive for binary reading with an 8192-byte buffer. A missing
// archive (no entry of that name, exact or ignoring case) gives missing; an
// entry that exists but cannot be read as an ordinary file gives failed.
FILE* open_archive(const char* name, ArchiveOpen* result);

// Creates an extracted file for binary writing with an 8192-byte buffer, or
// nullptr when it may not or cannot be created: an unsafe member name (when
// from_archive), the archive being read, an existing entry that is not an
// ordinary file, a symbolic link. An existing entry that matches ignoring case,
// when exactly one does, is replaced.
FILE* create_extracted(const char* name, bool from_archive);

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

// Flushes and fsyncs a stream; false on failure.
bool flush_and_sync(FILE* f);

// ---- Exit and signals --------------------------------------------------------------

// Files removed by a signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE) before
// the program ends with that signal's default action. At most a few at a time.
void exit_register_temp(const char* path);
void exit_forget_temp(const char* path);
void install_signal_handlers();
