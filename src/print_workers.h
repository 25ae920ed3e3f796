// print_workers.h: command p with its members decoded ahead on worker threads
// and written to standard output in the run's order by the walk's thread.
#pragma once

namespace ku {

// The member walk of command p on workers (workers 2 or more): every member the
// name arguments choose is printed as the one-at-a-time walk prints it, with
// the same bytes on standard output, console bytes and status. Gives the count
// of members handed to printing.
int print_walk(int argc, char** argv, int nfiles, int workers);

}  // namespace ku
