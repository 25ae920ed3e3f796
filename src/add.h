// add.h: one member written into the temporary archive in its turn, from the
// job the pool opened and compressed: its header, its data and its console line.
#pragma once

#include "add_job.h"

namespace ku {

// Writes the member of the prepared job in its turn: "Can't open %s" when its
// file could not be opened, else "Adding %s " (command a) or "Replacing %s "
// (command r, which passes over the old member's data), its data as the pool
// gives it, its final header and its ratio. Returns 1 when the member was written; 0 leaves
// nothing in the temporary archive and, for command r, the archive being read
// where the old member's data begins, so that it is copied instead.
int add(AddJob& job, Pool& pool);

}  // namespace ku
