// names.cpp: DOS names on a POSIX file system: '\' to '/', the safety test of
// member names, and the lookup of name components ignoring ASCII case.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "files.h"
#include "names.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; a++, b++)
        if (lower(*a) != lower(*b)) return false;
    return *a == *b;
}

bool entry_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The entry of folder that matches component ignoring case (the first by byte
// value among several); empty when none does. *matches counts them.
std::string match_in_folder(const std::string& folder, const std::string& component, int* matches) {
    *matches = 0;
    std::string best;
    DIR* d = opendir(folder.empty() ? "." : folder.c_str());
    if (d == nullptr) return best;
    while (const dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (!same_ignoring_case(e->d_name, component.c_str())) continue;
        (*matches)++;
        if (best.empty() || strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
    }
    closedir(d);
    return best;
}

}  // namespace

std::string map_name(const char* name) {
    std::string s(name);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

bool member_name_safe(const char* name) {
    const std::string s = map_name(name);
    if (s.empty() || s[0] == '/') return false;
    if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) return false;
    size_t start = 0;
    for (;;) {
        size_t end = s.find('/', start);
        if (s.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

std::string resolve_name(const std::string& path, bool unique_last) {
    std::string done;  // the resolved part, ending in '/' unless empty
    size_t start = 0;
    while (start < path.size() && path[start] == '/') start++;
    done = path.substr(0, start);
    bool resolving = true;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(start, end - start);
        const bool last = end == path.size();
        if (resolving && !component.empty() && component != "." && component != ".." && !entry_exists(done + component)) {
            int matches = 0;
            std::string found = match_in_folder(done, component, &matches);
            if (matches > 0 && (!last || !unique_last || matches == 1))
                component = found;
            else
                resolving = false;  // nothing below a missing folder can exist
        }
        done += component;
        if (last) break;
        done += '/';
        start = end + 1;
    }
    return done;
}

std::string follow_links(const std::string& path) {
    std::string p = path;
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        char target[4096];
        ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
        if (n < 0) return p;
        target[n] = 0;
        if (target[0] == '/') {
            p = target;
        } else {
            const size_t slash = p.rfind('/');
            p = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + target;
        }
    }
    return p;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}
