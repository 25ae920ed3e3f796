// member_job.h: one member's file opened with its first fill read, and its
// compression on the thread that takes it, its output given to the pool.
#pragma once

#include <mutex>

#include "add_job.h"
#include "compressor.h"

namespace ku {

// Opens the job's file (under open_mu: the lookup ignoring case keeps the
// folders in one cache) and reads its first fill; prints nothing. job.in stays
// null when the file cannot be opened or its name is refused.
void prepare_job(AddJob& job, std::mutex& open_mu);
// Compresses a prepared member on this thread, or stores it when that does not
// pay, giving its bytes to out; sets its outcome and, with keep_end (members
// after it wait for them), the window bytes it leaves.
void compress_job(Compressor& cs, AddJob& job, JobOutput& out, bool keep_end);
// Closes this thread's stream for reading the files it compresses.
void close_reader();

}  // namespace ku
