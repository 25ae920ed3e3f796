// add_job.h: one member to add as it passes from the main thread to a worker
// and back, and the window bytes it starts from.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "thread_pool.h"

namespace ku {

class Pool;
struct AddJob;

// ---- The encoder's window between members --------------------------------------

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// One member's first fill over the window bytes before it, and the fills
// before it in turn: a list that every copy of the window bytes ending there
// shares, never changed once made.
struct Overlay {
    SharedBytes head;
    std::shared_ptr<const Overlay> under;  // the fill before it; null on the base
    int depth;                             // the fills from the base up to this one
};

// Window bytes as a base and the first fills of the members after it, each
// written over the start of what stands before it. A copy is two pointers,
// whatever the number of fills: the chain hands one to each member under its
// lock.
struct WindowBytes {
    SharedBytes base;
    std::shared_ptr<const Overlay> top;  // the last fill; null when none
    void put(const SharedBytes& head);
    void copy_to(uint8_t* upper) const;
};

// What a member compressed on some thread gives its output to: the pool of
// workers, which holds it until the member's turn or writes it then.
class JobOutput {
public:
    // The stream the member's data is written to, and its end: false when
    // what it held could not be given (with keep false it is dropped).
    virtual FILE* open_sink(AddJob& job) = 0;
    virtual bool close_sink(FILE* sink, bool keep) = 0;
    // From here on its data is its stored copy.
    virtual void begin_stored(AddJob& job) = 0;
    // Its compression failed: the rest of what it makes is dropped.
    virtual void drop_output(AddJob& job) = 0;
    // False when some of what it made could not be kept for want of memory.
    virtual bool output_kept(AddJob& job) = 0;

protected:
    ~JobOutput() = default;
};

// A thread's stream over whatever it reads or writes for the member it works
// on now (target), made at its first member and kept while the pool lives: a
// stream made and closed for each member would take the C library's lock over
// all streams twice. Plain data, so that a thread holds one without
// registering a destructor (which needs memory the run may not have): the
// pool closes it as the thread leaves it.
template <typename Target>
struct KeptStream {
    FILE* stream;
    Target target;
    void close() {
        if (stream != nullptr) fclose(stream);
        stream = nullptr;
    }
};

// A flag one thread sets under adding_mu and another reads without it.
class SharedFlag {
public:
    SharedFlag() = default;
    SharedFlag(const SharedFlag& other) : value(other.get()) {}
    SharedFlag& operator=(const SharedFlag& other) {
        set(other.get());
        return *this;
    }
    bool get() const { return value.load(std::memory_order_acquire); }
    void set(bool on) { value.store(on, std::memory_order_release); }

private:
    std::atomic<bool> value{false};
};

// What the thread compressing a member before its turn holds of its output
// without the lock, up to the member's share: handed over under the lock
// once the member's turn has come, at the switch to its stored copy, and at its end.
struct StagedOutput {
    std::string marks;             // progress marks
    std::vector<uint8_t> data;     // compressed or stored bytes (as the member's `stored` says)
    bool short_of_memory = false;  // some of it could not be kept
    bool handed = false;           // some of the member's output went over under the lock
    size_t held() const { return marks.size() + data.size(); }
    void clear() {
        marks.clear();
        data.clear();
        short_of_memory = false;
    }
};

// ---- One member to add -------------------------------------------------------------

// The lock over the members being added: the pool's queues and budget, the
// window chain and each job's shared fields below. One for the program: one
// adding pipeline lives at a time, and each of its threads takes this lock.
extern Mutex adding_mu;

// Held while a file to add is looked up and opened by its name ignoring case,
// and while two files named for one member are compared: the workers and the
// main thread do so side by side. One for the program: at its exit the lock is
// taken for good, so that no thread begins another while the folders' cache
// goes (one under way is let finish). A fatal error lets it go on its way to
// the run's top, so that no thread holds it at exit.
extern Mutex opening_mu;

// Its fields in groups by who writes them, each group's rule above it. A field
// written before a hand-over made under the lock (giving it to open, `prepared`,
// taking it from the queue to compress, `done`) may be read without the lock by
// the thread that saw that hand-over.
struct AddJob {
    // ---- The main thread's, written before the job is given to the pool to
    // open (submit_open); read-only afterwards, by any thread.
    std::string name;      // the member name
    std::string typed;     // the spelling typed for it (command a)
    bool replace = false;  // command r: the file named by an old member
    Pool* pool = nullptr;  // the pool that opens and compresses it, which holds what it makes
    size_t order = 0;      // its place in the run (given under the lock at submit_open)

    // ---- The file: written by the thread that opens it (a worker ahead of its
    // turn, or the main thread in its turn) before `prepared` is set, then by
    // the thread that compresses it, which alone touches it from taking the
    // job to `done`; no two threads hold the job at once.
    int fd = -1;              // the file as opened, before it is read through a stream
    FILE* in = nullptr;       // its stream once made (then fd is -1): made as it is first read
                              // through one, at the latest as it is compressed
    off_t size_at_open = 0;   // its size when opened
    SharedBytes head;         // its first FIRST_FILL bytes (fewer at its end); read-only once `prepared`
    bool has_buffer = false;  // its stream has its buffer
    bool read_whole = false;  // its first read came short, at its end: the head is all of it
    bool found = false;       // its file was opened: set with the file, read-only once `prepared`

    // ---- The window it starts with: written under the lock as it is placed in
    // the window chain, before it is given to the workers to compress; read
    // without the lock by the thread that took it to compress, and by the
    // writer once it is `done`.
    bool reads_window = false;  // its first fill is short: it reads window bytes behind it
    WindowBytes window;         // those it starts with

    // ---- Shared: read and written only under the lock, by any thread.
    bool prepared GUARDED_BY(adding_mu) = false;         // its file is opened (or found not to open)
    bool deferred GUARDED_BY(adding_mu) = false;         // opening it ahead failed (for want of descriptors, memory
                                                         // or anything else): it is opened again in its turn
    bool awaited GUARDED_BY(adding_mu) = false;          // the main thread waits for it to be opened or done
    bool source GUARDED_BY(adding_mu) = false;           // members after it wait for its end window
    bool submitted GUARDED_BY(adding_mu) = false;        // its window is known: it is given to the workers
    bool started GUARDED_BY(adding_mu) = false;          // a thread compresses it (false again when put back)
    bool done GUARDED_BY(adding_mu) = false;             // compressed: the outcome below is set
    bool discard GUARDED_BY(adding_mu) = false;          // given up: what it makes is dropped
    bool inline_run GUARDED_BY(adding_mu) = false;       // compressed by the main thread in its turn
    bool stored GUARDED_BY(adding_mu) = false;           // the data now produced is the stored copy
    bool short_of_memory GUARDED_BY(adding_mu) = false;  // what it produced could not be kept
    bool failed GUARDED_BY(adding_mu) = false;           // its compression failed: the rest of its output is dropped
    bool shown GUARDED_BY(adding_mu) = false;            // the writer has taken some of its output: no second try
    std::string marks GUARDED_BY(adding_mu);             // progress marks not yet shown
    std::vector<uint8_t> cdata GUARDED_BY(adding_mu);    // compressed bytes not yet written
    std::vector<uint8_t> sdata GUARDED_BY(adding_mu);    // stored bytes not yet written
    std::string fatal GUARDED_BY(adding_mu);             // a fatal error met while compressed, raised in its turn

    // ---- Set by the main thread under the lock as its turn comes; read
    // without the lock by the thread that compresses it, which then hands its
    // output over at once.
    SharedFlag live;

    // ---- The outcome: written by the compressing thread before `done` is
    // set under the lock; read by the writer once it has seen `done`.
    uint32_t compsize = 0, origsize = 0;
    uint16_t crc = 0;
    bool unpackable = false, read_failed = false, changed = false;
    SharedBytes end_window;  // what it leaves in the window; kept (under the lock) only for a source

    // ---- The compressing thread's own, while it compresses the member.
    StagedOutput staged;

    // ---- The writer's own: the main thread in the member's turn only. The
    // data is held until the member is complete, unless it outgrows its share:
    // then it streams, after a placeholder of the header.
    FILE* archive = nullptr;           // the archive being written
    size_t header_bytes = 0;           // the length of its header in the archive
    bool streaming = false;            // its data goes out as it comes
    off_t headerpos = 0;               // where the placeholder begins, once streaming
    off_t arcpos = 0;                  // where its data begins, once streaming
    bool seeked = false;               // moved back to the data's start for the stored copy
    std::vector<uint8_t> stage;        // stored bytes waiting for a full 8192-byte write
    std::vector<uint8_t> taken_cdata;  // the data of a member held whole, taken once it is complete
    std::vector<uint8_t> taken_sdata;

    // Its file's end, before it was compressed (a member given up).
    void close_input();
};

}  // namespace ku
