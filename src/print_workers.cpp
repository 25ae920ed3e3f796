// print_workers.cpp: command p on worker threads: the walk reads the headers
// and hands the members over in batches, workers decode them, and the walk's
// thread writes their bytes and console text in the run's order.
#include "print_workers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "console.h"
#include "decode_ahead.h"
#include "decoder.h"
#include "display.h"
#include "errout.h"
#include "history.h"
#include "ku.h"
#include "member_data.h"
#include "name_args.h"
#include "writes.h"

namespace ku {

namespace {

// Batches handed over and not yet written, per worker.
constexpr size_t BATCHES_PER_WORKER = 3;

// Whether the console text of each member must go out before the member's
// bytes, as one at a time sends them: when standard output and standard error
// reach one file, pipe or terminal, and when standard output is a pipe or a
// terminal, whose reader may go (the run then ends with the text of every
// member before shown) or show it beside the console. Into a file of its own
// or the null device the bytes of many members go in one write and the
// console text follows in its own blocks.
bool in_step_with_console() {
    if (!stdout_file_or_null()) return true;
    struct stat o, e;
    if (fstat(1, &o) != 0 || fstat(2, &e) != 0) return true;
    return o.st_dev == e.st_dev && o.st_ino == e.st_ino;
}

class PrintRun {
public:
    PrintRun(int argc, char** argv, int nfiles, int workers)
        : argc_(argc),
          argv_(argv),
          nfiles_(nfiles),
          fd_(fileno(arcfile)),
          first_(ftello(arcfile)),
          in_step_(in_step_with_console()),
          ahead_(workers, fd_),
          max_batches_(BATCHES_PER_WORKER * static_cast<size_t>(ahead_.running())) {}

    // The whole walk; gives its count.
    int run();

private:
    bool next_header();
    bool walk_on();
    void take_member();
    void hand_batch();
    bool write_front(bool wait);
    void write_all();
    bool write_slab(Batch& b, Slab& s);
    void show_first_lines(const AheadMember& m);
    void ends(const AheadMember& m);
    void in_turn_from(AheadMember& m);
    void one_at_a_time(Decoder& decoder);
    void run_alone();

    int argc_;
    char** argv_;
    int nfiles_;
    int fd_;
    off_t first_;  // the walk's first record
    bool in_step_;
    DecodeAhead ahead_;
    size_t max_batches_;
    int count_ = 0;
    bool done_ = false;    // the walk has reached its last chosen member
    bool over_ = false;    // the rest of the run went one at a time
    bool handed_ = false;  // a batch has gone to the workers
    Batch* filling_ = nullptr;
    std::deque<Batch*> order_;  // handed over, in the run's order
};

int PrintRun::run() {
    if (ahead_.running() == 0) {
        auto decoder = std::make_unique<Decoder>();
        one_at_a_time(*decoder);
        return count_;
    }
    while (walk_on()) {
    }
    return count_;
}

// The next header; false at the walk's end. A fatal error of the walk (a
// damaged header) comes after the members before it, in their turn, which may
// end the run first: when one of them took the rest of the run one at a time,
// that walk met the header itself.
bool PrintRun::next_header() {
    try {
        return read_header() != 0;
    } catch (...) {
        // Nothing handed over yet: the run one at a time meets the header itself.
        if (!handed_) {
            run_alone();
            return false;
        }
        if (filling_ != nullptr && filling_->used != 0) hand_batch();
        write_all();
        if (over_) return false;
        throw;
    }
}

// One step of the walk: the next header and the member it chooses; false at
// the walk's end, with every member written.
bool PrintRun::walk_on() {
    if (over_) return false;
    if (done_ || !next_header()) {
        if (order_.empty() && !handed_) {
            // One batch for the whole run: no thread pays for it.
            run_alone();
            return false;
        }
        if (filling_ != nullptr && filling_->used != 0) hand_batch();
        write_all();
        return false;
    }
    if (!search(argc_, argv_)) {
        skip();
        return true;
    }
    count_++;
    if (count_ == nfiles_) done_ = true;
    take_member();
    while (!over_ && order_.size() >= max_batches_) write_front(true);
    return true;
}

// The member whose header was just read, into the batch being filled; the
// archive stream goes to the next record.
void PrintRun::take_member() {
    const uint32_t size = origsize;
    if (filling_ != nullptr && filling_->used != 0 &&
        (filling_->used == Batch::MEMBERS || filling_->bytes + size > Slab::SIZE)) {
        hand_batch();
        if (over_) return;
    }
    if (filling_ == nullptr) filling_ = ahead_.new_batch();
    AheadMember& m = filling_->members[filling_->used];
    m.name = member_name();
    m.ext_at = ftello(arcfile);
    m.record = m.ext_at - HEADER_LEAD - headersize;
    m.end = m.ext_at + static_cast<off_t>(compsize);
    m.origsize = size;
    m.compsize = compsize;
    m.file_crc = file_crc;
    m.method = header[METHOD_KIND_AT];
    m.known = method_known(header);
    m.first_ext = static_cast<uint16_t>(get_from_header(ext_size_at(), 2));
    m.data = m.ext_at;
    m.ext_sound = m.known && pass_extensions(fd_, m.data, m.first_ext, m.compsize, false);
    m.count = count_;
    m.shown = false;
    m.written = 0;
    filling_->used++;
    filling_->bytes += size;
    pass_over_data(m.end);
    // A large member goes over at once, but for the run's first: the run may
    // hold no other, and then no thread pays for it.
    if (size > Slab::SIZE && handed_) hand_batch();
}

void PrintRun::hand_batch() {
    if (!ahead_.hand(filling_)) {
        // No thread at all for the first batch: nothing is out yet.
        run_alone();
        return;
    }
    handed_ = true;
    order_.push_back(filling_);
    filling_ = nullptr;
    // What is made already goes out while the workers go on.
    while (!over_ && !order_.empty() && write_front(false)) {
    }
}

// Writes the front batch's next slab (waiting for it with wait); false when
// none was ready. A batch whose last slab is written is given back.
bool PrintRun::write_front(bool wait) {
    Batch* b = order_.front();
    Slab* s = ahead_.next(b, wait);
    if (s != nullptr) {
        const bool on = write_slab(*b, *s);
        ahead_.give_back(s);
        if (!on) return false;
    }
    if (ahead_.finished(b)) {
        order_.pop_front();
        ahead_.give_back(b);
        return true;
    }
    return s != nullptr;
}

void PrintRun::write_all() {
    while (!over_ && !order_.empty()) write_front(true);
}

// The first console lines of a member's turn: its name, and the notices of its
// extension blocks (a broken chain ends the run there).
void PrintRun::show_first_lines(const AheadMember& m) {
    cprintf("===== %s =====\r\n", shown_name(m.name.c_str()));
    if (!m.known) return;
    off_t at = m.ext_at;
    uint32_t size = static_cast<uint32_t>(m.end - m.ext_at);
    pass_extensions(fd_, at, m.first_ext, size, true);
}

// The member's last console lines, once all its bytes are out.
void PrintRun::ends(const AheadMember& m) {
    if (!m.known) {
        cprintf("Unknown method: %u\r\n", static_cast<unsigned>(m.method));
        run_status = 1;
        cprintf("\r\n");
        if (m.file_crc != 0) cprintf("CRC error\r\n");
        return;
    }
    member_ends(m.crc != m.file_crc);
}

// Writes the slab's bytes and the console text of the members it holds, in
// their turn; false when the run went on one at a time from one of them.
bool PrintRun::write_slab(Batch& b, Slab& s) {
    const uint8_t* at = s.bytes.get();
    size_t out = 0;  // bytes of the slab written (into another destination: all at once)
    if (!in_step_) out = write_most(1, at, s.size);
    size_t through = 0;  // bytes of the slab whose members' turn has come
    for (const Span& span : s.spans) {
        AheadMember& m = b.members[span.member];
        if (!m.shown) {
            m.shown = true;
            show_first_lines(m);
        }
        if (in_step_ && span.bytes != 0) {
            console_flush();
            out += write_most(1, at + through, span.bytes);
        }
        through += span.bytes;
        if (out < through) error("Unable to write");
        m.written += span.bytes;
        if (!span.last) continue;
        if (m.depended) {
            in_turn_from(m);
            return false;
        }
        if (m.failure) std::rethrow_exception(m.failure);
        ends(m);
    }
    return true;
}

// A member whose bytes rest on the history before it: the workers stop, the
// decoder is brought to the state the one-at-a-time walk leaves before it, the
// member is decoded again (its bytes already written are not written twice),
// and the run goes on one at a time.
void PrintRun::in_turn_from(AheadMember& m) {
    ahead_.stop();
    over_ = true;
    auto decoder = std::make_unique<Decoder>();
    replay_history(*decoder, fd_, first_, m.record);
    uint8_t piece[BUFFER_SIZE];
    uint16_t crc_of = 0;
    decoder->decode_start(fd_, m.data, m.compsize);
    uint32_t done = 0;
    for (uint32_t left = m.origsize; left != 0;) {
        const uint16_t n = piece_of(left);
        decoder->decode(n, piece);
        update_crc(crc_of, piece, n);
        if (done + n > m.written) {
            const uint32_t skip_n = done < m.written ? m.written - done : 0;
            console_flush();
            if (write_most(1, piece + skip_n, n - skip_n) < n - skip_n) error("Unable to write");
        }
        done += n;
        left -= n;
    }
    member_ends(crc_of != m.file_crc);
    if (fseeko(arcfile, m.end, SEEK_SET) != 0) fseeko(arcfile, 0, SEEK_END);
    count_ = m.count;
    done_ = count_ == nfiles_;
    one_at_a_time(*decoder);
}

// The whole run one at a time from its first record, before anything is
// out: as one at a time runs it, with no worker.
void PrintRun::run_alone() {
    over_ = true;
    if (fseeko(arcfile, first_, SEEK_SET) != 0) error("Can't read");
    count_ = 0;
    done_ = false;
    auto decoder = std::make_unique<Decoder>();
    one_at_a_time(*decoder);
}

// The rest of the walk one at a time, with decoder as the members before
// left it.
void PrintRun::one_at_a_time(Decoder& decoder) {
    while (!done_ && read_header()) {
        if (!search(argc_, argv_)) {
            skip();
            continue;
        }
        extract(decoder, 0);
        count_++;
        if (count_ == nfiles_) done_ = true;
    }
}

}  // namespace

int print_walk(int argc, char** argv, int nfiles, int workers) {
    PrintRun run(argc, argv, nfiles, workers);
    return run.run();
}

}  // namespace ku
