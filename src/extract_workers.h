// extract_workers.h: command x with its members decoded and their files made
// and written on worker threads, while the walk places them in the run's order.
#pragma once

namespace ku {

// The member walk of command x on workers threads (workers 2 or more): every
// member the name arguments choose is extracted as the one-at-a-time walk
// would, with the same files, console bytes and status. Gives the count of
// members handed to extraction. Of the workers, no more than holding are
// started while only members held whole wait for one.
int extract_walk(int argc, char** argv, int nfiles, int workers, int holding);

}  // namespace ku
