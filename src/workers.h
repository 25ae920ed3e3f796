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
#include <string>
#include <vector>

#include "add_job.h"
#include "compressor.h"
#include "ku.h"
#include "thread_pool.h"

namespace ku {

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
// another member while it is full. Not locked itself: adding_mu guards it,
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
    void drop(AddJob& job) REQUIRES(adding_mu);
    // Memory ran short: the members hold half as much from now on.
    void halve() { budget /= 2; }

private:
    size_t budget;    // bytes the members may hold before their turn
    size_t held = 0;  // what they hold
};

// The files to open ahead of their turn, in the run's order: a worker takes
// the next few at a time. Not locked itself: adding_mu guards it.
class FilesAhead {
public:
    // Gives the job its place in the run and queues its file.
    void add(AddJob* job) {
        job->order = next_order++;
        waiting.push_back(job);
    }
    // Takes the job's file out of the queue; false when it was not there.
    bool take_out(const AddJob* job);
    bool empty() const { return waiting.empty(); }
    size_t size() const { return waiting.size(); }
    // The next file to open, taken out of the queue; null when none waits.
    AddJob* next() {
        if (waiting.empty()) return nullptr;
        AddJob* job = waiting.front();
        waiting.pop_front();
        return job;
    }

private:
    std::deque<AddJob*> waiting;  // files to open, first
    size_t next_order = 0;        // the place of the next job given to open
};

// The window bytes the members written so far leave, kept as the last one
// read gives them and put together only when they are wanted (after the last
// member, or when the members ahead are given up).
struct WindowLeft {
    WindowBytes before;  // its end window when it may have slid, else the bytes it started with
    SharedBytes head;    // its first fill, over before; null after its end window
    WindowBytes bytes() const;
};

// The window bytes a member leaves once written, in left: its end window when
// it may have slid the window, else its first fill over the bytes it started
// with (taken from the job, which is done with); left stays when its file
// was not read.
void note_window_left(AddJob& job, WindowLeft& left);
// Makes this thread's window the bytes in w, when there are any.
void use_window(const WindowBytes& w);

// Workers of a run at most. Commands x and p by default take fewer: beyond
// about 8 threads that make files in one folder wait on each other for the
// folder in the system (measured: 10 000 small files extracted 1.25x faster
// on 8 than on 15), and a member is decoded as fast on 8 as on more. While
// command x has only members it holds whole (a few KiB each) to give out, it
// starts 4 at most by default: placing their files is bound by the folder's
// lock, which every new entry of a folder takes alone, and on 8 threads they
// came about 1.07x slower than on 4 (10 000 files of 200 to 600 bytes, one
// folder). Members spread over folders take them all.
constexpr int MOST_WORKERS = 16;
constexpr int MOST_EXTRACTING_WORKERS = 8;
constexpr int MOST_HOLDING_WORKERS = 4;

// The number of workers: KU_THREADS when set (1: members one at a time, at
// most 16), else the processors, at most by_default.
int worker_count(int by_default = MOST_WORKERS);
// How many members may be opened ahead of the one being written: their files
// and those the run holds stay within the limit of open files.
size_t members_ahead(int workers);

// The window bytes each member starts with, in the run's order: known at once
// after members that never slide their window, and after a longer one once it is
// compressed. Members that need window bytes not known yet wait for them. Not
// locked itself: adding_mu guards it, with the jobs' fields it reads.
class WindowChain {
public:
    // Starting from the window bytes of this thread's compressor, or from w.
    WindowChain();
    explicit WindowChain(const WindowBytes& w) : tail(w) {}
    // Gives the job its window bytes (true: it may be compressed now), or
    // keeps it waiting for them. A job whose file was not read changes nothing.
    bool place(AddJob* job) REQUIRES(adding_mu);
    // The waiting jobs whose window bytes are known now, in order, into known.
    void release(std::vector<AddJob*>& known) REQUIRES(adding_mu);

private:
    struct Group {
        AddJob* source;                // the member whose end window comes first
        std::vector<AddJob*> waiting;  // those after it, in order
    };
    std::deque<Group> groups;
    bool tail_known = true;
    WindowBytes tail;  // the window bytes after the last member placed
};

class Pool : public JobOutput {
public:
    explicit Pool(int workers);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Gives the jobs, in the run's order, to open ahead of their turn and to
    // place in the window chain (as their files are opened), then to compress;
    // an idle worker is woken for them.
    void submit_open(AddJob* const* jobs, size_t n);
    // In the job's turn: waits until its file is open, opening it here when no
    // worker has begun; a fatal error met while it was opened ends the run now.
    void wait_prepared(AddJob* job);
    // Gives up a job that will not be written: its file is closed, what it
    // makes is dropped.
    void abandon(AddJob* job);
    // After jobs were given up: the next job given starts from the window
    // bytes w, or those of this thread's compressor when w holds none.
    void restart_chain(const WindowBytes& w);
    // Writes out what the member has produced so far (main thread, in its
    // turn): its marks, and its data once it streams.
    void drain(AddJob* job) REQUIRES(adding_mu);
    // Hands over what the compressing thread held of the member's output.
    void unstage(AddJob* job) REQUIRES(adding_mu);
    // Shows the member's marks as they come until it is complete, holding its
    // data or, when that outgrows its share, writing it at the end of outfile
    // after a placeholder of header_bytes; runs it on this thread when no
    // worker has taken it. True when the data streamed, false when it is held.
    // A fatal error met while it was compressed ends the run once the marks it
    // made before are out.
    bool write_member(AddJob* job);
    // The held data of a complete member: written at the end of outfile (after
    // its final header), or dropped.
    void put_held(AddJob* job, bool write);

    // What a member compressed on any thread gives its output to.
    FILE* open_sink(AddJob& job) override;
    bool close_sink(FILE* sink, bool keep) override;
    void begin_stored(AddJob& job) override;
    void drop_output(AddJob& job) override;
    bool output_kept(AddJob& job) override;

    MemberStore store GUARDED_BY(adding_mu);  // what the members ahead of their turn hold
    // How a member's compression on a worker ended, for its turn.
    struct RunEnd {
        bool short_of_memory = false;
        std::string fatal;  // the message of a fatal error met
    };
    // Settles the members this worker compressed and holds unsettled.
    void settle_held() REQUIRES(adding_mu);
    // Wakes now, under the lock, the idle workers asked for since it was
    // taken: where a thread is about to wait, or no let-go follows soon.
    void wake_asked() REQUIRES(adding_mu) { wake(take_wakes()); }

    std::condition_variable cv_main;              // the member awaited in its turn is opened, done or produced output
    std::condition_variable cv_job;               // a member's turn came, or its output was taken
    bool stopping GUARDED_BY(adding_mu) = false;  // the pool is going: nothing more is taken or kept

private:
    static void work_on(void* pool, int k);
    void work();
    // Whether a worker has something to do: files to open, or members to
    // compress and room to keep what they make.
    bool work_waits() const REQUIRES(adding_mu);
    // Opens a few files in the run's order on this worker, placing each; the
    // lock is let go while each is opened (nothing thrown passes out of it).
    void open_some() REQUIRES(adding_mu);
    // Compresses a few members in the run's order on this worker; the lock is
    // let go while they are compressed (nothing thrown passes out of it).
    void compress_some(Compressor& cs) REQUIRES(adding_mu);

    // Compresses the job on this thread (ahead: on a worker, before its turn),
    // without the lock, keeping its end window when it is a source (read under
    // the lock as it was taken); then settle, under it, keeps how it ended: false when a
    // worker ran short of memory for it before the writer took any of its
    // output: it is then put back, to be compressed in its turn.
    RunEnd run(AddJob* job, Compressor& cs, bool ahead, bool keep_end);
    bool settle(AddJob* job, RunEnd& end, bool ahead) REQUIRES(adding_mu);
    void put_back(AddJob* job) REQUIRES(adding_mu);
    // The job is compressed: the main thread learns it in its turn, and the
    // members that wait for the window bytes it leaves may be compressed.
    void finish(AddJob* job) REQUIRES(adding_mu);

    bool prepare_ahead(AddJob* job);
    void prepare_here(AddJob* job) REQUIRES(adding_mu);
    // Places the jobs opened in the run's order, as far as they are opened.
    void place_opened() REQUIRES(adding_mu);
    // Gives a placed job to the workers to compress.
    void submit(AddJob* job) REQUIRES(adding_mu);
    void release(size_t bytes) REQUIRES(adding_mu);
    // Idle workers are woken once the lock is let go, not while it is held: a
    // worker woken under it would only wait for it at once. ask_wake asks for
    // one more, up to those idle; take_wakes gives their number, which wake
    // then wakes, the lock let go in between.
    void ask_wake() REQUIRES(adding_mu) {
        if (wakes < idle) wakes++;
    }
    size_t take_wakes() REQUIRES(adding_mu) {
        const size_t n = wakes;
        wakes = 0;
        return n;
    }
    void wake(size_t n) {
        for (size_t k = 0; k < n; k++) cv_work.notify_one();
    }
    // Lets the lock go, then wakes the workers asked for while it was held.
    void unlock_waking() RELEASE(adding_mu) {
        const size_t n = take_wakes();
        adding_mu.unlock();
        wake(n);
    }
    template <typename Step>
    void on_worker(Step step) REQUIRES(adding_mu);

    std::condition_variable cv_work;
    FilesAhead files GUARDED_BY(adding_mu);              // files to open ahead of their turn
    std::deque<AddJob*> to_place GUARDED_BY(adding_mu);  // jobs given, not yet placed, in the run's order
    WindowChain chain GUARDED_BY(adding_mu);             // the window bytes of the jobs placed
    std::vector<AddJob*> known GUARDED_BY(adding_mu);    // jobs whose window bytes just became known
    std::deque<AddJob*> ready GUARDED_BY(adding_mu);     // members to compress, in the run's order
    bool chain_lost GUARDED_BY(adding_mu) = false;       // memory ran short as a worker placed members
    size_t idle GUARDED_BY(adding_mu) = 0;               // workers waiting for work
    size_t wakes GUARDED_BY(adding_mu) = 0;              // idle workers to wake once the lock is let go
    size_t workers GUARDED_BY(adding_mu) = 0;            // workers running (those whose compressor could be had)
    ThreadPool threads;
};

}  // namespace ku
