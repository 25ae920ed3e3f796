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

// Takes the exclusive update lock of the archive (waits for another run that
// holds it). Held until the program ends.
void lock_archive(const char* arcname);

// Creates the temporary archive in the current directory (O_CREAT | O_EXCL),
// with the permission bits of the archive when it exists, else 0666 less the
// umask; 8192-byte buffer. nullptr on failure. The name is registered so that a
// signal removes the file.
FILE* create_temp_archive(const char* arcname, std::string* temp_name);

// Puts the closed, complete temporary archive in the archive's place: fsync,
// rename, and when the rename cannot be made, a copy beside the archive that is
// renamed over it. False when the archive could not be replaced (old archive
// unchanged). A symbolic link as archive name is followed; the link stays.
bool replace_archive(const char* temp_name, const char* arcname);

// Flushes and fsyncs a stream; false on failure.
bool flush_and_sync(FILE* f);

// ---- Exit and signals --------------------------------------------------------------

// Files removed by a signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE) before
// the program ends with that signal's default action. At most a few at a time.
void exit_register_temp(const char* path);
void exit_forget_temp(const char* path);
void install_signal_handlers();
