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
// typed may be nullptr (only name is known).
FILE* open_to_add(const char* typed, const char* name);

// Opens the file of a member that command r replaces, as open_to_add does with
// name alone, but only where extraction would create that member: a safe name,
// resolved inside the current folder without following any link, not the
// archive being read. nullptr otherwise.
FILE* open_member_file(const char* name);

enum class ArchiveOpen { opened, missing, failed };

// Opens the archive for binary reading with an 8192-byte buffer. A missing
// archive (no entry of that name, exact or ignoring case) gives missing; an
// entry that exists but cannot be read as an ordinary file gives failed.
FILE* open_archive(const char* name, ArchiveOpen* result);

// Begins an extracted file: a new temporary file beside its target, for binary
// writing with an 8192-byte buffer; nullptr when the target may not or cannot
// be created. A name from the archive (from_archive) must be safe and is
// resolved inside the current folder without following any link; an existing
// entry that matches it ignoring case, when exactly one does, is the target. A
// typed name is used as spelled, through links. Never the archive being read,
// an existing entry that is not an ordinary file ku may write, or (for a name
// from the archive) a link. Until it is completed, a fatal end or a signal
// removes the temporary file and leaves the target as it was.
FILE* create_extracted(const char* name, bool from_archive);

// Completes the extracted file begun by create_extracted: its data written,
// the temporary file takes the target's place (with the permission bits of the
// file it replaces, or 0666 less the umask) and the stream is closed. False
// when it cannot be put there: the target stays as it was.
bool commit_extracted(FILE* f);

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
