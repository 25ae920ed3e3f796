// names.h: the platform layer's own helpers for DOS names on a case-sensitive
// file system, shared by the files, replace and lock code of platform/.
#pragma once

#include <string>

// Resolves a mapped path component by component: a component that does not
// exist with that exact spelling is looked up in its directory ignoring ASCII
// case. With several matches the one that sorts first by byte value is taken;
// when unique_last is set the last component is replaced only by a sole match.
// Components without a match stay as spelled.
std::string resolve_name(const std::string& path, bool unique_last);

// Follows a chain of symbolic links at path (a link's relative target is taken
// from the link's folder) to the name of the file they end at, which need not
// exist. The path itself when it is not a link.
std::string follow_links(const std::string& path);

// The folder part of a path ("." for a bare name) and the last component.
std::string folder_of(const std::string& path);
