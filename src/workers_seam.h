// workers_seam.h: what tests reach of the workers: a member compressed ahead
// made to run out of memory at a chosen point.
#pragma once

namespace ku {

namespace seam {

// When set, asked before each allocation that a member handled by the pool
// makes: as its file is opened (first), for its output stream, then for each
// piece of output kept (marks: a piece of its console text); true makes that
// allocation fail.
extern bool (*job_allocation_fails)(const char* member, bool marks);

// When set, told when a pool of workers begins (true) and ends (false).
extern void (*pool_lives)(bool);

}  // namespace seam

}  // namespace ku
