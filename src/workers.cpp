// workers.cpp: the worker threads that compress members ahead, the bounded
// store of what each produces until its turn, and the chain of window bytes.
#include "workers.h"

#include <fcntl.h>
#include <malloc.h>
#include <stdio_ext.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "errout.h"
#include "member_job.h"
#include "workers_seam.h"

namespace ku {

namespace seam {
bool (*job_allocation_fails)(const char* member, bool marks);
void (*pool_lives)(bool);
}  // namespace seam

Mutex adding_mu;

namespace {

// What one member may hold of output and marks before its turn; beyond it the
// worker waits until the member is being written and its bytes are taken.
constexpr size_t JOB_CAP = 256 << 10;
// What the members waiting for their turn may hold in all, per worker: no
// worker starts another member beyond it.
constexpr size_t WORKER_BUDGET = 1 << 20;
constexpr size_t STORE_CHUNK = BUFFER_SIZE;
// The most files a worker opens, or members it compresses, at one hand-over.
constexpr size_t BATCH = 8;  // the stored copy is written as store writes it
// Descriptors kept free beside the files opened ahead: the file of the member
// whose turn it is and the folders looked through to find it, or the two files
// compared for a member name given twice.
constexpr long FILES_KEPT_FREE = 4;

// Set once the program is ending: a stream flushed at exit then drops its bytes
// instead of waiting for a turn that never comes. The file opening a worker may
// be in is let finish, and no other begins: the folders' cache is about to go.
std::atomic<bool> exiting{false};
void note_exit() ACQUIRE(opening_mu) {
    exiting = true;
    opening_mu.lock();
}

const char OUT_OF_MEMORY[] = "Out of memory.";

// A checked write of stored bytes. A member compressed on this thread in its
// turn keeps its CRC in its compressor, which this does not touch.
void write_stored(const uint8_t* p, size_t n, FILE* f) { fwrite_crc(p, static_cast<int16_t>(n), f); }

// Takes j out of the queue q; false when it was not there.
bool take_out(std::deque<AddJob*>& q, const AddJob* j) {
    const auto it = std::find(q.begin(), q.end(), j);
    if (it == q.end()) return false;
    q.erase(it);
    return true;
}

size_t held(const AddJob* j) REQUIRES(adding_mu) { return j->cdata.size() + j->sdata.size(); }
size_t pending(const AddJob* j) REQUIRES(adding_mu) { return j->marks.size() + held(j); }
// Whether the member in its turn has output to write out now.
bool due(const AddJob* j) REQUIRES(adding_mu) {
    return !j->marks.empty() || (j->streaming ? held(j) != 0 : held(j) > JOB_CAP);
}

}  // namespace

void MemberStore::drop(AddJob& j) {
    release(pending(&j));
    j.marks.clear();
    j.cdata.clear();
    j.sdata.clear();
}

// The queue is in the run's order (files are queued so and taken out only),
// so the job's place is found by its order: the member in its turn, whose
// file a worker has mostly opened already, costs no walk over the queue.
bool FilesAhead::take_out(const AddJob* j) {
    const auto it = std::lower_bound(waiting.begin(), waiting.end(), j->order,
                                     [](const AddJob* queued, size_t order) { return queued->order < order; });
    if (it == waiting.end() || *it != j) return false;
    waiting.erase(it);
    return true;
}

namespace {

// Takes bytes of a member being compressed.
void take_output(AddJob* j, const char* p, size_t n, bool marks) {
    if (exiting) return;
    Pool* pool = j->pool;
    // Before its turn, its output is held on this thread up to its share.
    StagedOutput& staged = j->staged;
    if (!j->live.get() && staged.held() + n <= JOB_CAP) {
        if (staged.short_of_memory) return;
        try {
            if (seam::job_allocation_fails != nullptr && seam::job_allocation_fails(j->name.c_str(), marks))
                throw std::bad_alloc();
            if (marks)
                staged.marks.append(p, n);
            else
                staged.data.insert(staged.data.end(), reinterpret_cast<const uint8_t*>(p),
                                   reinterpret_cast<const uint8_t*>(p) + n);
        } catch (const std::bad_alloc&) {
            staged.short_of_memory = true;
        }
        return;
    }
    Lock lock(adding_mu);
    pool->unstage(j);
    if (j->discard || pool->stopping) {
        // Given up, or the pool is going (a fatal error ends the run): its file
        // is read no further, so that its compression ends at once.
        if (j->in != nullptr)
            fseeko(j->in, 0, SEEK_END);
        else if (j->fd >= 0)
            lseek(j->fd, 0, SEEK_END);
        return;
    }
    if (j->failed || !j->fatal.empty()) return;
    // Memory that runs out here ends the run in the member's turn, after what it
    // produced before; the rest of what it makes is dropped.
    if (j->short_of_memory) return;
    try {
        if (seam::job_allocation_fails != nullptr && seam::job_allocation_fails(j->name.c_str(), marks))
            throw std::bad_alloc();
        if (marks) {
            j->marks.append(p, n);
        } else {
            std::vector<uint8_t>& v = j->stored ? j->sdata : j->cdata;
            v.insert(v.end(), reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + n);
        }
    } catch (const std::bad_alloc&) {
        // The rest of what it makes is dropped: compressed in its turn again, or
        // (when some of it is out already) the run ends then.
        j->short_of_memory = true;
        return;
    }
    pool->store.keep(n);
    if (j->inline_run) {
        pool->drain(j);  // the main thread in the member's turn writes it at once
        return;
    }
    if (j->live.get()) pool->cv_main.notify_all();
    // Before waiting for the writer, the members compressed before this one
    // are settled: the writer may be waiting for one of them.
    if (pending(j) > JOB_CAP) {
        pool->settle_held();
        pool->wake_asked();
    }
    while (pending(j) > JOB_CAP && !exiting && !pool->stopping) lock.wait(pool->cv_job);
}

// Each thread's stream for the data of the members it compresses.
using Sink = KeptStream<AddJob*>;
thread_local Sink this_thread_sink{nullptr, nullptr};

// This thread leaves the pool: its kept streams go.
void close_kept_streams() {
    this_thread_sink.close();
    close_reader();
}

ssize_t sink_write(void* sink, const char* p, size_t n) {
    take_output(static_cast<Sink*>(sink)->target, p, n, false);
    return static_cast<ssize_t>(n);
}

void keep_marks(void* job, const char* text, size_t length) {
    take_output(static_cast<AddJob*>(job), text, length, true);
}

}  // namespace

// The stream that a member compressed ahead writes its data to.
FILE* Pool::open_sink(AddJob& job) {
    Sink& sink = this_thread_sink;
    const bool refused = seam::job_allocation_fails != nullptr && seam::job_allocation_fails(job.name.c_str(), false);
    if (refused) error(OUT_OF_MEMORY);
    if (sink.stream == nullptr) {
        cookie_io_functions_t io{};
        io.write = sink_write;
        sink.stream = fopencookie(&sink, "w", io);
        if (sink.stream == nullptr) error(OUT_OF_MEMORY);
        setvbuf(sink.stream, nullptr, _IOFBF, BUFFER_SIZE);
    }
    sink.target = &job;
    return sink.stream;
}

bool Pool::close_sink(FILE* sink, bool keep) {
    bool ok = true;
    if (keep)
        ok = fflush(sink) == 0;
    else
        __fpurge(sink);
    clearerr(sink);
    this_thread_sink.target = nullptr;
    return ok;
}

void Pool::drop_output(AddJob& job) {
    job.staged.clear();
    Lock lock(adding_mu);
    job.failed = true;
}

bool Pool::output_kept(AddJob& job) {
    // All of it held on this thread: handed over at the member's end, into
    // empty places, which cannot fail.
    if (!job.staged.handed) return !job.staged.short_of_memory;
    Lock lock(adding_mu);
    unstage(&job);
    return !job.short_of_memory;
}

void Pool::begin_stored(AddJob& job) {
    Lock lock(adding_mu);
    unstage(&job);  // what came before is the compressed bytes
    job.stored = true;
}

void Pool::unstage(AddJob* j) {
    StagedOutput& staged = j->staged;
    staged.handed = true;
    if (staged.short_of_memory) j->short_of_memory = true;
    // Dropped as take_output drops what comes under the lock.
    const bool keep = !j->discard && !stopping && !j->failed && j->fatal.empty() && !j->short_of_memory;
    // Into empty ones they are swapped, which cannot fail: so it is at the
    // end of a member whose output was all held here (see output_kept).
    size_t kept = 0;
    try {
        if (keep && !staged.marks.empty()) {
            const size_t n = staged.marks.size();
            if (j->marks.empty())
                j->marks.swap(staged.marks);
            else
                j->marks.append(staged.marks);
            kept += n;
        }
        if (keep && !staged.data.empty()) {
            std::vector<uint8_t>& v = j->stored ? j->sdata : j->cdata;
            const size_t n = staged.data.size();
            if (v.empty())
                v.swap(staged.data);
            else
                v.insert(v.end(), staged.data.begin(), staged.data.end());
            kept += n;
        }
    } catch (const std::bad_alloc&) {
        j->short_of_memory = true;
    }
    store.keep(kept);
    staged.clear();
}

namespace {

// The descriptors the run holds now, counted up to the limit when it is small;
// beyond that, a generous guess.
long descriptors_held(long limit) {
    if (limit > 4096) return 64;
    long held = 0;
    for (int fd = 0; fd < limit; fd++)
        if (fcntl(fd, F_GETFD) != -1) held++;
    return held;
}

}  // namespace

size_t members_ahead(int workers) {
    // Each one ahead holds its file open, and one more is the member's whose
    // turn it is: with the run's own files and a few kept free, the limit of
    // open files is never reached by opening ahead.
    size_t ahead = 32 * static_cast<size_t>(workers);
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const long limit = files.rlim_cur > 1 << 20 ? 1 << 20 : static_cast<long>(files.rlim_cur);
        const long room = limit - descriptors_held(limit) - FILES_KEPT_FREE - 1;
        const size_t most = room > 0 ? static_cast<size_t>(room) : 0;
        if (ahead > most) ahead = most;
    }
    return ahead;
}

int worker_count(int by_default) {
    const char* v = getenv("KU_THREADS");
    const bool set = v != nullptr && *v != 0;
    long n = set ? strtol(v, nullptr, 10) : sysconf(_SC_NPROCESSORS_ONLN);
    if (!set && n > by_default) n = by_default;
    if (n < 1) n = 1;
    if (n > MOST_WORKERS) n = MOST_WORKERS;
    return static_cast<int>(n);
}

Pool::Pool(int count) : store(static_cast<size_t>(count) * WORKER_BUDGET) {
    static bool registered = false;
    if (!registered) {
        atexit(note_exit);
        registered = true;
    }
#ifdef M_ARENA_MAX
    // The allocator's reserves: one for each thread, so that none waits for
    // another's; but under a limit of address space, where each (tens of MiB)
    // would take most of it, one that they share. Set, the allocator need not
    // count the processors when a thread first allocates, which opens a file:
    // at the limit of open files, the file of the member in its turn would
    // fail to open for it.
    struct rlimit space;
    const bool limited = getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
    mallopt(M_ARENA_MAX, limited ? 1 : count + 1);
#endif
    if (seam::pool_lives != nullptr) seam::pool_lives(true);
    // Fewer threads when the system gives fewer (none: the main thread does
    // every member in its turn).
    Lock lock(adding_mu);
    workers = static_cast<size_t>(threads.start(count, work_on, this));
}

Pool::~Pool() {
    {
        Lock lock(adding_mu);
        stopping = true;
    }
    cv_work.notify_all();
    cv_job.notify_all();
    threads.join();
    close_kept_streams();  // this thread's, from the members it compressed in their turn
    if (seam::pool_lives != nullptr) seam::pool_lives(false);
}

void Pool::submit(AddJob* job) {
    if (job->discard) return;  // given up: never compressed
    job->submitted = true;
    // In the run's order, whatever order their window bytes became known in: a
    // worker takes members in their order, so one it has taken never waits
    // (for its turn) behind a later one it holds.
    auto at = std::upper_bound(ready.begin(), ready.end(), job,
                               [](const AddJob* a, const AddJob* b) { return a->order < b->order; });
    ready.insert(at, job);
    // An idle worker is woken once the busy ones have half a batch each and
    // there is half a batch more for it: not for each member.
    if (idle > 0 && ready.size() >= (workers - idle + 1) * BATCH / 2 && !store.full()) ask_wake();
}

void Pool::submit_open(AddJob* const* jobs, size_t n) {
    Lock lock(adding_mu);
    for (size_t k = 0; k < n; k++) {
        jobs[k]->pool = this;
        files.add(jobs[k]);
        to_place.push_back(jobs[k]);
    }
    // One idle worker is woken; one that takes work wakes another while more
    // waits, so that no more are woken than there is work for.
    ask_wake();
    const size_t woken = take_wakes();
    lock.unlock();
    wake(woken);
}

bool Pool::work_waits() const { return !files.empty() || (!ready.empty() && !store.full()); }

void Pool::place_opened() {
    while (!to_place.empty()) {
        AddJob* job = to_place.front();
        if (!job->prepared && !job->discard) break;
        to_place.pop_front();
        if (!job->discard && chain.place(job)) submit(job);
    }
}

// Opens the job's file ahead of its turn (on a worker). When that fails, for
// want of descriptors or memory or for any other reason (what the lookups on
// the way leave in errno does not tell it surely), the file is left for its
// turn, when it is opened as with no workers. True when it is open.
bool Pool::prepare_ahead(AddJob* job) {
    bool later = false;
    try {
        if (seam::job_allocation_fails != nullptr && seam::job_allocation_fails(job->name.c_str(), false))
            throw std::bad_alloc();
        prepare_job(*job);
        later = !job->found;
    } catch (const FatalError&) {
        later = true;
    } catch (const std::bad_alloc&) {
        later = true;
    }
    if (later) {
        job->close_input();
        job->head.reset();
        job->has_buffer = false;
    }
    return !later;
}

void Pool::open_some() {
    // A few files in their order: enough that workers seldom meet here, few
    // enough that the others open theirs meanwhile. Another worker is woken
    // while a batch more waits. They are opened without the lock and made
    // known under it at once, and placed.
    AddJob* jobs[BATCH];
    bool opened[BATCH];
    const size_t batch = std::min(BATCH, files.size());
    for (size_t k = 0; k < batch; k++) jobs[k] = files.next();
    if (files.size() >= BATCH) ask_wake();
    unlock_waking();
    for (size_t k = 0; k < batch; k++) opened[k] = prepare_ahead(jobs[k]);
    adding_mu.lock();
    bool awaited = false;
    for (size_t k = 0; k < batch; k++) {
        if (opened[k])
            jobs[k]->prepared = true;
        else
            jobs[k]->deferred = true;
        awaited = awaited || jobs[k]->awaited;
    }
    if (awaited) cv_main.notify_all();
    on_worker([this]() REQUIRES(adding_mu) { place_opened(); });
}

// Opens the job's file on the main thread in its turn; what fails there ends the run.
void Pool::prepare_here(AddJob* job) {
    job->deferred = false;
    unlock_waking();
    try {
        prepare_job(*job);
    } catch (...) {
        adding_mu.lock();  // the caller's lock is held again as the error goes on
        throw;
    }
    adding_mu.lock();
    job->prepared = true;
    place_opened();
}

void Pool::wait_prepared(AddJob* job) {
    Lock lock(adding_mu);
    if (files.take_out(job)) {
        prepare_here(job);
    } else {
        job->awaited = true;
        wake_asked();
        while (!job->prepared && !job->deferred) lock.wait(cv_main);
        if (!job->prepared) prepare_here(job);
    }
    if (chain_lost) error(OUT_OF_MEMORY);
    const size_t woken = take_wakes();
    lock.unlock();
    wake(woken);
}

// Placing members on a worker allocates (the window bytes, the queue of
// members to compress); when memory runs short there, the chain may stand
// half changed: the run ends with "Out of memory." in the next member's turn.
template <typename Step>
void Pool::on_worker(Step step) {
    try {
        step();
    } catch (const std::bad_alloc&) {
        chain_lost = true;
        cv_main.notify_all();
    }
}

void Pool::abandon(AddJob* j) {
    Lock lock(adding_mu);
    if (files.take_out(j)) {
        j->discard = true;
        place_opened();
        wake_asked();
        return;
    }
    j->awaited = true;
    wake_asked();
    while (!j->prepared && !j->deferred) lock.wait(cv_main);
    const bool in_ready = take_out(ready, j);
    const bool was_started = !in_ready && j->submitted && j->started;
    j->discard = true;
    place_opened();
    wake_asked();
    if (!j->prepared) return;  // nothing is open
    // Waiting for a worker, or put back by one: not being compressed.
    if (!was_started) {
        j->close_input();
        return;
    }
    // Compressed, or being compressed: what it made is dropped.
    store.drop(*j);
    cv_job.notify_all();
    cv_work.notify_all();
    while (!j->done) lock.wait(cv_main);
}

void Pool::restart_chain(const WindowBytes& w) {
    Lock lock(adding_mu);
    to_place.clear();
    known.clear();
    chain = w.base ? WindowChain(w) : WindowChain();
}

void Pool::work_on(void* pool, int) { static_cast<Pool*>(pool)->work(); }

void Pool::work() {
    Compressor cs;  // this worker's, for every member it compresses
    // Its arrays first: a worker that cannot have them, or only a smaller
    // symbol buffer (with which it would cut its blocks elsewhere), takes no
    // member, and the others do without it.
    bool ok = false;
    try {
        if (seam::job_allocation_fails != nullptr && seam::job_allocation_fails("", false)) throw std::bad_alloc();
        cs.allocate_memory();
        cs.bw.huf_encode_start();
        ok = cs.bw.bufsiz == FIRST_BUFSIZ;
    } catch (const FatalError&) {
    } catch (const std::bad_alloc&) {
    }
    Lock lock(adding_mu);
    if (!ok) {
        workers--;
        return;
    }
    for (;;) {
        idle++;
        while (!stopping && !work_waits()) {
            wake_asked();
            lock.wait(cv_work);
        }
        idle--;
        if (stopping) {
            close_kept_streams();
            return;
        }
        // Files are opened while few members wait to be compressed, so that
        // the window chain keeps ahead of the workers.
        const bool can_compress = !ready.empty() && !store.full();
        if (!files.empty() && (!can_compress || ready.size() < 2 * BATCH))
            open_some();
        else if (can_compress)
            compress_some(cs);
    }
}

namespace {

// The members a worker took at one hand-over, compressed and not yet settled:
// they are settled under the lock a few at a time (see compress_some).
struct Unsettled {
    AddJob* jobs[BATCH];
    Pool::RunEnd ends[BATCH];
    size_t from = 0, to = 0;  // those compressed and not settled
};
thread_local Unsettled* this_thread_unsettled = nullptr;

}  // namespace

void Pool::settle_held() {
    Unsettled* held = this_thread_unsettled;
    if (held == nullptr) return;
    for (; held->from < held->to; held->from++) {
        AddJob* job = held->jobs[held->from];
        if (settle(job, held->ends[held->from], true)) on_worker([this, job]() REQUIRES(adding_mu) { finish(job); });
    }
}

void Pool::compress_some(Compressor& cs) {
    // Several small members at a time when many wait: fewer hand-overs. Half
    // of those waiting at most, so that another worker shares them; it is
    // woken while half a batch more waits.
    Unsettled held;
    bool source[BATCH];
    const size_t batch = std::clamp<size_t>(ready.size() / 2, 1, BATCH);
    for (size_t k = 0; k < batch; k++) {
        held.jobs[k] = ready.front();
        ready.pop_front();
        held.jobs[k]->started = true;
        source[k] = held.jobs[k]->source;
    }
    if (ready.size() >= BATCH / 2 && !store.full()) ask_wake();
    // Each is settled with the batch's last, unless the writer waits for one
    // of those compressed or others wait for the window it leaves: then at
    // once (and before this worker waits for the writer, see take_output).
    this_thread_unsettled = &held;
    unlock_waking();
    for (size_t k = 0; k < batch; k++) {
        held.ends[k] = run(held.jobs[k], cs, true, source[k]);
        held.to = k + 1;
        bool now = k + 1 == batch || source[k];
        for (size_t i = held.from; i < held.to && !now; i++) now = held.jobs[i]->live.get();
        if (!now) continue;
        adding_mu.lock();
        settle_held();
        unlock_waking();
    }
    this_thread_unsettled = nullptr;
    adding_mu.lock();
}

void Pool::finish(AddJob* job) {
    job->done = true;
    if (job->live.get() || job->awaited) cv_main.notify_all();
    if (!job->source) return;
    // Its end window may let members wait no more.
    chain.release(known);
    for (AddJob* j : known) submit(j);
    known.clear();
}

Pool::RunEnd Pool::run(AddJob* job, Compressor& cs, bool ahead, bool keep_end) {
    cs.marks = Marks{keep_marks, job};
    RunEnd end;
    try {
        compress_job(cs, *job, *this, keep_end);
    } catch (const FatalError& f) {
        // On a worker the member keeps it for its turn; in its turn it ends the run now.
        if (!ahead) throw;
        if (f.message() == OUT_OF_MEMORY)
            end.short_of_memory = true;
        else
            end.fatal = f.message();
    } catch (const std::bad_alloc&) {
        end.short_of_memory = true;
    }
    cs.marks = Marks{};
    cs.infile = nullptr;  // one given up half way keeps its file open for another try
    return end;
}

bool Pool::settle(AddJob* job, RunEnd& end, bool ahead) {
    unstage(job);
    if (job->short_of_memory) end.short_of_memory = true;
    // Once the writer has shown some of it, or on the main thread in its turn,
    // there is no second try: the run ends in its turn.
    if (end.short_of_memory && ahead && !job->shown && !job->discard) {
        put_back(job);  // under the same lock: the writer must not take its marks first
        return false;
    }
    if (end.short_of_memory) end.fatal = OUT_OF_MEMORY;
    if (!end.fatal.empty()) job->fatal = end.fatal;
    // Only the members after a source wait for the window bytes it ends with;
    // those after any other are its first fill over the ones it started with.
    if (!job->source || !job->fatal.empty()) job->end_window.reset();
    return true;
}

// A member whose output could not be kept ahead: what it made is dropped, its
// file goes back to the bytes after its first fill, and it waits for its turn,
// when the main thread compresses it. Workers keep less ahead from now on.
void Pool::put_back(AddJob* job) {
    store.drop(*job);
    job->staged = StagedOutput();
    job->cdata.shrink_to_fit();
    job->sdata.shrink_to_fit();
    job->stored = false;
    job->short_of_memory = false;
    job->failed = false;
    job->end_window.reset();
    job->started = false;
    store.halve();
    const off_t after_first = static_cast<off_t>(job->head->size());
    if (job->in != nullptr) clearerr(job->in);
    const bool back = job->in != nullptr ? fseeko(job->in, after_first, SEEK_SET) == 0
                                         : lseek(job->fd, after_first, SEEK_SET) == after_first;
    if (!back) {
        job->fatal = OUT_OF_MEMORY;
        job->started = true;
        job->done = true;
    }
    cv_job.notify_all();
    cv_main.notify_all();
}

void Pool::release(size_t bytes) {
    if (store.release(bytes)) cv_work.notify_all();
}

// Writes out what the member has produced so far (main thread, in its turn):
// marks, and once it streams, compressed bytes, whose failed writes show in the
// stream's error indicator as with the bit writer, then the stored copy in the
// chunks that store writes, each checked. It starts to stream when its data
// outgrows its share: a placeholder of the header goes first.
void Pool::drain(AddJob* j) {
    std::string marks;
    std::vector<uint8_t> cdata, sdata;
    marks.swap(j->marks);
    j->shown = true;
    const bool start = !j->streaming && held(j) > JOB_CAP;
    const bool stored = j->stored;
    if (j->streaming || start) {
        j->streaming = true;
        cdata.swap(j->cdata);
        sdata.swap(j->sdata);
    }
    release(marks.size() + cdata.size() + sdata.size());
    cv_job.notify_all();
    unlock_waking();
    // A failed write ends the run: the caller's lock is held again as the error goes on.
    try {
        if (!marks.empty()) err_write(marks.data(), marks.size());
        if (start) {
            j->headerpos = ftello(j->archive);
            const std::vector<uint8_t> placeholder(j->header_bytes);
            write_stored(placeholder.data(), placeholder.size(), j->archive);
            j->arcpos = ftello(j->archive);
            // A stored copy begun already takes the compressed bytes' place.
            if (stored) {
                cdata.clear();
                j->seeked = true;
            }
        }
        if (!cdata.empty()) fwrite(cdata.data(), 1, cdata.size(), j->archive);
        if (!sdata.empty()) {
            if (!j->seeked) {
                seek_to_write(j->archive, j->arcpos);
                j->seeked = true;
            }
            j->stage.insert(j->stage.end(), sdata.begin(), sdata.end());
            size_t k = 0;
            for (; j->stage.size() - k >= STORE_CHUNK; k += STORE_CHUNK)
                write_stored(j->stage.data() + k, STORE_CHUNK, j->archive);
            j->stage.erase(j->stage.begin(), j->stage.begin() + static_cast<std::ptrdiff_t>(k));
        }
    } catch (...) {
        adding_mu.lock();
        throw;
    }
    adding_mu.lock();
}

bool Pool::write_member(AddJob* j) {
    std::string marks;  // those of a member complete when taken
    Lock lock(adding_mu);
    if (chain_lost) error(OUT_OF_MEMORY);
    j->archive = outfile;
    j->live.set(true);
    cv_job.notify_all();
    for (;;) {
        if (!j->started) {
            // No worker has it, or one gave it back: compress it here, writing
            // as it goes.
            take_out(ready, j);
            j->started = true;
            j->inline_run = true;
            const bool source = j->source;
            lock.unlock();
            RunEnd end = run(j, main_compressor, false, source);
            lock.lock();
            settle(j, end, false);
            finish(j);
        }
        if (j->done && !j->streaming && held(j) <= JOB_CAP) {
            // Complete and held whole: its marks and its data are taken at once.
            marks.swap(j->marks);
            j->taken_cdata.swap(j->cdata);
            j->taken_sdata.swap(j->sdata);
            release(marks.size() + j->taken_cdata.size() + j->taken_sdata.size());
            j->shown = true;
            break;
        }
        if (due(j)) {
            drain(j);
            continue;
        }
        if (j->done) break;
        // Woken by the member's output or its end alone.
        wake_asked();
        while (!due(j) && !j->done && j->started && !chain_lost) lock.wait(cv_main);
        if (chain_lost) error(OUT_OF_MEMORY);
    }
    const std::string fatal = j->fatal;
    const size_t woken = take_wakes();
    lock.unlock();
    wake(woken);
    if (!marks.empty()) err_write(marks.data(), marks.size());
    if (!fatal.empty()) error("%s", fatal.c_str());
    if (!j->streaming) return false;
    if (j->unpackable && !j->seeked) {
        seek_to_write(j->archive, j->arcpos);
        j->seeked = true;
    }
    if (!j->stage.empty()) write_stored(j->stage.data(), j->stage.size(), j->archive);
    j->stage.clear();
    return true;
}

void Pool::put_held(AddJob* j, bool write) {
    const std::vector<uint8_t>& sdata = j->taken_sdata;
    const std::vector<uint8_t>& cdata = j->taken_cdata;
    if (write && j->unpackable) {
        for (size_t k = 0; k < sdata.size(); k += STORE_CHUNK)
            write_stored(sdata.data() + k, std::min(STORE_CHUNK, sdata.size() - k), outfile);
    } else if (write && !cdata.empty()) {
        fwrite(cdata.data(), 1, cdata.size(), outfile);
    }
}

namespace {

// A member whose first fill is short reads the window bytes behind its input;
// one that reached 8192 bytes may slide its window, so what it leaves is known
// only once it is compressed.
bool may_slide(const AddJob* j) { return j->head->size() >= WINDOW_SIZE; }

}  // namespace

void note_window_left(AddJob& j, WindowLeft& left) {
    if (!j.head) return;
    if (j.end_window) {
        left = WindowLeft{WindowBytes{j.end_window, {}}, nullptr};
        return;
    }
    left = WindowLeft{std::move(j.window), j.head};
}

WindowBytes WindowLeft::bytes() const {
    WindowBytes w = before;
    if (head && w.base) w.put(head);
    return w;
}

void use_window(const WindowBytes& w) {
    if (!w.base) return;
    uint8_t upper[WINDOW_STATE];
    w.copy_to(upper);
    main_compressor.set_window(upper);
}

WindowChain::WindowChain() {
    auto start = std::make_shared<std::vector<uint8_t>>(WINDOW_STATE);
    main_compressor.get_window(start->data());
    tail.base = std::move(start);
}

bool WindowChain::place(AddJob* j) {
    if (!j->found) return false;  // nothing read, the window stays
    j->reads_window = j->head->size() < FIRST_FILL;
    if (!j->reads_window) {
        j->source = true;
        groups.push_back(Group{j, {}});
        tail_known = false;
        return true;
    }
    if (tail_known) {
        j->window = tail;
        if (may_slide(j)) {
            j->source = true;
            groups.push_back(Group{j, {}});
            tail_known = false;
        } else {
            tail.put(j->head);
        }
        return true;
    }
    groups.back().waiting.push_back(j);
    if (may_slide(j)) {
        j->source = true;
        groups.push_back(Group{j, {}});
    }
    return false;
}

void WindowChain::release(std::vector<AddJob*>& known) {
    while (!groups.empty()) {
        Group& g = groups.front();
        // A source that failed leaves no window: the run ends in its turn,
        // before any member that waits for it.
        if (!g.source->done || !g.source->end_window) return;
        WindowBytes w{g.source->end_window, {}};
        for (AddJob* j : g.waiting) {
            j->window = w;
            known.push_back(j);
            if (!may_slide(j)) w.put(j->head);
        }
        const bool last = groups.size() == 1;
        groups.pop_front();
        if (last) {
            tail = std::move(w);
            tail_known = true;
        }
    }
}

}  // namespace ku
