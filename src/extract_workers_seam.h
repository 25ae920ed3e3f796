// extract_workers_seam.h: what tests reach of command x's workers: a member's
// file stopped on a worker by what is thrown as the worker begins it.
#pragma once

namespace ku {

namespace seam {

// When set, called on a worker as it begins to make and write a member's
// file (the member's name as the archive gives it); what it throws stops
// that member on the worker as anything thrown on the way would.
extern void (*extract_worker_begins)(const char* member);

}  // namespace seam

}  // namespace ku
