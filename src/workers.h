// workers.h: members compressed ahead on worker threads and written in their
// order, with the window bytes each one starts from worked out beforehand.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compressor.h"
#include "ku.h"
#include "thread_pool.h"

namespace ku {

// ---- The encoder's window between members --------------------------------------

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Window bytes as a base and the first fills of the members after it, each
// written over the start of what stands before it.
struct WindowBytes {
    SharedBytes base;
    std::vector<SharedBytes> overlays;
    void put(const SharedBytes& head);
    void copy_to(uint8_t* upper) const;
};

// ---- One member to add -------------------------------------------------------------

class Pool;

// Who writes each field, and when the others may read it. "The lock" is the
// pool's mu; a field written before a hand-over made under the lock (submission,
// `prepared`, `done`) may be read without it by whoever sees that hand-over.
struct AddJob {
    // ---- Written by the main thread before the job is given to the pool to
    // open (submit_open); read-only afterwards.
    std::string name;      // the member name
    std::string typed;     // the spelling typed for it (command a)
    bool replace = false;  // command r: the file named by an old member
    Pool* pool = nullptr;  // the pool that opens and compresses it, which holds what it makes
    size_t order = 0;      // its place in the run (given under the lock at submit_open)

    // ---- Written by the thread that opens its file (the opening worker, or
    // the main thread in its turn) before `prepared` is set under the lock;
    // read by others once they have seen `prepared`.
    FILE* in = nullptr;       // the file; null when it cannot be opened
    off_t size_at_open = 0;   // its size when opened
    SharedBytes head;         // its first FIRST_FILL bytes (fewer at its end)
    bool has_buffer = false;  // its stream has its buffer (given at the first read through it;
                              // set again by the thread that compresses it)

    // ---- Written by the main thread as it places the job in the window
    // chain, before it is submitted (submit); read by the compressing thread.
    bool reads_window = false;  // its first fill is short: it reads window bytes behind it
    WindowBytes window;         // those it starts with

    // ---- Shared: read and written only under the lock.
    bool prepared = false;              // its file is opened (or found not to open)
    bool deferred = false;              // opening it ahead failed (for want of descriptors, memory or
                                        // anything else): it is opened again in its turn, as with no workers
    bool awaited = false;               // the main thread waits for it to be opened or done
    bool source = false;                // members after it wait for its end window
    bool submitted = false;             // its window is known: it is given to the workers
    bool started = false;               // a thread compresses it (false again when it is put back)
    bool done = false;                  // compressed: the outcome below is set
    bool discard = false;               // given up: what it makes is dropped
    bool live = false;                  // its turn has come: what it produces goes out at once
    bool inline_run = false;            // compressed by the main thread in its turn
    bool stored = false;                // the data now produced is the stored copy
    bool short_of_memory = false;       // what it produced could not be kept: it is compressed again
    bool failed = false;                // its compression failed: the rest of its output is dropped
    bool shown = false;                 // the writer has taken some of its output: no second try
    std::string marks;                  // progress marks not yet shown
    std::vector<uint8_t> cdata, sdata;  // compressed and stored bytes not yet written
    std::string fatal;                  // the message of a fatal error met while compressed, raised in its turn
    SharedBytes end_window;             // what it leaves in the window; kept only for a source
                                        // (set by the compressing thread before `done`)

    // ---- The outcome: written by the compressing thread before `done` is
    // set under the lock; read by the writer once it has seen `done`.
    uint32_t compsize = 0, origsize = 0;
    uint16_t crc = 0;
    bool unpackable = false, read_failed = false, changed = false;

    // ---- The writer's own: the main thread in the member's turn only. The
    // data is held until the member is complete, unless it outgrows its share:
    // then it streams, after a placeholder of the header.
    FILE* archive = nullptr;     // the archive being written
    size_t header_bytes = 0;     // the length of its header in the archive
    bool streaming = false;      // its data goes out as it comes
    off_t headerpos = 0;         // where the placeholder begins, once streaming
    off_t arcpos = 0;            // where its data begins, once streaming
    bool seeked = false;         // moved back to the data's start for the stored copy
    std::vector<uint8_t> stage;  // stored bytes waiting for a full 8192-byte write
};

// The jobs from the one whose turn it is to the last one opened ahead of it
// (at most `ahead` more): job i has slot i modulo their number, taken again by
// job i + slots once job i is written and cleared. Nothing keeps a job's
// address past its turn: by then the pool and the window chain are done with it.
template <typename T>
class JobRing {
public:
    explicit JobRing(size_t ahead) : slots(ahead + 2) {}
    T& operator[](size_t i) { return slots[i % slots.size()]; }

private:
    std::vector<T> slots;
};

// What the members compressed ahead of their turn hold (their output and
// marks not yet written) and the most they may hold in all: no worker starts
// another member while it is full. Not locked itself: the pool's lock guards it,
// with the jobs' fields it counts.
class MemberStore {
public:
    explicit MemberStore(size_t most) : budget(most) {}
    bool full() const { return held >= budget; }
    void keep(size_t bytes) { held += bytes; }
    // True when this made room where there was none: a worker may start again.
    bool release(size_t bytes) {
        const bool was_full = full();
        held -= bytes;
        return was_full && !full();
    }
    // Drops what the job holds of output and marks.
    void drop(AddJob& job);
    // Memory ran short: the members hold half as much from now on.
    void halve() { budget /= 2; }

private:
    size_t budget;    // bytes the members may hold before their turn
    size_t held = 0;  // what they hold
};

// The files to open ahead of their turn, in the run's order, and whether a
// worker opens them: one at a time does, in their order, as they come. Not
// locked itself: the pool's lock guards it.
class FilesAhead {
public:
    // Gives the job its place in the run and queues its file.
    void add(AddJob* job) {
        job->order = next_order++;
        waiting.push_back(job);
    }
    // Takes the job's file out of the queue; false when it was not there.
    bool take_out(const AddJob* job);
    // Files wait and nobody opens them: a worker should.
    bool want_opener() const { return !waiting.empty() && !opener_busy; }
    // The opening worker's: the next file to open, null when none waits.
    AddJob* next() {
        if (waiting.empty()) return nullptr;
        AddJob* job = waiting.front();
        waiting.pop_front();
        return job;
    }
    void set_opener_busy(bool busy) { opener_busy = busy; }

private:
    std::deque<AddJob*> waiting;  // files to open, first
    size_t next_order = 0;        // the place of the next job given to open
    bool opener_busy = false;     // a worker is opening files
};

// The window bytes a member leaves once written, in left: its end window when
// it may have slid the window, else its first fill over the bytes it started
// with; left stays when its file was not read.
void note_window_left(const AddJob& job, WindowBytes& window_left);
// Makes this thread's window the bytes in w, when there are any.
void use_window(const WindowBytes& w);

// The number of workers: KU_THREADS when set (1: members one at a time), else
// the processors, at most 16.
int worker_count();
// How many members may be opened ahead of the one being written: their files
// and those the run holds stay within the limit of open files.
size_t members_ahead(int workers);

class Pool {
public:
    explicit Pool(int workers);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Gives a placed job to the workers to compress.
    void submit(AddJob* job);
    // Opens the job's file and reads its first fill on a worker.
    void submit_open(AddJob* job);
    void mark_source(AddJob* job);
    // Wakes idle workers for what was submitted.
    void kick();
    bool prepared(AddJob* job);
    // In the job's turn: waits until its file is open, opening it here when no
    // worker has begun; a fatal error met while it was opened ends the run now.
    void wait_prepared(AddJob* job);
    // Gives up a job that will not be written: its file is closed, what it
    // makes is dropped.
    void abandon(AddJob* job);
    // Writes out what the member has produced so far (main thread, in its
    // turn): its marks, and its data once it streams.
    void drain(AddJob* job) REQUIRES(mu);
    // Shows the member's marks as they come until it is complete, holding its
    // data or, when that outgrows its share, writing it at the end of outfile
    // after a placeholder of header_bytes; runs it on this thread when no
    // worker has taken it. wake is called whenever another member is done.
    // True when the data streamed, false when it is held. A fatal error met
    // while it was compressed ends the run once the marks it made before are out.
    bool write_member(AddJob* job, const std::function<void()>& wake);
    // The held data of a complete member: written at the end of outfile (after
    // its final header), or dropped.
    void put_held(AddJob* job, bool write);

    Mutex mu;                          // over the pool's state below and the jobs' shared fields
    MemberStore store GUARDED_BY(mu);  // what the members ahead of their turn hold
    // Held while a file to add is opened: the lookup ignoring case reads and
    // keeps the folders in one cache. (One for the program: at its exit no
    // worker opens files any more. A fatal error lets it go on its way to the
    // run's top, so that no thread holds it at exit.)
    std::mutex& open_mu;
    std::condition_variable cv_main;           // a member done or produced output
    std::condition_variable cv_job;            // a member's turn came, or its output was taken
    bool stopping GUARDED_BY(mu) = false;      // the pool is going: nothing more is taken or kept
    uint64_t news GUARDED_BY(mu) = 0;          // files opened and members done so far
    bool writer_waits GUARDED_BY(mu) = false;  // the main thread waits for the member in its turn

private:
    static void work_on(void* pool, int k);
    void work();
    // Compresses the job on this thread; false when a worker ran short of
    // memory for it before the writer took any of its output: it is then
    // put back, to be compressed in its turn.
    bool run(AddJob* job, Compressor& cs, bool ahead);
    void put_back(AddJob* job) REQUIRES(mu);

    void prepare_ahead(AddJob* job);
    void prepare_here(AddJob* job) REQUIRES(mu);
    void release(size_t bytes) REQUIRES(mu);

    std::condition_variable cv_work;
    FilesAhead files GUARDED_BY(mu);           // files to open ahead of their turn
    std::deque<AddJob*> ready GUARDED_BY(mu);  // members to compress, in the run's order
    size_t idle GUARDED_BY(mu) = 0;            // workers waiting for work
    size_t workers GUARDED_BY(mu) = 0;         // workers running (those whose compressor could be had)
    ThreadPool threads;
};

// The window bytes each member starts with, in the run's order: known at once
// after members that never slide their window, and after a longer one once it is
// compressed. Members that need window bytes not known yet wait for them.
class WindowChain {
public:
    WindowChain();
    // Gives the job its window bytes and submits it, or keeps it waiting.
    void place(AddJob* job, Pool& pool);
    // Submits the waiting jobs whose window bytes are known now.
    void release(Pool& pool);

private:
    struct Group {
        AddJob* source;                // the member whose end window comes first
        std::vector<AddJob*> waiting;  // those after it, in order
    };
    std::deque<Group> groups;
    bool tail_known = true;
    WindowBytes tail;  // the window bytes after the last member placed
};

// The stream a member compressed on this thread writes its data to, and the
// switch to its stored copy.
FILE* open_job_sink(AddJob& job);
void job_begin_stored(AddJob& job);
// Its compression failed: the rest of what it makes is dropped.
void job_drop_output(AddJob& job);
// False when some of what it made could not be kept for want of memory.
bool job_output_kept(AddJob& job);

// add.cpp: opens the file and reads its first fill (prints nothing); compresses
// a prepared member on this thread; writes it in its turn (as add(0) does).
void prepare_job(AddJob& job, std::mutex& open_mu);
void compress_job(Compressor& cs, AddJob& job);
int add_prepared(AddJob& job, Pool& pool, const std::function<void()>& wake);

}  // namespace ku
