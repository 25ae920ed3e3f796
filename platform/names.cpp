// names.cpp: DOS names on a POSIX file system: '\' to '/', the safety test of
// member names, and the lookup of name components ignoring ASCII case.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "folders.h"
#include "names.h"

namespace ku {

namespace {

// Turns DOS-style names into POSIX paths and finds the entries they mean. The path functions split
// on '/' alone, so a name with backslashes has to go through map_name first. resolve_name returns
// a corrected string and keeps what it cannot match, while resolve_inside and open_folder_of
// report failure and hand back a folder with the last component apart. Empty, "." and ".."
// components name no entry of their own, so they are never looked up by spelling.
bool plain_component(const std::string& c) { return !c.empty() && c != "." && c != ".."; }

}  // namespace

std::string map_name(const char* name) {
    std::string s(name);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

std::string upper_name(const char* name) {
    std::string s(name);
    for (char& c : s) c = ascii_upper(c);
    return s;
}

size_t leading_part_length(const char* name) {
    // The terminator counts as an end, so a name that is just ".." is skipped whole.
    auto ends_part = [](char c) { return c == '/' || c == '\\' || c == 0; };
    size_t n = 0;
    for (;;) {
        if (name[n] == '/' || name[n] == '\\') {
            n++;
            continue;
        }
        // "." or "..", as a whole part
        const size_t dots = name[n] != '.' ? 0 : name[n + 1] == '.' ? 2 : 1;
        // Dots count only as a whole part: "../a" gives 3, while ".hid" and "..." give 0 because
        // another character follows the dots. At the terminator dots is 0, which ends the loop.
        if (dots == 0 || !ends_part(name[n + dots])) return n;
        n += dots;
    }
}

bool member_name_safe(const char* name) {
    const std::string s = map_name(name);
    if (s.empty() || s[0] == '/') return false;
    // Refuses "C:x" as well as "C:/x", since the letter and colon alone make a drive part.
    if (s.size() >= 2 && s[1] == ':' && ascii_upper(s[0]) >= 'A' && ascii_upper(s[0]) <= 'Z') return false;
    size_t start = 0;
    for (;;) {
        size_t end = s.find('/', start);
        // Compares the whole component, so "a/../b" is refused but "..a" passes. After a trailing
        // '/' the component is empty, which is allowed.
        if (s.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

std::string resolve_name(const std::string& path, bool unique_last) {
    std::string done;  // the resolved part, ending in '/' unless empty
    size_t start = 0;
    while (start < path.size() && path[start] == '/') start++;
    // Keeps the leading slashes, so an absolute path is looked up from the root and not from the
    // current folder.
    done = path.substr(0, start);
    bool resolving = true;
    // The <= lets a path ending in '/' take one last pass with an empty component, which keeps
    // that slash in the result.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(start, end - start);
        const bool last = end == path.size();
        if (resolving && plain_component(component)) {
            // Opens the path as resolved so far, so each lookup happens in the folder with its
            // real spelling. O_PATH suffices for a handle and does not need read permission on the
            // folder.
            const int dirfd = done.empty() ? AT_FDCWD : open(done.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            struct stat st;
            // Nothing below a folder that does not exist can exist.
            resolving = dirfd != -1 && find_entry(dirfd, component, last && unique_last, &component, &st);
            // AT_FDCWD is negative but not -1: it passes the check for a failed open above and is
            // not closed here.
            if (dirfd >= 0) close(dirfd);
        }
        done += component;
        if (last) break;
        done += '/';
        start = end + 1;
    }
    return done;
}

bool resolve_inside(const std::string& path, bool unique_last, PathInFolder* out) {
    if (path.empty() || path[0] == '/') return false;
    std::vector<std::string> folders;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        const bool last = end == std::string::npos;
        std::string component = path.substr(start, last ? std::string::npos : end - start);
        // The walk only collects names, so a ".." anywhere is refused before find_inside is
        // called.
        if (component == ".." || (last && !plain_component(component))) return false;
        if (last) return find_inside(folders, component, unique_last, out);
        // Empty and "." components are dropped: "a//./b" looks for b in the single folder a.
        if (plain_component(component)) folders.push_back(std::move(component));
        start = end + 1;
    }
}

bool open_folder_of(const std::string& path, PathInFolder* out) {
    const size_t slash = path.rfind('/');
    // The prefix keeps its slash, so prefix plus last is the path again: "a/b" splits into "a/"
    // and "b", "/b" into "/" and "b".
    std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string last = path.substr(prefix.size());
    if (!plain_component(last)) return false;
    auto folder = std::make_shared<const OpenFolder>(
        prefix.empty() ? AT_FDCWD : open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder->fd() == -1) return false;
    const bool exists = fstatat(folder->fd(), last.c_str(), &out->st, AT_SYMLINK_NOFOLLOW) == 0;
    // A missing entry is a valid result, reported through exists. errno must be read before any
    // other call can change it.
    if (!exists && errno != ENOENT) return false;
    out->folder = std::move(folder);
    out->prefix = std::move(prefix);
    out->last = std::move(last);
    out->exists = exists;
    return true;
}

std::string follow_links(const std::string& path) {
    std::string p = path;
    // The limit ends a circle of links; the name reached after 40 steps is then returned, though
    // it may still be a link.
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        char target[4096];
        // readlink writes no terminator, so one byte is kept back for it.
        ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
        if (n < 0) return p;
        target[n] = 0;
        if (target[0] == '/') {
            p = target;
        } else {
            const size_t slash = p.rfind('/');
            // A relative target replaces only the last component: "d/l" pointing to "../x" becomes
            // "d/../x", which is left unsimplified for the system to walk.
            p = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + target;
        }
    }
    return p;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // Cutting at the slash would leave an empty string for "/x", so the root is returned by name.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace ku
