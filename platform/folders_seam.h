// folders_seam.h: what tests reach of the folder index: whether it may take the
// system's notes of changes (cleared, every lookup reads its folder afresh).
#pragma once

namespace ku {

namespace seam {

extern bool folder_notes;

}  // namespace seam

}  // namespace ku
