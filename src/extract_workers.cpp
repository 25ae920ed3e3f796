// extract_workers.cpp: command x on worker threads: workers decode each member
// with a decoder of their own and make and write its file, and the walk's
// thread writes its console text and puts it in place in the run's order.
#include "extract_workers.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "decoder.h"
#include "errout.h"
#include "extract_workers_seam.h"
#include "extracted.h"
#include "history.h"
#include "ku.h"
#include "member_data.h"
#include "names.h"
#include "thread_pool.h"
#include "writes.h"

namespace ku {

namespace seam {
void (*extract_worker_begins)(const char* member);
}  // namespace seam

namespace {

// A member larger than this is not held: its worker writes it to its file
// as it decodes it, a few pieces at a time.
constexpr uint32_t HELD_MAX = 256 * 1024;
constexpr unsigned STREAM_PIECES = 8;
// Per worker: the members decoded ahead and not yet placed, and the bytes of
// those held.
constexpr size_t AHEAD_PER_WORKER = 8;
constexpr size_t HELD_PER_WORKER = 256 * 1024;

// One member on its way out.
struct Member {
    // Set by the walk's thread before a worker takes it.
    ExtractedFile* file = nullptr;    // its target, found; nullptr once placed or dropped
    std::unique_ptr<uint8_t[]> data;  // its bytes, unless streamed
    uint32_t capacity = 0;
    uint32_t size = 0;
    uint16_t file_crc = 0;
    bool placeable = false;  // its target stood nowhere: a worker may put it in place
    bool stored = false;
    bool streamed = false;  // larger than HELD_MAX: written as it is decoded
    std::string name;       // the member's name as the archive gives it
    std::string folded;     // its path with '/' alone between parts, upper-cased
    off_t record = 0;       // where its record starts
    off_t at = 0;           // its data
    uint32_t compsize = 0;
    off_t end = 0;               // where the next member's record starts
    uint8_t packed[PASSED_MAX];  // its data as the walk passed over it
    size_t passed = 0;           // bytes of it there (0: read by offset)
    int count = 0;               // the walk's count with this member counted
    // Set by the worker that takes it, then the stage under the lock; read by
    // the walk's thread once the member is done (see Writers::is_done).
    bool made = false;     // its temporary file exists
    uint32_t decoded = 0;  // bytes decoded, whole pieces, before a fatal error
    uint32_t written = 0;  // bytes of data written to it
    uint16_t crc = 0;
    bool depended = false;       // its bytes rest on the history before it: made again in its turn
    std::exception_ptr failure;  // the fatal error that stopped its decoding
    bool linked = false;         // put in place by a worker
    enum class Stage {
        writing,  // handed over, not yet decoded and written
        written,  // written, waiting in line for the members before it to end
        placing,  // to be put in place, or being put, by a worker
        settled,  // no worker touches it any more
    };
    // Written by the thread that moves it on, under the workers' lock; read
    // by the walk without it, what the worker found published with it.
    std::atomic<Stage> stage{Stage::writing};
    // Its data is all in its file, decoded on its own history: the member has
    // ended, and no error of its own can come but that of its placement.
    bool complete() const { return made && written == size && !depended && !failure; }
};

// The workers: each takes the oldest members handed over, a few at a time,
// decodes them with a decoder of its own that reads the archive by offset, and
// makes and writes their files; a member whose target stood nowhere is put in
// place by a worker too, once every member before it has ended (its data
// complete in its file). The walk hands members over a batch at a time, and a
// worker reports the members it wrote and placed and takes its next ones under
// one lock. A worker starts only once a member waits for it; a member that no
// worker has taken when the walk comes to wait for it is made, written and
// placed by the walk's thread itself, so that a run of one member, or one where
// the system gives no thread, costs what one at a time costs.
//
// The line holds the members handed over whose turn to be placed has not yet
// come, in the run's order. A member leaves it once written, when it stands
// first: complete, it goes to be placed (or, not placeable, is settled); not
// complete, it stays first and holds every member after it until the walk has
// dealt with it in its turn. So no member after one that met a fatal error,
// rested on the history before it or could not be written is on disk before
// the walk has dealt with that one. A member placed may yet be taken out again
// when the placement of one before it fails in its turn: see drop_ahead.
class Writers {
public:
    Writers(int n, int holding, int archive_fd)
        : most_(n > 1 ? n : 1),
          most_holding_(holding < 1 ? 1 : holding > most_ ? most_ : holding),
          archive_fd_(archive_fd),
          walk_tools_(archive_fd) {}
    ~Writers() { stop(); }
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    // The member joins the batch the walk fills; a full batch goes over.
    void hand(Member* m) EXCLUDES(mu_) {
        note_folder(m->folded);
        batch_[batched_++] = m;
        if (batched_ == BATCH) flush(0);
    }
    // Done: the walk may finish the member (settled, or written but not
    // complete, when it waits for the walk at the line's head).
    static bool is_done(const Member* m) { return done(m); }
    // Waits until the front member m is done, making, writing or placing it
    // itself when no worker has taken it.
    void wait(Member* m) EXCLUDES(mu_) {
        if (done(m)) return;
        if (batched_ != 0 && batch_[0] == m) {
            // Not handed over yet (nothing before it is left): the rest go
            // over, and the walk writes this one.
            flush(1);
            write_member(m, walk_tools_);
            Lock lock(mu_);
            m->stage.store(Member::Stage::written, std::memory_order_release);
            advance();
        } else {
            flush(0);
        }
        Lock lock(mu_);
        while (!done(m)) {
            // With no worker to take it, the walk does it: a worker's time
            // is the walk's lost for the members after.
            if (alive_ == 0 && !queue_.empty() && queue_.front() == m) {
                queue_.pop_front();
                write_here(m);
                continue;
            }
            if (alive_ == 0 && take_from_placing(m)) {
                place_here(m);
                continue;
            }
            // A worker asleep is woken for what waits for it (the walk's own
            // work may have brought m to be placed).
            if (idle_ != 0 && (!queue_.empty() || !to_place_.empty())) wake_.notify_all();
            waiting_ = true;
            waited_ = m;
            lock.wait(finished_);
            waiting_ = false;
        }
    }
    // The walk has finished m in its turn: the members after it in line may
    // go on to be placed.
    void retire(const Member* m) EXCLUDES(mu_) {
        if (m->stage.load(std::memory_order_acquire) == Member::Stage::settled) return;  // not in line
        bool wake;
        {
            Lock lock(mu_);
            if (line_.empty() || line_.front() != m) return;
            line_.pop_front();
            advance();
            wake = !to_place_.empty() && idle_ != 0;
        }
        if (wake) wake_.notify_one();
    }
    // No member handed over is touched by a worker any more once this returns:
    // every one is written, none is being placed, none will be; the line is
    // empty. The workers go on with members handed over after it.
    void quiesce() EXCLUDES(mu_) {
        Lock lock(mu_);
        halted_ = true;
        for (size_t i = 0; i < batched_; i++) {
            line_.push_back(batch_[i]);
            queue_.push_back(batch_[i]);
            writing_++;
        }
        batched_ = 0;
        for (Member* m : to_place_) m->stage.store(Member::Stage::settled, std::memory_order_release);
        to_place_.clear();
        // The walk writes what no worker has taken yet.
        while (!queue_.empty()) {
            Member* m = queue_.front();
            queue_.pop_front();
            write_here(m);
        }
        waiting_ = true;
        waited_ = nullptr;
        while (writing_ != 0 || placing_ != 0) lock.wait(finished_);
        waiting_ = false;
        for (Member* m : line_) m->stage.store(Member::Stage::settled, std::memory_order_release);
        line_.clear();
        halted_ = false;
    }
    // Lets each worker finish the members it holds, then ends them; members
    // not yet taken are marked settled untouched, and none is placed any more.
    void stop() EXCLUDES(mu_) {
        {
            Lock lock(mu_);
            if (stopping_) return;
            stopping_ = true;
            halted_ = true;
            for (size_t i = 0; i < batched_; i++) batch_[i]->stage.store(Member::Stage::settled);
            batched_ = 0;
            for (Member* m : queue_) m->stage.store(Member::Stage::settled);
            writing_ -= static_cast<int>(queue_.size());
            queue_.clear();
            for (Member* m : to_place_) m->stage.store(Member::Stage::settled);
            to_place_.clear();
        }
        wake_.notify_all();
        pool_.join();
    }

private:
    // What a thread decodes and writes with: its own decoder, a streamed
    // member's pieces on their way to its file, and the archive, read by offset.
    struct Tools {
        explicit Tools(int archive_fd)
            : decoder(std::make_unique<Decoder>()), pieces(new uint8_t[STREAM_PIECES * BUFFER_SIZE]) {
            // A descriptor of its own where there is one to have; reads by
            // offset may share the walk's.
            own_fd = dup(archive_fd);
            fd = own_fd >= 0 ? own_fd : archive_fd;
        }
        ~Tools() {
            if (own_fd >= 0) close(own_fd);
        }
        Tools(const Tools&) = delete;
        Tools& operator=(const Tools&) = delete;
        std::unique_ptr<Decoder> decoder;
        std::unique_ptr<uint8_t[]> pieces;
        int fd = -1;
        int own_fd = -1;
    };
    // Members handed over at once; members a worker writes, and places, at
    // once (a streamed member is written alone).
    static constexpr size_t BATCH = 8;
    static constexpr size_t CHUNK = 2;
    // Placing is what the walk waits for: a worker takes only a few at once,
    // so that the others place the rest meanwhile.
    static constexpr size_t PLACE_MOST = 2;
    // Members in a row into one folder, the last folder change further back,
    // from which they are held to be bound by its lock.
    static constexpr size_t ONE_FOLDER_RUN = 64;

    void work() EXCLUDES(mu_);
    void note_folder(const std::string& folded);
    void flush(size_t from) EXCLUDES(mu_);
    void write_member(Member* m, Tools& t);
    void write_here(Member* m) REQUIRES(mu_);
    bool take_from_placing(Member* m) REQUIRES(mu_);
    void place_here(Member* m) REQUIRES(mu_);
    static void place(Member* const* ms, size_t n);
    static void decode_held(Member& m, Tools& t);
    static void stream(Member& m, Tools& t);
    void advance() REQUIRES(mu_);
    bool walk_waits_no_more() const REQUIRES(mu_) { return waiting_ && (waited_ == nullptr || done(waited_)); }
    // Read without the lock: what the worker found is published with the stage.
    static bool done(const Member* m) {
        const Member::Stage s = m->stage.load(std::memory_order_acquire);
        return s == Member::Stage::settled || (s == Member::Stage::written && !m->complete());
    }

    const int most_;          // workers at most
    const int most_holding_;  // workers at most while only held members, into one folder, wait
    const int archive_fd_;
    int started_ = 0;  // workers started (the walk's thread alone starts them)
    Tools walk_tools_;
    Member* batch_[BATCH];  // handed to the walk's batch, not yet over
    size_t batched_ = 0;
    std::string folder_;          // the folder part of the last member handed
    size_t handed_ = 0;           // members handed
    size_t changed_at_ = 0;       // handed_ when the folder last changed (0: never)

    Mutex mu_;
    std::condition_variable wake_, finished_;
    std::deque<Member*> queue_ GUARDED_BY(mu_);       // to be decoded and written, oldest first
    std::deque<Member*> line_ GUARDED_BY(mu_);        // handed over, their turn to be placed not come
    std::deque<Member*> to_place_ GUARDED_BY(mu_);    // to be put in place by a worker
    int idle_ GUARDED_BY(mu_) = 0;                    // workers asleep for want of a member
    int writing_ GUARDED_BY(mu_) = 0;                 // members handed over and not yet written
    int placing_ GUARDED_BY(mu_) = 0;                 // members being put in place
    bool waiting_ GUARDED_BY(mu_) = false;            // the walk asleep until waited_ is done
    const Member* waited_ GUARDED_BY(mu_) = nullptr;  // nullptr: until every member is written and placed
    int alive_ GUARDED_BY(mu_) = 0;                   // workers that have their tools
    bool halted_ GUARDED_BY(mu_) = false;             // no member is placed by a worker for now
    bool stopping_ GUARDED_BY(mu_) = false;
    ThreadPool pool_;
};

// Members going one after another into one folder wait on each other for its
// lock in the system: this notes where the members handed change folder.
void Writers::note_folder(const std::string& folded) {
    const size_t slash = folded.rfind('/');
    const size_t n = slash == std::string::npos ? 0 : slash;
    handed_++;
    if (folder_.size() == n && folded.compare(0, n, folder_) == 0) return;
    if (handed_ > 1) changed_at_ = handed_;
    folder_.assign(folded, 0, n);
}

// The batch from its member from on goes over to the workers, with a worker
// started for each member that no sleeping worker will take.
void Writers::flush(size_t from) {
    const size_t n = batched_ - from;
    bool wake;
    int start = 0;
    bool streaming = false;
    {
        Lock lock(mu_);
        // Those before from the walk writes itself: in line all the same.
        for (size_t i = 0; i < batched_; i++) {
            line_.push_back(batch_[i]);
            if (i >= from) queue_.push_back(batch_[i]);
        }
        writing_ += static_cast<int>(n);
        wake = idle_ != 0;
        // A streamed member is a worker's alone; the others go a few at a time.
        size_t streamed = 0;
        for (const Member* m : queue_) streamed += m->streamed ? 1 : 0;
        streaming = streamed != 0;
        const size_t unserved = streamed + (queue_.size() - streamed + CHUNK - 1) / CHUNK;
        const size_t idle = static_cast<size_t>(idle_);
        if (unserved > idle) start = static_cast<int>(unserved - idle);
    }
    batched_ = 0;
    if (n == 0) return;
    if (wake) wake_.notify_one();
    // Held members' files, one folder after another, are made as fast as the
    // folder takes new entries, which a few threads reach; members spread over
    // folders, or a streamed member's decoding, are worth more threads.
    const bool spread = changed_at_ != 0 && handed_ - changed_at_ < ONE_FOLDER_RUN;
    const int most = streaming || spread ? most_ : most_holding_;
    for (; start > 0 && started_ < most; start--, started_++)
        if (!pool_.add([](void* self, int) { static_cast<Writers*>(self)->work(); }, this)) {
            started_ = most_;  // the system gives no more
            break;
        }
}

// The walk writes m (taken from the queue) itself, the lock let go meanwhile
// (nothing thrown on the way passes here).
void Writers::write_here(Member* m) {
    mu_.unlock();
    write_member(m, walk_tools_);
    mu_.lock();
    m->stage.store(Member::Stage::written, std::memory_order_release);
    writing_--;
    advance();
}

// Takes m out of the members to be placed when no worker has taken it.
bool Writers::take_from_placing(Member* m) {
    for (auto it = to_place_.begin(); it != to_place_.end(); ++it)
        if (*it == m) {
            to_place_.erase(it);
            placing_++;
            return true;
        }
    return false;
}

// The walk puts m in place itself, as a worker would, the lock let go meanwhile.
void Writers::place_here(Member* m) {
    mu_.unlock();
    place(&m, 1);
    mu_.lock();
    m->stage.store(Member::Stage::settled, std::memory_order_release);
    placing_--;
}

// Writes the member's data to its file, as much as will go.
uint32_t write_data(int fd, const uint8_t* p, uint32_t n) { return static_cast<uint32_t>(write_most(fd, p, n)); }
// The held member's bytes into its data, as far as they go on its own history.
void Writers::decode_held(Member& m, Tools& t) {
    std::optional<PieceReader> reader;
    try {
        reader.emplace(*t.decoder, t.fd, m.at, m.compsize, m.stored, m.passed == m.compsize ? m.packed : nullptr);
        while (m.decoded < m.size) {
            const uint32_t left = m.size - m.decoded;
            uint32_t n;
            if (!reader->next(m.data.get() + m.decoded, left, left, n)) {
                m.depended = true;
                return;
            }
            m.decoded += n;
        }
    } catch (...) {
        keep_failure(m, reader);
    }
}

// The streamed member decoded into its file a few pieces at a time; it stops
// at a short write. The whole pieces decoded before a fatal error are written
// first, as one at a time writes them.
void Writers::stream(Member& m, Tools& t) {
    const int fd = extracted_fd(m.file);
    uint32_t held = 0;
    bool short_write = false;
    auto write_held = [&] {
        const uint32_t w = write_data(fd, t.pieces.get(), held);
        m.written += w;
        short_write = w < held;
        held = 0;
    };
    // A thread decoding the member ahead stops with it, however it ends.
    const struct EndDecoding {
        Decoder& d;
        ~EndDecoding() { d.decode_end(); }
    } end_decoding{*t.decoder};
    std::optional<PieceReader> reader;
    try {
        if (!m.stored) t.decoder->split_next(m.size, m.compsize);
        reader.emplace(*t.decoder, t.fd, m.at, m.compsize, m.stored);
        while (m.decoded < m.size && !short_write) {
            const uint32_t left = m.size - m.decoded;
            uint8_t* to = t.pieces.get() + held;
            uint32_t n;
            if (!reader->next(to, left, STREAM_PIECES * BUFFER_SIZE - held, n)) {
                m.depended = true;
                return;
            }
            update_crc(m.crc, to, n);
            m.decoded += n;
            held += n;
            if (held == STREAM_PIECES * BUFFER_SIZE || m.decoded == m.size) write_held();
        }
    } catch (...) {
        keep_failure(m, reader);
        if (m.failure && held != 0) write_held();
    }
}

// Decodes the member and makes its file (an unnamed one only: a file that
// needs a name is made in the member's turn on the walk's thread) and writes
// its data. A member whose file a worker could not make (anything thrown on
// the way counts so) is made again in its turn on the walk's thread, where
// what stops it there is met as one at a time meets it. What it finds is the
// walk's once the member's stage says it is written.
void Writers::write_member(Member* m, Tools& t) {
    if (!m->streamed) {
        decode_held(*m, t);
        update_crc(m->crc, m->data.get(), m->decoded);
    }
    try {
        if (!m->depended && !m->failure) {
            if (seam::extract_worker_begins != nullptr) seam::extract_worker_begins(m->name.c_str());
            m->made = extracted_make(m->file, true);
            if (m->streamed && m->made)
                stream(*m, t);
            else if (m->made)
                m->written = write_data(extracted_fd(m->file), m->data.get(), m->size);
        }
    } catch (...) {
        m->made = false;
        m->written = 0;
    }
}

// The members first in line that are written leave it: to be placed, or
// settled.
void Writers::advance() {
    while (!line_.empty() && line_.front()->stage.load(std::memory_order_relaxed) == Member::Stage::written &&
           line_.front()->complete()) {
        Member* m = line_.front();
        line_.pop_front();
        if (m->placeable && !halted_) {
            m->stage.store(Member::Stage::placing, std::memory_order_relaxed);
            to_place_.push_back(m);
        } else {
            m->stage.store(Member::Stage::settled, std::memory_order_release);
        }
    }
}

// Puts the members in place, their links made together; what happened is
// each one's linked. A member not linked is put in place in its turn.
void Writers::place(Member* const* ms, size_t n) {
    ExtractedFile* files[PLACE_MOST];
    bool damaged[PLACE_MOST];
    Linked how[PLACE_MOST];
    for (size_t i = 0; i < n; i++) {
        files[i] = ms[i]->file;
        damaged[i] = ms[i]->crc != ms[i]->file_crc;
    }
    extracted_link(files, damaged, how, n);
    for (size_t i = 0; i < n; i++) ms[i]->linked = how[i] == Linked::placed;
}

// A worker: makes its tools, then reports the members it wrote and placed and
// takes the next ones at one lock, until the run stops. A worker that has no
// memory for its tools leaves its members to the others and the walk.
void Writers::work() {
    std::optional<Tools> tools;
    try {
        tools.emplace(archive_fd_);
    } catch (const std::bad_alloc&) {
        return;
    }
    {
        Lock lock(mu_);
        alive_++;
    }
    Member* writing[CHUNK];
    Member* placing[PLACE_MOST];
    size_t nw = 0, np = 0;
    for (;;) {
        bool walk_on = false, more = false;
        {
            Lock lock(mu_);
            if (nw + np != 0) {
                for (size_t i = 0; i < nw; i++)
                    writing[i]->stage.store(Member::Stage::written, std::memory_order_release);
                for (size_t i = 0; i < np; i++)
                    placing[i]->stage.store(Member::Stage::settled, std::memory_order_release);
                writing_ -= static_cast<int>(nw);
                placing_ -= static_cast<int>(np);
                advance();
                walk_on = walk_waits_no_more();
                nw = np = 0;
            }
            while (!stopping_ && queue_.empty() && to_place_.empty()) {
                if (walk_on) {
                    // The walk first: it wakes before this thread sleeps.
                    lock.unlock();
                    finished_.notify_all();
                    walk_on = false;
                    lock.lock();
                    continue;
                }
                idle_++;
                lock.wait(wake_);
                idle_--;
            }
            while (np < PLACE_MOST && !to_place_.empty()) {
                placing[np++] = to_place_.front();
                to_place_.pop_front();
            }
            placing_ += static_cast<int>(np);
            while (nw < CHUNK && !queue_.empty()) {
                Member* m = queue_.front();
                if (nw != 0 && m->streamed) break;
                queue_.pop_front();
                writing[nw++] = m;
                if (m->streamed) break;
            }
            more = idle_ != 0 && (!queue_.empty() || !to_place_.empty());
        }
        if (walk_on) finished_.notify_all();
        if (more) wake_.notify_one();
        if (nw + np == 0) return;  // stopped, nothing left
        if (np != 0) place(placing, np);
        for (size_t i = 0; i < nw; i++) write_member(writing[i], *tools);
    }
}

// The walk: its count, the members ahead in the run's order, and the walk's
// own decoder, which decodes only the members extracted on the walk's thread:
// it is brought up to date with the others (history_at) only when it is used.
struct Walk {
    int nfiles = 0;
    int count = 0;
    bool done = false;
    Writers* writers = nullptr;
    std::deque<std::unique_ptr<Member>> ahead;
    std::vector<std::unique_ptr<Member>> spare;
    size_t held = 0;
    size_t max_ahead = 0;
    size_t max_held = 0;
    Decoder* decoder = nullptr;
    off_t history_at = 0;        // the record up to which decoder holds the run's history
    bool one_at_a_time = false;  // from a member that rested on the history before it on
    bool finishing = false;      // a member is in its turn, or the run's end is settled
};
Walk run_of_x;

uint32_t pieces_of(uint32_t size) { return (size + BUFFER_SIZE - 1) / BUFFER_SIZE; }

// A member name as one spelling of the entry it reaches: '/' alone between
// its parts, "." parts left out, upper-cased.
std::string folded_path(const char* name) {
    const std::string mapped = upper_name(map_name(name).c_str());
    std::string out;
    size_t i = 0;
    while (i <= mapped.size()) {
        size_t j = mapped.find('/', i);
        if (j == std::string::npos) j = mapped.size();
        const std::string part = mapped.substr(i, j - i);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        i = j + 1;
    }
    return out;
}

// Whether placing a member ahead could change what this path is found to be:
// one of the same entry, or of a folder on its way.
bool meets_one_ahead(const std::string& folded) {
    for (const auto& m : run_of_x.ahead) {
        const std::string& f = m->folded;
        if (f.size() > folded.size() || folded.compare(0, f.size(), f) != 0) continue;
        if (f.size() == folded.size() || folded[f.size()] == '/') return true;
    }
    return false;
}

void release(std::unique_ptr<Member> m) {
    if (m->file != nullptr) extracted_drop(m->file);
    m->file = nullptr;
    if (!m->streamed) run_of_x.held -= m->size;
    run_of_x.spare.push_back(std::move(m));
}

// The member's data written to a file the person named, in its turn.
// A member whose decoding met a fatal error has the whole pieces decoded
// before it written there, and the error then goes on.
void write_typed(Member& m, FILE* f, const char* name) {
    cprintf("Extracting %s ", shown_name(name));
    setvbuf(f, nullptr, _IONBF, 0);
    const uint32_t n = m.failure ? m.decoded : m.size;
    const size_t w = n ? fwrite(m.data.get(), 1, n, f) : 0;
    if (w < n) {
        show_marks(static_cast<uint32_t>(w / BUFFER_SIZE));
        error("Unable to write");
    }
    show_marks(pieces_of(n));
    if (m.failure) {
        discard_extracted(f);
        std::rethrow_exception(m.failure);
    }
    if (fflush(f) != 0 || ferror(f)) error("Unable to write");
    const bool damaged = m.crc != m.file_crc;
    if (!commit_extracted(f, damaged)) error("Unable to write");
    member_ends(damaged);
}

// The prompt for a member whose file cannot be made, as the one-at-a-time
// run asks it. False when no name was given ("Not extracted").
bool ask_name(Member& m) {
    char typed[NAME_MAX_LEN + 1];
    std::string name = m.name;
    for (;;) {
        cprintf("Can't open %s\r\nNew filename: ", shown_name(name.c_str()));
        const int n = get_line(typed, NAME_MAX_LEN);
        if (n == 0) {
            cprintf("Not extracted\r\n");
            run_status = 1;
            return false;
        }
        name = typed;
        if (FILE* f = create_extracted(name.c_str(), false)) {
            write_typed(m, f, name.c_str());
            return true;
        }
    }
}

// The members ahead go without a trace, their files and the room their data
// took on the disk with them; one a worker has put in place already is taken
// out again.
void drop_ahead() {
    run_of_x.writers->quiesce();
    for (auto& later : run_of_x.ahead)
        if (later->linked) extracted_unlink(later->file);
    while (!run_of_x.ahead.empty()) {
        std::unique_ptr<Member> later = std::move(run_of_x.ahead.front());
        run_of_x.ahead.pop_front();
        release(std::move(later));
    }
}

// The walk goes on after the front member (just finished), with no member
// ahead.
void start_again_after(std::unique_ptr<Member> front) {
    drop_ahead();
    if (fseeko(arcfile, front->end, SEEK_SET) != 0) fseeko(arcfile, 0, SEEK_END);
    run_of_x.count = front->count;
    run_of_x.done = run_of_x.count == run_of_x.nfiles;
    release(std::move(front));
}

// The walk's decoder brought to the history the one-at-a-time walk has at
// the record at: the members before it that workers decoded are decoded again.
void history_to(off_t at) {
    if (run_of_x.history_at == at) return;
    replay_history(*run_of_x.decoder, fileno(arcfile), run_of_x.history_at, at);
    run_of_x.history_at = at;
}

// A member declined at its prompt leaves nothing in the history: the walk's
// decoder is brought up to it and goes on after it.
void leave_out_of_history(const Member& m) {
    history_to(m.record);
    run_of_x.history_at = m.end;
}

// The member whose header is loaded, extracted on the walk's thread with the
// run's history, the one-at-a-time way.
void extract_here() {
    const off_t data = ftello(arcfile);
    const off_t end = data + static_cast<off_t>(compsize);
    const bool decodes = method_known(header);
    if (decodes) history_to(data - HEADER_LEAD - headersize);
    extract(*run_of_x.decoder, 1);
    if (decodes) run_of_x.history_at = end;
}

// The front member made again in its turn the one-at-a-time way, from its
// header, once the members ahead are gone: its file could not be made or
// written on a worker while its bytes were not held, or its bytes rest on the
// history before it. The walk goes on after it.
void again_in_turn(std::unique_ptr<Member> front) {
    drop_ahead();
    if (front->file != nullptr) extracted_drop(front->file);
    front->file = nullptr;
    if (fseeko(arcfile, front->record, SEEK_SET) != 0 || !read_header()) error("Can't read");
    extract_here();
    run_of_x.count = front->count;
    run_of_x.done = run_of_x.count == run_of_x.nfiles;
    release(std::move(front));
}

// A member whose decoding met a fatal error, in its turn: its line and the
// marks of the pieces written before the error (the whole pieces decoded, as
// one at a time writes them before it ends), then the error.
// Its file is made (a streamed member's by its worker).
[[noreturn]] void ends_fatally(Member& m) {
    cprintf("Extracting %s ", shown_name(m.name.c_str()));
    const uint32_t n = m.decoded;
    const uint32_t w = m.streamed ? m.written : write_data(extracted_fd(m.file), m.data.get(), n);
    extracted_drop(m.file);
    m.file = nullptr;
    show_marks(w / BUFFER_SIZE);
    if (w < n) error("Unable to write");
    std::rethrow_exception(m.failure);
}

// Made in finish_front after its member is taken out of the members ahead,
// so that a fatal error on its way out leaves the member only once no worker
// can reach it any more (it may still stand in line).
class LeftByWorkers {
public:
    LeftByWorkers() = default;
    LeftByWorkers(const LeftByWorkers&) = delete;
    LeftByWorkers& operator=(const LeftByWorkers&) = delete;
    ~LeftByWorkers() {
        if (std::uncaught_exceptions() > thrown_) run_of_x.writers->quiesce();
    }

private:
    int thrown_ = std::uncaught_exceptions();
};

// The front member in its turn: its console text, its file placed. True when
// the walk starts again after it, the members ahead dropped: they held room on
// the disk that its data lacked, or a name typed at its prompt may be theirs.
bool finish_front() {
    // A fatal error here ends the run at this member: no later one is placed.
    run_of_x.finishing = true;
    std::unique_ptr<Member> front = std::move(run_of_x.ahead.front());
    run_of_x.ahead.pop_front();
    const LeftByWorkers left;  // before the member goes
    Member& m = *front;
    run_of_x.writers->wait(&m);
    if (m.failure) {
        // One at a time makes the file before it decodes: one that cannot be
        // made even under a name is asked for, and declined, the member's
        // data is never decoded and the run goes on.
        if (m.streamed || extracted_make(m.file, false)) ends_fatally(m);
        extracted_drop(m.file);
        m.file = nullptr;
        ask_name(m);  // a name typed ends the run there
        leave_out_of_history(m);
        start_again_after(std::move(front));
        run_of_x.finishing = false;
        return true;
    }
    if (m.depended || (m.streamed && (!m.made || m.written < m.size))) {
        // From a member that rests on the history before it, the run goes on
        // one at a time.
        if (m.depended) run_of_x.one_at_a_time = true;
        again_in_turn(std::move(front));
        run_of_x.finishing = false;
        return true;
    }
    // Made and written again here, or put in place here when a worker could
    // not, with the disk as one at a time finds it: the members ahead go first.
    const bool redo = !m.made || m.written < m.size;
    bool again = false;
    if ((redo || (m.placeable && !m.linked)) && !run_of_x.ahead.empty()) {
        drop_ahead();
        again = true;
    }
    if (redo) {
        // Out of the line first, so that no worker looks at it while it is
        // made again: no member after it stands there (those ahead are gone,
        // or there are none).
        run_of_x.writers->retire(&m);
        m.made = extracted_make(m.file, false);
        if (!m.made) {
            extracted_drop(m.file);
            m.file = nullptr;
            // A member declined leaves nothing in the history.
            if (!ask_name(m)) leave_out_of_history(m);
            start_again_after(std::move(front));
            run_of_x.finishing = false;
            return true;
        }
        m.written = write_data(extracted_fd(m.file), m.data.get(), m.size);
    }
    cprintf("Extracting %s ", shown_name(m.name.c_str()));
    if (m.written < m.size) {
        show_marks(m.written / BUFFER_SIZE);
        extracted_drop(m.file);
        m.file = nullptr;
        error("Unable to write");
    }
    show_marks(pieces_of(m.size));
    const bool damaged = m.crc != m.file_crc;
    if (!m.linked) {
        const bool placed = extracted_place(m.file, true, damaged);
        m.file = nullptr;
        if (!placed) {
            drop_ahead();  // no later member stays on disk
            error("Unable to write");
        }
    }
    member_ends(damaged);
    if (again) {
        start_again_after(std::move(front));
    } else {
        run_of_x.writers->retire(&m);
        release(std::move(front));
    }
    run_of_x.finishing = false;
    return again;
}

bool finish_all() {
    while (!run_of_x.ahead.empty())
        if (finish_front()) return true;
    return false;
}

// A fatal error on the walk's thread, not in a member's turn, on its way to
// the run's top: the members before it end in their turn. True when a member
// before it was made again in its turn and the walk starts again after that
// member: the error is not raised now, the walk meets it again in its course
// after the members between.
bool on_fatal() {
    if (finish_all()) return true;
    run_of_x.finishing = true;  // settled: the error goes on as it is
    return false;
}

// Ends the walk's machinery, also when a fatal error passes on its way to the
// run's top: the workers finish the members they hold and end, and the files
// of the members ahead go without a trace.
struct WalkEnd {
    WalkEnd() = default;
    WalkEnd(const WalkEnd&) = delete;
    WalkEnd& operator=(const WalkEnd&) = delete;
    ~WalkEnd() {
        run_of_x.finishing = false;
        if (run_of_x.writers != nullptr) run_of_x.writers->stop();
        for (auto& m : run_of_x.ahead)
            if (m->file != nullptr) extracted_drop(m->file);
        run_of_x.ahead.clear();
        run_of_x.spare.clear();
        run_of_x.held = 0;
        run_of_x.writers = nullptr;
        run_of_x.decoder = nullptr;
    }
};

std::unique_ptr<Member> new_member(uint32_t size) {
    std::unique_ptr<Member> m;
    if (!run_of_x.spare.empty()) {
        m = std::move(run_of_x.spare.back());
        run_of_x.spare.pop_back();
    } else {
        m = std::make_unique<Member>();
    }
    if (m->capacity < size || m->capacity == 0) {
        m->capacity = size < BUFFER_SIZE ? BUFFER_SIZE : size;
        m->data.reset(new uint8_t[m->capacity]);
    }
    m->file = nullptr;
    m->size = size;
    m->made = false;
    m->decoded = 0;
    m->written = 0;
    m->crc = 0;
    m->depended = false;
    m->failure = nullptr;
    m->linked = false;
    m->stage.store(Member::Stage::writing, std::memory_order_relaxed);
    return m;
}

// The member whose header was just read, counted as count. Members the
// workers cannot take (another method, extension headers, a name that cannot
// be created as it stands) go the one-at-a-time way once every member before
// them has ended; so does every member from one that rested on the history
// before it.
void take_member(int count) {
    if (run_of_x.one_at_a_time) {
        extract_here();
        return;
    }
    const off_t at = ftello(arcfile);
    const off_t end = at + static_cast<off_t>(compsize);
    const bool plain = method_known(header) && get_from_header(ext_size_at(), 2) == 0;
    const std::string folded = plain ? folded_path(member_name()) : std::string();
    if (!plain || meets_one_ahead(folded)) {
        if (finish_all()) return;
        if (!plain) {
            extract_here();
            return;
        }
    }
    const bool streamed = origsize > HELD_MAX;
    const uint32_t held = streamed ? 0 : origsize;
    while (!run_of_x.ahead.empty() &&
           (run_of_x.ahead.size() >= run_of_x.max_ahead || run_of_x.held + held > run_of_x.max_held))
        if (finish_front()) return;
    ExtractedFile* file = extracted_find(member_name());
    if (file == nullptr) {
        if (finish_all()) return;
        extract_here();
        return;
    }
    std::unique_ptr<Member> m = new_member(held);
    m->file = file;
    m->placeable = extracted_target_new(file);
    m->size = origsize;
    m->file_crc = file_crc;
    m->stored = header[METHOD_KIND_AT] == '0';
    m->streamed = streamed;
    m->name = member_name();
    m->folded = folded;
    m->record = at - HEADER_LEAD - headersize;
    m->at = at;
    m->compsize = compsize;
    m->end = end;
    m->count = count;
    // A short member's data, read as the walk passes over it, is decoded from
    // memory.
    m->passed = streamed ? pass_over_data(end) : pass_over_data(end, m->packed);
    run_of_x.held += held;
    run_of_x.writers->hand(m.get());
    run_of_x.ahead.push_back(std::move(m));
}

// One step of the walk: the next member's header and the member it chooses;
// false at the walk's end.
bool walk_on(int argc, char** argv) {
    if (run_of_x.done || !read_header()) return finish_all();
    if (!search(argc, argv)) {
        skip();
        return true;
    }
    run_of_x.count++;
    if (run_of_x.count == run_of_x.nfiles) run_of_x.done = true;
    take_member(run_of_x.count);
    // Members whose files are written are placed as soon as they can be.
    while (!run_of_x.ahead.empty() && run_of_x.writers->is_done(run_of_x.ahead.front().get()))
        if (finish_front()) break;
    return true;
}

}  // namespace

int extract_walk(int argc, char** argv, int nfiles, int workers, int holding) {
    // A large member may be decoded ahead on a thread of its own where a
    // processor is left over by the workers and the walk.
    Decoder::allow_split_threads(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - workers - 1);
    Writers writers(workers, holding, fileno(arcfile));
    // One decoder for the run, whose history and tables go on from member to member.
    auto decoder = std::make_unique<Decoder>();
    run_of_x.decoder = decoder.get();
    run_of_x.history_at = ftello(arcfile);
    run_of_x.one_at_a_time = false;
    run_of_x.writers = &writers;
    const WalkEnd end;
    run_of_x.nfiles = nfiles;
    run_of_x.count = 0;
    run_of_x.done = false;
    run_of_x.held = 0;
    run_of_x.max_ahead = AHEAD_PER_WORKER * static_cast<size_t>(workers);
    run_of_x.max_held = HELD_PER_WORKER * static_cast<size_t>(workers);
    for (bool more = true; more;) {
        try {
            more = walk_on(argc, argv);
        } catch (...) {
            if (run_of_x.finishing || !on_fatal()) throw;
        }
    }
    return run_of_x.count;
}

}  // namespace ku
