// extract_workers.cpp: command x on worker threads: the walk decodes each
// member in its turn into memory, workers make and write its file, and the
// walk's thread writes its console text and puts it in place in the run's order.
#include "extract_workers.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console.h"
#include "decoder.h"
#include "errout.h"
#include "extract_workers_seam.h"
#include "extracted.h"
#include "ku.h"
#include "names.h"
#include "thread_pool.h"

namespace ku {

namespace seam {
void (*extract_worker_begins)(const char* member);
}  // namespace seam

namespace {

// A member larger than this goes the one-at-a-time way, streamed to its file.
constexpr uint32_t HELD_MAX = 256 * 1024;
// Per worker: the members decoded ahead and not yet placed, and their bytes.
constexpr size_t AHEAD_PER_WORKER = 4;
constexpr size_t HELD_PER_WORKER = 256 * 1024;

// What decoding a member leaves for the next one: the ring of history, the
// tables, trees and code lengths. A member the one-at-a-time run would not
// have decoded (declined at the prompt) must leave nothing.
struct DecoderState {
    uint8_t ring[WINDOW_SIZE];
    uint8_t c_len[C_SYMBOLS];
    uint8_t pt_len[PT_SYMBOLS];
    uint16_t c_table[1U << C_TABLE_BITS];
    uint16_t pt_table[1U << PT_TABLE_BITS];
    uint16_t left[TREE_NODES];
    uint16_t right[TREE_NODES];

    void save(Decoder& d) {
        both_ways(d, [](void* mine, void* live, size_t n) { memcpy(mine, live, n); });
    }
    void restore(Decoder& d) {
        both_ways(d, [](void* mine, void* live, size_t n) { memcpy(live, mine, n); });
    }

private:
    template <typename Copy>
    void both_ways(Decoder& d, Copy copy) {
        copy(ring, d.text, sizeof ring);
        copy(c_len, d.c_len, sizeof c_len);
        copy(pt_len, d.pt_len, sizeof pt_len);
        copy(c_table, d.c_table, sizeof c_table);
        copy(pt_table, d.pt_table, sizeof pt_table);
        copy(left, d.left, sizeof left);
        copy(right, d.right, sizeof right);
    }
};

// One member on its way out.
struct Member {
    // Set by the walk's thread before a worker takes it.
    ExtractedFile* file = nullptr;  // its target, found; nullptr once placed or dropped
    std::unique_ptr<uint8_t[]> data;
    uint32_t capacity = 0;
    uint32_t size = 0;
    uint16_t file_crc = 0;
    std::string name;    // the member's name as the archive gives it
    std::string folded;  // its path with '/' alone between parts, upper-cased
    off_t end = 0;       // where the next member's record starts
    int count = 0;       // the walk's count with this member counted
    DecoderState before;
    // Set by the worker; read by the walk's thread once done (both under the lock).
    bool made = false;     // its temporary file exists
    uint32_t written = 0;  // bytes of data written to it
    uint16_t crc = 0;
    bool done = false;
};

// The workers: each takes the oldest member handed over and makes and writes
// its file. Where the system gives no thread, the walk's thread does that
// itself as it hands the member over.
class Writers {
public:
    explicit Writers(int n) {
        pool_.start(
            n, [](void* self, int) { static_cast<Writers*>(self)->work(); }, this);
    }
    ~Writers() { stop(); }
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    // Wake-ups go only to a thread that sleeps, and to a sleeping worker only
    // once a few members wait for it or the walk waits: a wake-up costs the
    // walk's thread more than a small member's file costs a worker, and a
    // busy worker takes the next member when it is done.
    void hand(Member* m) {
        if (pool_.size() == 0) {
            write_member(m);
            return;
        }
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mu_);
            queue_.push_back(m);
            wake = idle_ != 0 && queue_.size() >= BATCH;
        }
        if (wake) wake_.notify_one();
    }
    bool is_done(const Member* m) {
        std::lock_guard<std::mutex> lock(mu_);
        return m->done;
    }
    void wait(const Member* m) {
        std::unique_lock<std::mutex> lock(mu_);
        if (m->done) return;
        if (idle_ != 0 && !queue_.empty()) wake_.notify_all();
        waiting_ = true;
        finished_.wait(lock, [m] { return m->done; });
        waiting_ = false;
    }
    // Lets each worker finish the member it holds, then ends them; members
    // still queued are marked done untouched.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return;
            stopping_ = true;
            for (Member* m : queue_) m->done = true;
            queue_.clear();
        }
        wake_.notify_all();
        pool_.join();
    }

private:
    static constexpr size_t BATCH = 8;
    void work();
    void write_member(Member* m);

    std::mutex mu_;
    std::condition_variable wake_, finished_;
    std::deque<Member*> queue_;
    int idle_ = 0;          // workers asleep for want of a member
    bool waiting_ = false;  // the walk asleep until a member is done
    bool stopping_ = false;
    ThreadPool pool_;
};

// Writes the member's data to its file, as much as will go.
uint32_t write_data(int fd, const uint8_t* p, uint32_t n) {
    uint32_t done = 0;
    while (done < n) {
        const ssize_t w = write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<uint32_t>(w);
    }
    return done;
}

// Makes the member's file (an unnamed one only: a file that needs a name is
// made in the member's turn on the walk's thread) and writes its data.
// A member whose file a worker could not make (anything thrown on the way
// counts so) is made again in its turn on the walk's thread, where what stops
// it there is met as one at a time meets it.
void Writers::write_member(Member* m) {
    bool made = false;
    uint32_t written = 0;
    try {
        if (seam::extract_worker_begins != nullptr) seam::extract_worker_begins(m->name.c_str());
        made = extracted_make(m->file, true);
        written = made ? write_data(extracted_fd(m->file), m->data.get(), m->size) : 0;
    } catch (...) {
        made = false;
        written = 0;
    }
    uint16_t crc_of = 0;
    update_crc(crc_of, m->data.get(), m->size);
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mu_);
        m->made = made;
        m->written = written;
        m->crc = crc_of;
        m->done = true;
        wake = waiting_;
    }
    if (wake) finished_.notify_all();
}

void Writers::work() {
    for (;;) {
        Member* m;
        {
            std::unique_lock<std::mutex> lock(mu_);
            idle_++;
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            idle_--;
            if (queue_.empty()) return;
            m = queue_.front();
            queue_.pop_front();
        }
        write_member(m);
    }
}

// The walk: its count, the members ahead in the run's order, and the member
// being decoded on the walk's thread.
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
    uint32_t pieces_decoded = 0;  // of the member being decoded
    bool finishing = false;       // a member is in its turn, or the run's end is settled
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
    run_of_x.held -= m->size;
    run_of_x.spare.push_back(std::move(m));
}

// The member's data written to a file the person named, in its turn.
void write_typed(Member& m, FILE* f, const char* name) {
    cprintf("Extracting %s ", shown_name(name));
    setvbuf(f, nullptr, _IONBF, 0);
    const size_t w = m.size ? fwrite(m.data.get(), 1, m.size, f) : 0;
    if (w < m.size) {
        show_marks(static_cast<uint32_t>(w / BUFFER_SIZE));
        error("Unable to write");
    }
    show_marks(pieces_of(m.size));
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
// took on the disk with them.
void drop_ahead() {
    for (auto& later : run_of_x.ahead) run_of_x.writers->wait(later.get());
    while (!run_of_x.ahead.empty()) {
        std::unique_ptr<Member> later = std::move(run_of_x.ahead.front());
        run_of_x.ahead.pop_front();
        release(std::move(later));
    }
}

// The walk goes on after the front member (just finished), with no member
// ahead, from state: as decoding that member left it, or as it stood before it
// when it was not extracted (nullptr: as it stands).
void start_again_after(std::unique_ptr<Member> front, DecoderState* state) {
    if (state != nullptr) state->restore(*run_of_x.decoder);
    drop_ahead();
    if (fseeko(arcfile, front->end, SEEK_SET) != 0) fseeko(arcfile, 0, SEEK_END);
    run_of_x.count = front->count;
    run_of_x.done = run_of_x.count == run_of_x.nfiles;
    release(std::move(front));
}

// The front member in its turn: its console text, its file placed. True when
// the walk starts again after it, the members ahead dropped: they held room on
// the disk that its data lacked, or a name typed at its prompt may be theirs.
bool finish_front() {
    // A fatal error here ends the run at this member: no later one is placed.
    run_of_x.finishing = true;
    std::unique_ptr<Member> front = std::move(run_of_x.ahead.front());
    run_of_x.ahead.pop_front();
    Member& m = *front;
    run_of_x.writers->wait(&m);
    bool again = false;
    std::unique_ptr<DecoderState> after;  // what decoding m left, once the members ahead go
    if (!m.made || m.written < m.size) {
        // Made and written again here, with the disk as one at a time finds it.
        if (!run_of_x.ahead.empty()) {
            after = std::make_unique<DecoderState>(run_of_x.ahead.front()->before);
            drop_ahead();
            again = true;
        }
        m.made = extracted_make(m.file, false);
        if (!m.made) {
            extracted_drop(m.file);
            m.file = nullptr;
            const bool typed = ask_name(m);
            start_again_after(std::move(front), typed ? after.get() : &m.before);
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
    const bool placed = extracted_place(m.file, true, damaged);
    m.file = nullptr;
    if (!placed) error("Unable to write");
    member_ends(damaged);
    if (again)
        start_again_after(std::move(front), after.get());
    else
        release(std::move(front));
    run_of_x.finishing = false;
    return again;
}

bool finish_all() {
    while (!run_of_x.ahead.empty())
        if (finish_front()) return true;
    return false;
}

// A fatal error on the walk's thread, not in a member's turn, on its way to
// the run's top: the members before it end in their turn, then the member
// being decoded shows what one at a time would have shown of it: its line and
// the marks of the pieces written before the error. True when a member before
// it was made again in its turn and the walk starts again after that member:
// the error is not raised now, the walk meets it again in its course after
// the members between.
bool on_fatal(Member* m) {
    if (finish_all()) return true;
    run_of_x.finishing = true;  // settled: the error goes on as it is
    if (m == nullptr) return false;
    cprintf("Extracting %s ", shown_name(m->name.c_str()));
    const uint32_t bytes = run_of_x.pieces_decoded * static_cast<uint32_t>(BUFFER_SIZE);
    const uint32_t n = bytes < m->size ? bytes : m->size;
    const uint32_t w = extracted_make(m->file, false) ? write_data(extracted_fd(m->file), m->data.get(), n) : n;
    extracted_drop(m->file);
    m->file = nullptr;
    show_marks(w / BUFFER_SIZE);
    if (w < n) error("Unable to write");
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
    m->written = 0;
    m->crc = 0;
    m->done = false;
    return m;
}

// The member's data, decoded (or read when stored) into m on this thread,
// leaving the history as the one-at-a-time walk leaves it.
void decode_into(Member& m, bool stored) {
    Decoder& decoder = *run_of_x.decoder;
    run_of_x.pieces_decoded = 0;
    if (!stored) decoder.decode_start(arcfile, compsize);
    uint8_t* const first = m.data.get();
    uint32_t done = 0;
    uint16_t n = 0;
    while (done < m.size) {
        n = static_cast<uint16_t>(m.size - done < BUFFER_SIZE ? m.size - done : BUFFER_SIZE);
        member_piece(decoder, first + done, n, stored);
        done += n;
        run_of_x.pieces_decoded++;
    }
    // The last two stored pieces pass through the ring as the walk passes them.
    if (stored && done > n) decoder.stored_piece(first + done - n - BUFFER_SIZE, BUFFER_SIZE);
    if (stored && done != 0) decoder.stored_piece(first + done - n, n);
}

// The member whose header was just read, counted as count. Members the
// workers cannot take (another method, extension headers, a large one, a
// name that cannot be created as it stands) go the one-at-a-time way once
// every member before them has ended.
void take_member(int count) {
    const off_t end = ftello(arcfile) + static_cast<off_t>(compsize);
    const unsigned method = header[METHOD_KIND_AT];
    const bool plain = (method == '0' || method == '4' || method == '5') && memcmp(header + METHOD_AT, "-lh", 3) == 0 &&
                       header[METHOD_AT + 4] == '-' && get_from_header(ext_size_at(), 2) == 0 && origsize <= HELD_MAX;
    const std::string folded = plain ? folded_path(member_name()) : std::string();
    if (!plain || meets_one_ahead(folded)) {
        if (finish_all()) return;
        if (!plain) {
            extract(*run_of_x.decoder, 1);
            return;
        }
    }
    while (!run_of_x.ahead.empty() &&
           (run_of_x.ahead.size() >= run_of_x.max_ahead || run_of_x.held + origsize > run_of_x.max_held))
        if (finish_front()) return;
    ExtractedFile* file = extracted_find(member_name());
    if (file == nullptr) {
        if (finish_all()) return;
        extract(*run_of_x.decoder, 1);
        return;
    }
    std::unique_ptr<Member> m = new_member(origsize);
    m->file = file;
    m->file_crc = file_crc;
    m->name = member_name();
    m->folded = folded;
    m->end = end;
    m->count = count;
    m->before.save(*run_of_x.decoder);
    try {
        decode_into(*m, method == '0');
    } catch (...) {
        if (!on_fatal(m.get())) throw;
        extracted_drop(m->file);
        return;
    }
    if (ftello(arcfile) != end && fseeko(arcfile, end, SEEK_SET) != 0) fseeko(arcfile, 0, SEEK_END);
    run_of_x.held += m->size;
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

int extract_walk(int argc, char** argv, int nfiles, int workers) {
    Writers writers(workers);
    // One decoder for the run, whose history and tables go on from member to member.
    auto decoder = std::make_unique<Decoder>();
    run_of_x.decoder = decoder.get();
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
            if (run_of_x.finishing || !on_fatal(nullptr)) throw;
        }
    }
    return run_of_x.count;
}

}  // namespace ku
