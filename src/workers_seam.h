// workers_seam.h: what tests reach of the workers: a member compressed ahead
// made to run out of memory at a chosen point.
#pragma once

namespace seam {

// When set, asked before each allocation that a member compressed by the pool
// makes in workers.cpp: its output stream first, then each piece of output kept
// (marks: a piece of its console text); true makes that allocation fail.
extern bool (*job_allocation_fails)(const char* member, bool marks);

}  // namespace seam
