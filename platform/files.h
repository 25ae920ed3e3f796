// files.h: the files ku reads, each an ordinary file checked after opening:
// files to add, the files command r reads, the archive; and the streams' buffer.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace ku {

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

// The same files as their descriptors alone (-1 when they cannot be opened so),
// which hold no stream in the C library's list of streams until they are read:
// open_to_add_fd and open_member_fd as open_to_add and open_member_file, and
// open_typed_fd the typed spelling alone, as open_to_add tries it first, with
// no lookup in the folders (so no lock is needed around it); *exists then
// tells whether an entry of that spelling is there (open_to_add gives nullptr
// for it too); open_looked_up_fd the rest of open_to_add_fd, once the typed
// spelling names no entry. stream_to_add makes the stream open_to_add gives of one; a
// shortage of memory for it is thrown as std::bad_alloc; when it gives none,
// the descriptor stays the caller's.
int open_to_add_fd(const char* typed, const char* name, off_t* size);
int open_member_fd(const char* name, off_t* size);
int open_typed_fd(const char* typed, off_t* size, bool* exists);
int open_looked_up_fd(const char* typed, const char* name, off_t* size);
FILE* stream_to_add(int fd);

// Where the archive is, settled once per run: its folder, held open, and its
// name in that folder. Every later step (opening, locking, the temporary
// archive, the replace) goes through this place; nothing is looked up by path
// again, so a name or folder swapped for a link later in the run cannot send
// the new archive elsewhere.
struct ArchivePlace {
    std::string name;             // the archive's name as ku uses it (arcfilename)
    int folder = -1;              // its folder (O_PATH); -1 when that folder cannot be reached
    bool folder_missing = false;  // with folder -1: because there is no such folder
    std::string prefix;           // the folder's path as found: "" or ending in '/'
    std::string last;             // the archive's name in the folder
};

// Settles the archive's place for name, letting go of an earlier run's. The
// name is mapped and looked up ignoring case as any name; a symbolic link as
// its last component is followed now (to the file it names, which need not
// exist yet), and the link stays.
void settle_archive(const char* name);
const ArchivePlace& archive_place();

// unlocked: only from the update lock (no archive, and no lock to be had).
enum class ArchiveOpen { opened, missing, failed, unlocked };

// Opens the archive at its settled place for binary reading with an 8192-byte
// buffer. A missing archive (no entry of that name, exact or ignoring case)
// gives missing; an entry that exists but cannot be read as an ordinary file
// (a symbolic link put there since the place was settled too) gives failed.
FILE* open_archive(ArchiveOpen* result);
// Settles the place for name, then opens the archive there.
FILE* open_archive(const char* name, ArchiveOpen* result);

// Whether the file of status st is the archive opened by open_archive.
bool is_archive_being_read(const struct stat& st);
// The status of the archive opened in this run; false when none was opened.
bool archive_opened(struct stat* st);

// Flushes and fsyncs a stream; false on failure.
bool flush_and_sync(FILE* f);

}  // namespace ku
