// names.h: DOS names on a case-sensitive file system: '\' to '/', the safety
// test of member names, and paths resolved ignoring case, inside the current folder.
#pragma once

#include <sys/stat.h>

#include <string>

#include "folders.h"

namespace ku {

// The upper-case form of an ASCII letter, any other byte as it is: the one
// case folding of DOS names, for the name arguments and for lookups that
// ignore case.
inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// '\' becomes '/'.
std::string map_name(const char* name);

// The name with its ASCII letters upper-cased.
std::string upper_name(const char* name);

// The length of the leading part of a path that is not kept in a member name:
// any run of '/' and of "./" and "../" parts ('\' counting as '/'), with a
// "." or ".." that ends the path. 0 when the path begins with a plain name.
size_t leading_part_length(const char* name);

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
// resolve_name finds it. False (nothing open) when the path is absolute, has a
// "." or ".." as its last component or ".." anywhere, or meets on the way a
// link, anything that is not a folder, or a folder that does not exist or
// cannot be searched.
bool resolve_inside(const std::string& path, bool unique_last, PathInFolder* out);

// A path as spelled: its folder opened through any links, its last component
// looked at without following a link. False (nothing open) when the last
// component is empty, "." or "..", the folder cannot be opened, or the entry
// cannot be looked at for another reason than that it does not exist.
bool open_folder_of(const std::string& path, PathInFolder* out);

// Follows a chain of symbolic links at path (a link's relative target is taken
// from the link's folder) to the name of the file they end at, which need not
// exist. The path itself when it is not a link.
std::string follow_links(const std::string& path);

// The folder part of a path ("." for a bare name).
std::string folder_of(const std::string& path);

}  // namespace ku
