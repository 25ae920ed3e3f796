// decode_ahead.h: members decoded ahead of their turn on worker threads, each
// worker with a decoder of its own reading the archive by offset, into slabs
// of bounded size that the walk's thread takes in the run's order.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "guarded.h"
#include "thread_pool.h"

namespace ku {

struct Decoder;

// One member the walk chose, in the run's order.
struct AheadMember {
    // Set by the walk's thread before its batch is handed over.
    std::string name;       // as the archive gives it
    off_t record = 0;       // where its record starts
    off_t ext_at = 0;       // its first extension block (its header's end)
    off_t data = 0;         // its data, past the extension blocks
    off_t end = 0;          // the next record
    uint32_t compsize = 0;  // of the data alone
    uint32_t origsize = 0;
    uint16_t first_ext = 0;  // the first extension block's size; 0: none
    uint16_t file_crc = 0;
    uint8_t method = 0;      // the method id's digit
    bool known = false;      // a method extraction decodes
    bool ext_sound = false;  // the extension blocks lead to the data
    int count = 0;           // the walk's count with this member counted
    // Set by the worker; read by the walk's thread once the member's last span
    // is taken (the lock orders them).
    uint16_t crc = 0;            // of the bytes made
    bool depended = false;       // its bytes rest on the history before it: made again in its turn
    std::exception_ptr failure;  // what stopped it, after the pieces made
    // The walk's thread's own, in the member's turn.
    bool shown = false;    // its first console line is out
    uint32_t written = 0;  // bytes of it written out
};

// Bytes of one member in a slab, in order; last: its final bytes.
struct Span {
    uint32_t member;
    uint32_t bytes;
    bool last;
};

struct Slab {
    static constexpr uint32_t SIZE = 128 * 1024;  // a whole number of pieces
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size = 0;
    std::vector<Span> spans;
    int owner = 0;  // the worker whose slab it is
};

// Consecutive members decoded by one worker in one go: members whose sizes
// add up to a slab at most, or one larger member, streamed slab by slab.
struct Batch {
    static constexpr size_t MEMBERS = 256;
    std::vector<AheadMember> members;  // the first used are the batch's
    size_t used = 0;
    uint64_t bytes = 0;  // their original sizes added
    // Under the workers' lock (DecodeAhead's): the slabs made and not yet
    // taken, and whether the worker is done with the batch.
    std::deque<Slab*> ready;
    bool finished = false;
};

class DecodeAhead {
public:
    // Up to workers threads, each reading the archive by offset through a
    // descriptor of its own (a copy of archive_fd, where one can be had), each
    // started only when a batch handed over finds no worker free: fewer when
    // the system gives no more threads or memory for their decoders and slabs;
    // none when there is no memory for the first one's (see running).
    DecodeAhead(int workers, int archive_fd);
    ~DecodeAhead();
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    // The workers there may be: 0 when the run must go one at a time.
    int running() const { return static_cast<int>(workers_.size()); }
    // An empty batch to fill (used 0), from the ones given back.
    Batch* new_batch();
    // Hands a filled batch to the workers, after the ones handed before it;
    // false (the batch not handed) when the system gives no thread at all.
    bool hand(Batch* b) EXCLUDES(mu_);
    // The batch's next slab, in order: waits for it with wait; nullptr when
    // none is ready (without wait) or the batch has no more (finished).
    Slab* next(Batch* b, bool wait) EXCLUDES(mu_);
    bool finished(Batch* b) EXCLUDES(mu_);
    void give_back(Slab* s) EXCLUDES(mu_);
    void give_back(Batch* b);
    // Lets each worker stop where it stands and ends them; the batches handed
    // over are left as they are, not to be read.
    void stop() EXCLUDES(mu_);

private:
    struct Worker {
        std::unique_ptr<Decoder> decoder;  // with its slabs, made once it has a batch
        std::vector<std::unique_ptr<Slab>> slabs;
        std::vector<Slab*> free;  // under the workers' lock
        bool wants = false;       // under the workers' lock: it waits for a slab
        std::condition_variable slab_back;
        int fd = -1;      // the archive, read by offset
        int own_fd = -1;  // fd when it is the worker's own copy
    };
    static constexpr int SLABS_PER_WORKER = 2;

    void work(int k) EXCLUDES(mu_);
    bool equip(int k) EXCLUDES(mu_);
    void run_batch(int k, Decoder& d, Batch& b) EXCLUDES(mu_);
    bool decode_member(int k, Decoder& d, Batch& b, uint32_t index, Slab*& s) EXCLUDES(mu_);
    Slab* take_free(int k) EXCLUDES(mu_);
    void publish(Batch& b, Slab* s, bool final) EXCLUDES(mu_);

    Mutex mu_;
    std::condition_variable work_;                  // workers: a batch handed over, the stop
    std::condition_variable ready_;                 // the walk: a slab made
    std::deque<Batch*> queue_ GUARDED_BY(mu_);      // handed over, not yet taken by a worker
    std::vector<std::unique_ptr<Batch>> batches_;   // every batch made (the walk's thread's)
    std::vector<Batch*> spare_;                     // the walk's thread's
    std::vector<std::unique_ptr<Worker>> workers_;  // fixed once made
    bool stopping_ GUARDED_BY(mu_) = false;
    std::atomic<bool> halt_{false};         // stopping_, read between pieces without the lock
    bool waiting_ GUARDED_BY(mu_) = false;  // the walk waits for a slab
    int idle_ GUARDED_BY(mu_) = 0;          // workers waiting for a batch
    ThreadPool pool_;                       // started by the walk's thread alone
};

}  // namespace ku
