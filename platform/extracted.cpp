// extracted.cpp: extracted files, each written to a new temporary file beside
// its target that takes the target's place only once its data is complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exits.h"
#include "extracted.h"
#include "extracted_seam.h"
#include "files.h"
#include "folders.h"
#include "names.h"
#include "newfile.h"

namespace seam {

bool extract_unnamed_files = true;

}  // namespace seam

namespace {


// The extracted file being written.
struct Pending {
    bool active = false;
    FILE* stream = nullptr;
    int folder = -1;         // the target's folder (AT_FDCWD: the current one)
    std::string prefix;      // its path: "" or ending in '/'
    std::string target;      // the target's name in it
    bool target_existed = false;
    std::string temp;        // the temporary file's name there; "" while it has none
};

Pending pending;
char stream_buffer[STREAM_BUFFER];
bool exit_hooked;
int proc_names = -1;  // whether /proc/self/fd can give an unnamed file a name: -1 not yet known

std::string temp_path() { return pending.prefix + pending.temp; }

// Drops the extracted file being written: its temporary file goes, the target
// stays. The stream is left to its owner (the C library at exit, or a harness
// that caught a fatal error).
void abandon() {
    if (!pending.active) return;
    if (!pending.temp.empty()) {
        unlinkat(pending.folder, pending.temp.c_str(), 0);
        exit_forget_temp(temp_path().c_str());
    }
    if (pending.folder >= 0) close(pending.folder);
    pending = Pending();
}

void abandon_at_exit() { abandon(); }

// A name for a temporary file that no one can guess: 80 random bits.
std::string random_name() {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuv";
    uint8_t bits[10];
    unguessable_bits(bits, sizeof bits);
    std::string s = ".ku";
    uint32_t acc = 0;
    int have = 0;
    for (uint8_t b : bits) {
        acc = (acc << 8) | b;
        have += 8;
        while (have >= 5) {
            have -= 5;
            s += digits[(acc >> have) & 31];
        }
    }
    return s + ".tmp";
}

// Gives the temporary file a random name in the folder, registered for the
// signal handlers: made by make_entry(name), which fails with EEXIST when the
// name is taken. False when no name can be made.
template <typename Make>
bool name_temp(Make make_entry) {
    for (int tries = 0; tries < 100; tries++) {
        pending.temp = random_name();
        exit_register_temp(temp_path().c_str());
        if (make_entry(pending.temp.c_str())) return true;
        const int e = errno;
        exit_forget_temp(temp_path().c_str());
        pending.temp.clear();
        if (e != EEXIST) return false;
    }
    return false;
}

// A descriptor of a new file in the folder that has no name yet, or -1 where
// the file system (or a missing /proc) does not allow one to be named later.
int unnamed_file() {
    if (!seam::extract_unnamed_files) return -1;
    const int fd = openat(pending.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0 || proc_names == 1) return fd;
    if (proc_names == -1) {
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        struct stat a, b;
        proc_names = stat(link.c_str(), &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        if (proc_names) return fd;
    }
    close(fd);
    return -1;
}

// Finds the target of an extracted file and opens its folder into pending.
// False when the target may not be written.
bool find_target(const char* name, bool from_archive, struct stat* st, bool* exists) {
    if (from_archive) {
        InsidePath p;
        if (!member_name_safe(name) || !resolve_inside(map_name(name), true, &p)) return false;
        pending.folder = p.folder;
        p.folder = -1;
        pending.prefix = p.prefix;
        pending.target = p.last;
        *exists = p.exists;
        *st = p.st;
        return true;
    }
    // A typed name: the person's own, through links, to the file they end at.
    const std::string path = follow_links(map_name(name));
    const size_t slash = path.rfind('/');
    pending.prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    pending.target = path.substr(pending.prefix.size());
    if (pending.target.empty() || pending.target == "." || pending.target == "..") return false;
    pending.folder = pending.prefix.empty() ? AT_FDCWD : open(pending.prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (pending.folder == -1) return false;
    *exists = fstatat(pending.folder, pending.target.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
    return *exists || errno == ENOENT;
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
    if (!find_target(name, from_archive, &st, &exists) ||
        (exists && (!S_ISREG(st.st_mode) || is_archive_being_read(st) ||
                    faccessat(pending.folder, pending.target.c_str(), W_OK, AT_EACCESS) != 0))) {
        abandon();
        return nullptr;
    }
    pending.target_existed = exists;

    int fd = unnamed_file();
    if (fd < 0) {
        const FolderState before = folder_state(pending.folder);
        name_temp([&](const char* temp) {
            fd = openat(pending.folder, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            return fd >= 0;
        });
        folder_entry_made(before, nullptr);
    }
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (f == nullptr) {
        if (fd >= 0) close(fd);
        abandon();
        return nullptr;
    }
    if (exists) {
        // The file it replaces keeps its owner where ku may give it, and its bits.
        if (st.st_uid != geteuid() || st.st_gid != getegid()) {
            if (fchown(fd, st.st_uid, st.st_gid) != 0) {
                // Not permitted: the file is ku's user's, as any new file would be.
            }
        }
        fchmod(fd, st.st_mode & 0777);
    }
    setvbuf(f, stream_buffer, _IOFBF, STREAM_BUFFER);
    pending.stream = f;
    return f;
}

bool commit_extracted(FILE* f) {
    if (!pending.active || f != pending.stream) {
        fclose(f);
        return false;
    }
    bool placed = false;
    if (fflush(f) == 0 && !ferror(f)) {
        const int fd = fileno(f);
        const FolderState before = folder_state(pending.folder);
        if (pending.temp.empty()) {
            // The unnamed file gets the target's name in one step when the
            // target is new, else a temporary name to be renamed over it.
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            auto link_as = [&](const char* as) {
                return linkat(AT_FDCWD, self.c_str(), pending.folder, as, AT_SYMLINK_FOLLOW) == 0;
            };
            if (!pending.target_existed && link_as(pending.target.c_str()))
                placed = true;
            else if (pending.target_existed || errno == EEXIST)
                name_temp(link_as);
        }
        if (!placed && !pending.temp.empty()) {
            // The temporary name must still be the file written.
            struct stat mine, named;
            if (fstat(fd, &mine) == 0 && fstatat(pending.folder, pending.temp.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                mine.st_dev == named.st_dev && mine.st_ino == named.st_ino &&
                renameat(pending.folder, pending.temp.c_str(), pending.folder, pending.target.c_str()) == 0) {
                exit_forget_temp(temp_path().c_str());
                pending.temp.clear();
                placed = true;
            }
        }
        if (placed) folder_entry_made(before, pending.target.c_str());
    }
    if (fclose(f) != 0) placed = false;
    pending.stream = nullptr;
    abandon();
    return placed;
}
