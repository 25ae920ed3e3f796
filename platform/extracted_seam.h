// extracted_seam.h: what tests reach of the extracted files' temporaries: whether
// an unnamed file may be used, cleared to take the path of file systems without.
#pragma once

namespace seam {

// True (the default): a file system that can make an unnamed file (O_TMPFILE)
// gets one; false: always a new file of a random name, as elsewhere.
extern bool extract_unnamed_files;

}  // namespace seam
