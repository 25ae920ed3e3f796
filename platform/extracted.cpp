// extracted.cpp: extracted files, each written to a new temporary file beside
// its target that takes the target's place only once its data is complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "extracted.h"
#include "files.h"
#include "folders.h"
#include "names.h"
#include "newfile.h"

namespace {

// The extracted file being written.
struct Pending {
    bool active = false;
    FILE* stream = nullptr;
    int folder = -1;         // the target's folder (AT_FDCWD: the current one)
    std::string prefix;      // its path: "" or ending in '/'
    std::string target;      // the target's name in it
    bool target_existed = false;
    int mark = -1;           // the target's folder in the folder index (-1: none)
    NewFile temp;            // the temporary file beside the target; its descriptor is the stream's
};

Pending pending;
char stream_buffer[STREAM_BUFFER];
bool exit_hooked;

// Drops the extracted file being written: its temporary file goes, the target
// stays. The stream is left to its owner (the C library at exit, or a harness
// that caught a fatal error).
void abandon() {
    if (!pending.active) return;
    pending.temp.fd = -1;  // the stream's descriptor
    new_file_discard(&pending.temp);
    if (pending.folder >= 0) close(pending.folder);
    pending = Pending();
}

void abandon_at_exit() { abandon(); }

// Finds the target of an extracted file and opens its folder into pending.
// False when the target may not be written.
bool find_target(const char* name, bool from_archive, struct stat* st, bool* exists) {
    PathInFolder p;
    if (from_archive) {
        if (!member_name_safe(name) || !resolve_inside(map_name(name), true, &p)) return false;
    } else {
        // A typed name: the person's own, through links, to the file they end at.
        if (!open_folder_of(follow_links(map_name(name)), &p)) return false;
    }
    pending.folder = p.folder;
    p.folder = -1;
    pending.prefix = p.prefix;
    pending.target = p.last;
    pending.mark = p.mark;
    *exists = p.exists;
    *st = p.st;
    return true;
}

// The file ku writes takes the owner of the file it replaces, where ku may
// give it; otherwise it is ku's user's, as any new file would be.
void own_like(int fd, const struct stat& st) {
    if (st.st_uid == geteuid() && st.st_gid == getegid()) return;
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not permitted: ku's user's it stays.
    }
}

// Whether ku may put a file in the place of the entry st (named name in the
// folder): an ordinary file ku may write, not the archive being read.
bool may_replace(const char* name, const struct stat& st) {
    return S_ISREG(st.st_mode) && !is_archive_being_read(st) &&
           faccessat(pending.folder, name, W_OK, AT_EACCESS) == 0;
}

// Just placed under a new name: when another process made, after the lookup,
// the one entry that matches the name ignoring case, the file takes that
// entry's place, as it would have had the entry been there when looked for;
// a damaged one replaces nothing and goes. fd is the placed file's.
void take_twins_place(int fd, bool damaged) {
    const std::string twin = twin_when_placed(pending.mark, pending.target);
    if (twin.empty()) return;
    struct stat mine, placed, other;
    if (fstat(fd, &mine) != 0 || fstatat(pending.folder, pending.target.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0 ||
        placed.st_dev != mine.st_dev || placed.st_ino != mine.st_ino)
        return;  // no longer ours under that name: left alone
    if (fstatat(pending.folder, twin.c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0 || !may_replace(twin.c_str(), other))
        return;
    if (damaged) {
        unlinkat(pending.folder, pending.target.c_str(), 0);
        return;
    }
    fchmod(fd, other.st_mode & 0777);
    own_like(fd, other);
    renameat(pending.folder, pending.target.c_str(), pending.folder, twin.c_str());
}

}  // namespace

FILE* create_extracted(const char* name, bool from_archive) {
    abandon();  // one a fatal error left behind, when the run went on (a harness)
    if (!exit_hooked) {
        atexit(abandon_at_exit);
        exit_hooked = true;
    }
    pending.active = true;
    struct stat st;
    bool exists = false;
    if (!find_target(name, from_archive, &st, &exists) || (exists && !may_replace(pending.target.c_str(), st))) {
        abandon();
        return nullptr;
    }
    pending.target_existed = exists;

    // The file it replaces keeps its bits, and its owner where ku may give it.
    FILE* f = nullptr;
    if (new_file_create(&pending.temp, pending.folder, pending.prefix, TempName::extracted,
                        exists ? static_cast<int>(st.st_mode & 0777) : -1)) {
        f = fdopen(pending.temp.fd, "wb");
        if (f == nullptr) new_file_discard(&pending.temp);
    }
    if (f == nullptr) {
        abandon();
        return nullptr;
    }
    if (exists) own_like(pending.temp.fd, st);
    setvbuf(f, stream_buffer, _IOFBF, STREAM_BUFFER);
    pending.stream = f;
    return f;
}

bool commit_extracted(FILE* f, bool damaged) {
    if (!pending.active || f != pending.stream) {
        fclose(f);
        return false;
    }
    if (damaged && pending.target_existed) {
        discard_extracted(f);
        return true;
    }
    // Extracted files are not synced one by one: the old file stays until the
    // new one's data is complete, and the rename replaces it in one step.
    const Placing how{.target_new = !pending.target_existed, .synced = false, .only_new = damaged};
    bool placed = fflush(f) == 0 && !ferror(f);
    if (placed) {
        const Placed p = new_file_place(&pending.temp, pending.folder, pending.target, how);
        // A damaged file meets a name that has come meanwhile: that one stays.
        placed = p == Placed::done || (damaged && p == Placed::refused);
        if (p == Placed::done) take_twins_place(fileno(f), damaged);
    }
    if (fclose(f) != 0) placed = false;
    pending.stream = nullptr;
    abandon();
    return placed;
}

void discard_extracted(FILE* f) {
    fclose(f);
    pending.stream = nullptr;
    abandon();
}
