// decode_thread.cpp: where a member's pieces are decoded: on the caller's
// thread, or, for a large member, on a thread of its own ahead of the caller.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <new>

#include "decoder.h"
#include "guarded.h"
#include "thread_pool.h"

namespace ku {

namespace {

// Below this a member is decoded on the caller's thread alone: starting the
// thread and waiting for its first pieces cost what they save (measured on
// parts of a program and of a source tar: no gain at 1.5 MB, some at 3 MB).
constexpr uint32_t SPLIT_MIN = 2U << 20;
// Nor is a member that packs into less than 1/32 of its size: its long matches
// decode as fast as the caller checks and writes them, and passing them from
// thread to thread costs more (4 MiB of zeros: 6.1 ms split, 5.0 alone; at
// 1/70, 6.2 and 5.8; at 1/17, 5.9 and 7.1; a source tar at 1/6, 21 and 25).
constexpr uint32_t SPLIT_DENSITY = 32;

// Processors that decoding threads may still take in this run.
std::atomic<int> spare{0};

bool take_spare() {
    int n = spare.load();
    while (n > 0)
        if (spare.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

}  // namespace

// The pieces decoded ahead, in a ring of slots, each with what the caller
// learns with its bytes: the depended flag as it stood after the piece, and
// whether the piece met a fatal error (then its bytes are not given and the
// error is, as one thread throws it from that piece's decode). The thread
// waits for BATCH free slots, the caller for BATCH pieces (or the last), so
// that neither wakes the other for every piece.
struct PiecesAhead {
    static constexpr unsigned SLOTS = 32;
    static constexpr unsigned BATCH = 8;
    struct Slot {
        uint8_t bytes[BUFFER_SIZE];
        bool depended;
        bool failed;
    };
    Slot slots[SLOTS];

    Mutex mu;
    std::condition_variable cv;
    unsigned made GUARDED_BY(mu) = 0;   // pieces the thread has finished
    unsigned freed GUARDED_BY(mu) = 0;  // pieces the caller is done with
    unsigned end GUARDED_BY(mu) = 0;    // pieces the thread will finish: all, or up to the failed one
    bool stop GUARDED_BY(mu) = false;   // the caller wants no more: the thread returns
    bool thread_waits GUARDED_BY(mu) = false;
    bool caller_waits GUARDED_BY(mu) = false;
    // Written by the thread before the failed piece is counted in made, read
    // by the caller only once made shows that piece: the lock hands it over.
    std::exception_ptr failure;

    uint32_t size = 0;    // the member's decoded size
    bool marked = false;  // the thread's depended flag
    unsigned taken = 0;   // the caller's own: pieces it has taken
    ThreadPool pool;

    bool room() const REQUIRES(mu) { return made - freed <= SLOTS - BATCH; }
    bool enough() const REQUIRES(mu) { return made >= (freed + BATCH < end ? freed + BATCH : end); }
};

void PiecesAheadFree::operator()(PiecesAhead* a) const { delete a; }

void Decoder::decode_start(FILE* from, uint32_t size) {
    const uint32_t whole = take_split();
    huf_decode_start(from, size);
    restart();
    if (whole != 0) start_split(whole);
}

void Decoder::decode_start(int from, off_t at, uint32_t size) {
    const uint32_t whole = take_split();
    huf_decode_start(from, at, size);
    restart();
    if (whole != 0) start_split(whole);
}

// The thread of the member before stopped, and the split asked for taken:
// it applies to the member starting alone, whatever happens to it.
uint32_t Decoder::take_split() {
    end_split();
    const uint32_t whole = split_size;
    split_size = 0;
    return whole;
}

// The pieces come from the thread decoding ahead, or are decoded here.
void Decoder::decode(uint16_t count, uint8_t* dest) {
    if (count == 0) return;
    if (splitting)
        take_piece(count, dest);
    else
        decode_here(count, dest);
}

void Decoder::allow_split_threads(int n) { spare.store(n > 0 ? n : 0); }

void Decoder::split_next(uint32_t size, uint32_t packed) {
    const bool dense = uint64_t{packed} * SPLIT_DENSITY >= size;
    split_size = size >= SPLIT_MIN && dense ? size : 0;
}

Decoder::~Decoder() { end_split(); }

// With no processor to spare, or no memory or thread to decode on, the member
// is decoded on the caller's thread alone, as ever.
void Decoder::start_split(uint32_t size) {
    if (!take_spare()) return;
    if (!ahead_) {
        // Left unzeroed: a slot is written before it is read.
        ahead_.reset(new (std::nothrow) PiecesAhead);
        if (!ahead_) {
            spare++;
            return;
        }
    }
    PiecesAhead& a = *ahead_;
    {
        Lock lock(a.mu);
        a.made = a.freed = 0;
        a.end = (size + BUFFER_SIZE - 1) / BUFFER_SIZE;
        a.stop = a.thread_waits = a.caller_waits = false;
    }
    a.taken = 0;
    a.failure = nullptr;
    a.size = size;
    a.marked = false;
    mark = &a.marked;
    splitting = true;
    if (a.pool.start(
            1, [](void* self, int) { static_cast<Decoder*>(self)->decode_ahead(); }, this) != 1) {
        splitting = false;
        mark = &depended;
        spare++;
    }
}

// The thread told to stop, wherever it stands, and waited for: the decoder's
// state is the caller's again.
void Decoder::end_split() {
    if (!splitting) return;
    PiecesAhead& a = *ahead_;
    {
        Lock lock(a.mu);
        a.stop = true;
    }
    a.cv.notify_all();
    a.pool.join();
    splitting = false;
    mark = &depended;
    spare++;
}

// The thread's body: the member's pieces, each decoded as the caller would
// have decoded it, until the last or the first that fails.
void Decoder::decode_ahead() {
    PiecesAhead& a = *ahead_;
    uint32_t to_decode = a.size;
    for (unsigned k = 0; to_decode != 0; k++) {
        {
            Lock lock(a.mu);
            if (!a.room()) {
                a.thread_waits = true;
                while (!a.stop && !a.room()) lock.wait(a.cv);
                a.thread_waits = false;
            }
            if (a.stop) return;
        }
        PiecesAhead::Slot& s = a.slots[k % PiecesAhead::SLOTS];
        const uint16_t n = piece_of(to_decode);
        bool broke = false;
        try {
            decode_here(n, s.bytes);
        } catch (...) {
            a.failure = std::current_exception();
            broke = true;
        }
        s.depended = a.marked;
        s.failed = broke;
        to_decode -= n;
        Lock lock(a.mu);
        a.made = k + 1;
        if (broke) a.end = a.made;
        if (a.caller_waits && a.enough()) a.cv.notify_all();
        if (broke) return;
    }
}

void Decoder::take_piece(uint16_t count, uint8_t* dest) {
    PiecesAhead& a = *ahead_;
    const unsigned k = a.taken;
    {
        Lock lock(a.mu);
        a.freed = k;
        if (a.thread_waits && a.room()) a.cv.notify_all();
        if (a.made <= k) {
            if (k >= a.end) {
                // Asked for more than the member's size: what a read past the
                // member's data gives, zeros.
                memset(dest, 0, count);
                return;
            }
            a.caller_waits = true;
            while (!a.enough()) lock.wait(a.cv);
            a.caller_waits = false;
        }
    }
    const PiecesAhead::Slot& s = a.slots[k % PiecesAhead::SLOTS];
    a.taken = k + 1;
    depended = s.depended;
    if (s.failed) std::rethrow_exception(a.failure);
    memcpy(dest, s.bytes, count);
}

}  // namespace ku
