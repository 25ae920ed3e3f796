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

namespace ku {

namespace {

// The extracted file being written.
struct Pending {
    bool active = false;
    FILE* stream = nullptr;
    FolderRef folder;    // the target's folder (AT_FDCWD: the current one)
    std::string prefix;  // its path: "" or ending in '/'
    std::string target;  // the target's name in it
    bool target_existed = false;
    int mark = -1;   // the target's folder in the folder index (see PathInFolder)
    struct stat st;  // the target's status when it existed
    NewFile temp;    // the temporary file beside the target; its descriptor is the stream's
    // Once linked in place by extracted_link: which file the target became.
    bool linked = false;
    dev_t linked_dev = 0;
    ino_t linked_ino = 0;
    int fd() const { return folder->fd(); }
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
    pending.folder = std::move(p.folder);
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
bool may_replace(int folder, const char* name, const struct stat& st) {
    return S_ISREG(st.st_mode) && !is_archive_being_read(st) && faccessat(folder, name, W_OK, AT_EACCESS) == 0;
}

// Just placed under a new name in p's folder: when another process made,
// after the lookup, the one entry (twin) that matches the name ignoring case,
// the file takes that entry's place, as it would have had the entry been there
// when looked for; a damaged one replaces nothing and goes. mine: the placed
// file's status; fd: its descriptor.
void take_twins_place(const Pending& p, int fd, const struct stat& mine, const std::string& twin, bool damaged) {
    struct stat placed, other;
    if (fstatat(p.fd(), p.target.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0 || placed.st_dev != mine.st_dev ||
        placed.st_ino != mine.st_ino)
        return;  // no longer ours under that name: left alone
    if (fstatat(p.fd(), twin.c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0 || !may_replace(p.fd(), twin.c_str(), other))
        return;
    if (damaged) {
        unlinkat(p.fd(), p.target.c_str(), 0);
        return;
    }
    fchmod(fd, other.st_mode & 0777);
    own_like(fd, other);
    renameat(p.fd(), p.target.c_str(), p.fd(), twin.c_str());
}

// Finds the target of an extracted file into pending and checks that ku may
// write it there; false (nothing kept) when it may not.
bool find_writable(const char* name, bool from_archive) {
    abandon();  // one a fatal error left behind, when the run went on (a harness)
    if (!exit_hooked) {
        atexit(abandon_at_exit);
        exit_hooked = true;
    }
    pending.active = true;
    bool exists = false;
    if (!find_target(name, from_archive, &pending.st, &exists) ||
        (exists && !may_replace(pending.fd(), pending.target.c_str(), pending.st))) {
        abandon();
        return false;
    }
    pending.target_existed = exists;
    return true;
}

// Makes the temporary file of p beside its target; unnamed_only: only an
// unnamed one, which touches nothing the process shares. The file it replaces
// keeps its bits, and its owner where ku may give it.
bool make_temp(Pending& p, bool unnamed_only) {
    if (p.temp.fd >= 0) new_file_discard(&p.temp);  // one made before goes first
    const int bits = p.target_existed ? static_cast<int>(p.st.st_mode & 0777) : -1;
    const bool made = unnamed_only ? new_file_create_unnamed(&p.temp, p.fd(), p.prefix, TempName::extracted, bits)
                                   : new_file_create(&p.temp, p.fd(), p.prefix, TempName::extracted, bits);
    if (made && p.target_existed) own_like(p.temp.fd, p.st);
    return made;
}

// Puts pending's file (its descriptor fd), its data written (written false:
// it could not all be), in its target's place; see commit_extracted.
bool place_pending(int fd, bool written, bool damaged) {
    if (damaged && pending.target_existed) return true;
    if (!written) return false;
    // Extracted files are not synced one by one: the old file stays until the
    // new one's data is complete, and the rename replaces it in one step.
    const Placing how{.target_new = !pending.target_existed, .synced = false, .only_new = damaged};
    const int watch = placement_begins(pending.mark, pending.fd(), pending.target);
    const Placed p = new_file_place(&pending.temp, pending.fd(), pending.target, how);
    const std::string twin = placement_ends(watch, p == Placed::done);
    struct stat mine;
    if (!twin.empty() && fstat(fd, &mine) == 0) take_twins_place(pending, fd, mine, twin, damaged);
    // A damaged file meets a name that has come meanwhile: that one stays.
    return p == Placed::done || (damaged && p == Placed::refused);
}

}  // namespace

FILE* create_extracted(const char* name, bool from_archive) {
    if (!find_writable(name, from_archive)) return nullptr;
    FILE* f = nullptr;
    if (make_temp(pending, false)) {
        f = fdopen(pending.temp.fd, "wb");
        if (f == nullptr) new_file_discard(&pending.temp);
    }
    if (f == nullptr) {
        abandon();
        return nullptr;
    }
    setvbuf(f, stream_buffer, _IOFBF, STREAM_BUFFER);
    pending.stream = f;
    return f;
}

bool commit_extracted(FILE* f, bool damaged) {
    if (!pending.active || f != pending.stream) {
        fclose(f);
        return false;
    }
    const bool written = fflush(f) == 0 && !ferror(f);
    bool placed = place_pending(fileno(f), written, damaged);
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

struct ExtractedFile {
    Pending p;
};

ExtractedFile* extracted_find(const char* name) {
    if (!find_writable(name, true)) return nullptr;
    ExtractedFile* e = new ExtractedFile{std::move(pending)};
    pending = Pending();
    return e;
}

bool extracted_make(ExtractedFile* e, bool unnamed_only) { return make_temp(e->p, unnamed_only); }

int extracted_fd(const ExtractedFile* e) { return e->p.temp.fd; }

bool extracted_place(ExtractedFile* e, bool written, bool damaged) {
    abandon();
    pending = std::move(e->p);
    delete e;
    bool placed = place_pending(pending.temp.fd, written, damaged);
    if (pending.temp.fd >= 0 && close(pending.temp.fd) != 0) placed = false;
    pending.temp.fd = -1;
    abandon();
    return placed;
}

void extracted_drop(ExtractedFile* e) {
    abandon();
    pending = std::move(e->p);
    delete e;
    if (pending.temp.fd >= 0) close(pending.temp.fd);
    abandon();
}

}  // namespace ku

namespace ku {

bool extracted_target_new(const ExtractedFile* e) { return !e->p.target_existed; }

namespace {

// The rest of a placement by link once its notes are read: the file's
// identity kept for extracted_unlink, the twin's place taken, the descriptor
// closed.
Linked link_ends(Pending& p, Placed how, const std::string& twin, bool damaged) {
    if (how != Placed::done) {
        // A damaged file meets a name that has come meanwhile: that one stays.
        if (!(damaged && how == Placed::refused)) return Linked::left;
        close(p.temp.fd);
        p.temp.fd = -1;
        return Linked::placed;
    }
    struct stat mine;
    if (fstat(p.temp.fd, &mine) == 0) {
        p.linked = true;
        p.linked_dev = mine.st_dev;
        p.linked_ino = mine.st_ino;
        if (!twin.empty()) take_twins_place(p, p.temp.fd, mine, twin, damaged);
    }
    close(p.temp.fd);
    p.temp.fd = -1;
    return Linked::placed;
}

}  // namespace

void extracted_link(ExtractedFile* const* es, const bool* damaged, Linked* how, size_t n) {
    constexpr size_t MOST = 64;
    int marks[MOST] = {};
    int folders[MOST] = {};
    const std::string* names[MOST] = {};
    int watches[MOST];
    Placed placed[MOST];
    bool done[MOST];
    std::string twins[MOST];
    size_t ready[MOST];  // the files to link, by their place in es
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        how[i] = Linked::left;
        const Pending& p = es[i]->p;
        if (i >= MOST || p.target_existed || p.temp.fd < 0 || !p.temp.unnamed) continue;
        marks[k] = p.mark;
        folders[k] = p.fd();
        names[k] = &p.target;
        ready[k++] = i;
    }
    // Every link first, then the notes of all of them: the first reading of
    // the notes takes the notes of the others with its own. A file whose link
    // cannot be watched, or whose notes cannot be read, is left to its turn.
    try {
        placements_begin(marks, folders, names, watches, k);
    } catch (...) {
        return;
    }
    for (size_t j = 0; j < k; j++) {
        Pending& p = es[ready[j]]->p;
        try {
            placed[j] = new_file_link_unnamed(p.temp, p.fd(), p.target);
        } catch (...) {
            placed[j] = Placed::rename_failed;
        }
        done[j] = placed[j] == Placed::done;
    }
    try {
        placements_end(watches, done, twins, k);
    } catch (...) {
        return;
    }
    for (size_t j = 0; j < k; j++) how[ready[j]] = link_ends(es[ready[j]]->p, placed[j], twins[j], damaged[ready[j]]);
}

void extracted_unlink(ExtractedFile* e) {
    Pending& p = e->p;
    struct stat st;
    if (p.linked && fstatat(p.fd(), p.target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == p.linked_dev &&
        st.st_ino == p.linked_ino)
        unlinkat(p.fd(), p.target.c_str(), 0);
    p.linked = false;
}

}  // namespace ku
