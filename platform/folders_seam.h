// folders_seam.h: what tests reach of the folder index: whether it may take the
// system's notes of changes (cleared, every lookup reads its folder afresh),
// how much reading without an index comes before folders are indexed, and
// whether a folder is watched.
#pragma once

#include <cstddef>

namespace ku {

namespace seam {

extern bool folder_notes;
// The cost of the reads without an index (in entries read; a read's own cost
// counts as some 40) after which lookups index their folders.
extern size_t unindexed_reading;
bool folder_watched();

}  // namespace seam

}  // namespace ku
