// names.h: DOS names on a case-sensitive file system: '\' to '/', the safety
// test of member names, and paths resolved ignoring case, inside the current folder.
#pragma once

#include <sys/stat.h>

#include <string>

// '\' becomes '/'.
std::string map_name(const char* name);

// A member name that may be created as given: not absolute, no drive part
// (a letter and ':'), no ".." component (after mapping).
bool member_name_safe(const char* name);

// Resolves a mapped path component by component: a component that does not
// exist with that exact spelling is looked up in its directory ignoring ASCII
// case. With several matches the one that sorts first by byte value is taken;
// when unique_last is set the last component is replaced only by a sole match.
// Components without a match stay as spelled. Links on the way are followed.
std::string resolve_name(const std::string& path, bool unique_last);

// A path resolved inside the current folder: every folder on the way opened
// from the current one without following a link, each component found as
// resolve_name finds it.
struct InsidePath {
    int folder = -1;     // the last folder, open (AT_FDCWD for the current folder)
    std::string prefix;  // its path as resolved: "" or ending in '/'
    std::string last;    // the last component as found, or as spelled
    bool exists = false; // whether last names an entry; its status then in st
    struct stat st;
    InsidePath() = default;
    InsidePath(const InsidePath&) = delete;
    InsidePath& operator=(const InsidePath&) = delete;
    ~InsidePath();
};

// False (nothing open) when the path is absolute, has a "." or ".." as its last
// component or ".." anywhere, or meets on the way a link, anything that is not
// a folder, or a folder that does not exist or cannot be searched.
bool resolve_inside(const std::string& path, bool unique_last, InsidePath* out);

// Follows a chain of symbolic links at path (a link's relative target is taken
// from the link's folder) to the name of the file they end at, which need not
// exist. The path itself when it is not a link.
std::string follow_links(const std::string& path);

// The folder part of a path ("." for a bare name).
std::string folder_of(const std::string& path);
