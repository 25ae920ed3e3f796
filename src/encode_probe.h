// encode_probe.h: a window into the match finder for tests: its steps, run one
// at a time, and its window, tree and scalars, read and set in place.
#pragma once

#include "match_finder.h"

namespace encode_probe {

// Exists once allocate_memory has run.
match_finder::MatchFinder& state();

void allocate_memory();
void get_next_match();

}  // namespace encode_probe
