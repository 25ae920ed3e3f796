// member_job.h: one member's file opened with its first fill read, and its
// compression on the thread that takes it, its output given to the pool.
#pragma once

#include "add_job.h"
#include "compressor.h"

namespace ku {

// Opens the job's file (its typed spelling at once, any lookup ignoring case
// under opening_mu) and reads its first fill; prints nothing. job.in stays
// null when the file cannot be opened or its name is refused.
void prepare_job(AddJob& job) EXCLUDES(opening_mu);
// Compresses a prepared member on this thread, or stores it when that does not
// pay, giving its bytes to out; sets its outcome and, with keep_end (members
// after it wait for them), the window bytes it leaves.
void compress_job(Compressor& cs, AddJob& job, JobOutput& out, bool keep_end);
// Closes this thread's stream for reading the files it compresses.
void close_reader();

}  // namespace ku
