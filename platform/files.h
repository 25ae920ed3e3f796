// files.h: the files ku reads, each an ordinary file checked after opening:
// files to add, the files command r reads, the archive; and the streams' buffer.
#pragma once

#include <sys/stat.h>

#include <cstdio>

// The buffer size of every stream ku opens on a file.
constexpr int STREAM_BUFFER = 8192;

// Opens a file to add for binary reading, with no buffer yet: the reader gives
// it one (setvbuf) before its first read through the stream. The typed
// spelling is tried first, then that spelling upper-cased is resolved component
// by component ignoring ASCII case (it may hold more than the member name, such
// as a leading "/" or "./"). Ordinary files below 4 GiB only; nullptr otherwise.
// typed may be nullptr: then name (upper-cased) is resolved so. *size, when
// given, is set to the file's size when opened.
FILE* open_to_add(const char* typed, const char* name, off_t* size = nullptr);

// Opens the file of a member that command r replaces, as open_to_add does with
// name alone, but only where extraction would create that member: a safe name,
// resolved inside the current folder without following any link, not the
// archive being read. nullptr otherwise.
FILE* open_member_file(const char* name, off_t* size = nullptr);

enum class ArchiveOpen { opened, missing, failed };

// Opens the archive for binary reading with an 8192-byte buffer. A missing
// archive (no entry of that name, exact or ignoring case) gives missing; an
// entry that exists but cannot be read as an ordinary file gives failed.
FILE* open_archive(const char* name, ArchiveOpen* result);

// Whether the file of status st is the archive opened by open_archive.
bool is_archive_being_read(const struct stat& st);

// Flushes and fsyncs a stream; false on failure.
bool flush_and_sync(FILE* f);
