// replace_hook.h: the pieces of the archive replace that tests reach directly:
// the rename it uses (replaceable, to make it fail) and the copying fallback.
#pragma once

#include <string>

extern int (*replace_rename)(const char* from, const char* to);

// Copies the file temp_name to a new file beside target, syncs it and renames
// it over target; removes temp_name once target holds the copy. False when
// target could not be replaced (target unchanged, no copy left behind).
bool replace_by_copy(const char* temp_name, const std::string& target);

// Copies everything readable from one descriptor to the other.
bool copy_file_contents(int from, int to);
