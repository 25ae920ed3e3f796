// transcript.cpp: the run's text kept in fixed arrays while the console is shown,
// and written out at the end by write(2) alone, so that a signal handler can too.
#include "transcript.h"

#include <signal.h>

#include <atomic>
#include <cstring>

#include "writes.h"

namespace ku {

namespace {

enum : int { IDLE, KEEPING, WRITTEN };

// Byte k of the run's text stands at head[k] for k below TRANSCRIPT_HEAD and
// at tail[(k - TRANSCRIPT_HEAD) % TRANSCRIPT_TAIL] after it, while it is among
// the last TRANSCRIPT_TAIL bytes.
char head[TRANSCRIPT_HEAD];
char tail[TRANSCRIPT_TAIL];

// The text is kept up to byte `total`; the ring holds bytes from `tail_from`
// on whole. A signal handler runs on the thread that adds (the workers block
// every signal), so ordering the stores against it is all that is needed:
// `tail_from` moves on before ring bytes are overwritten, `total` after new
// bytes are in, and the handler never sees a byte that is half overwritten.
std::atomic<uint64_t> total;
std::atomic<uint64_t> tail_from;
volatile sig_atomic_t state = IDLE;
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the handler reads these");

void fence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// The ring's bytes [from, to) of the run's text, in at most two writes.
bool write_ring(int fd, uint64_t from, uint64_t to) {
    bool ok = true;
    while (from < to) {
        const size_t at = static_cast<size_t>((from - TRANSCRIPT_HEAD) % TRANSCRIPT_TAIL);
        size_t n = TRANSCRIPT_TAIL - at;
        if (n > to - from) n = static_cast<size_t>(to - from);
        ok = write_all(fd, tail + at, n) && ok;
        from += n;
    }
    return ok;
}

char ring_byte(uint64_t k) { return tail[(k - TRANSCRIPT_HEAD) % TRANSCRIPT_TAIL]; }

// "... N bytes left out ...", on a line of its own.
bool write_left_out(int fd, uint64_t n, bool mid_line) {
    char line[64];
    size_t used = 0;
    if (mid_line) {
        line[used++] = '\r';
        line[used++] = '\n';
    }
    memcpy(line + used, "... ", 4);
    used += 4;
    used += decimal_digits(n, line + used);
    static const char rest[] = " bytes left out ...\r\n";
    memcpy(line + used, rest, sizeof rest - 1);
    used += sizeof rest - 1;
    return write_all(fd, line, used);
}

}  // namespace

void transcript_start() {
    state = IDLE;
    fence();
    total.store(0, std::memory_order_relaxed);
    tail_from.store(TRANSCRIPT_HEAD, std::memory_order_relaxed);
    fence();
    state = KEEPING;
}

void transcript_add(const char* text, size_t length) {
    if (state != KEEPING || length == 0) return;
    uint64_t at = total.load(std::memory_order_relaxed);
    if (at < TRANSCRIPT_HEAD) {
        size_t n = TRANSCRIPT_HEAD - static_cast<size_t>(at);
        if (n > length) n = length;
        memcpy(head + at, text, n);
        text += n;
        length -= n;
        at += n;
        fence();
        total.store(at, std::memory_order_relaxed);
        if (length == 0) return;
    }
    const uint64_t end = at + length;
    if (end > TRANSCRIPT_HEAD + TRANSCRIPT_TAIL && end - TRANSCRIPT_TAIL > tail_from.load(std::memory_order_relaxed)) {
        tail_from.store(end - TRANSCRIPT_TAIL, std::memory_order_relaxed);
        fence();
    }
    // Of more than the ring holds, only the last part is kept.
    const uint64_t from = tail_from.load(std::memory_order_relaxed);
    if (at < from) {
        text += from - at;
        at = from;
    }
    while (at < end) {
        const size_t slot = static_cast<size_t>((at - TRANSCRIPT_HEAD) % TRANSCRIPT_TAIL);
        size_t n = TRANSCRIPT_TAIL - slot;
        if (n > end - at) n = static_cast<size_t>(end - at);
        memcpy(tail + slot, text, n);
        text += n;
        at += n;
    }
    fence();
    total.store(end, std::memory_order_relaxed);
}

bool transcript_write(int fd) {
    if (state != KEEPING) return true;
    state = WRITTEN;
    fence();
    const uint64_t end = total.load(std::memory_order_relaxed);
    const uint64_t from = tail_from.load(std::memory_order_relaxed);
    size_t head_end = end < TRANSCRIPT_HEAD ? static_cast<size_t>(end) : TRANSCRIPT_HEAD;
    if (from == TRANSCRIPT_HEAD) {
        // Nothing left out: the text as it came.
        const bool ok = write_all(fd, head, head_end);
        return write_ring(fd, TRANSCRIPT_HEAD, end) && ok;
    }
    // Something was left out: the first part ends after its last whole line
    // and the last part starts at a line's start, where the text has lines.
    for (size_t k = head_end; k > 0; k--) {
        if (head[k - 1] == '\n') {
            head_end = k;
            break;
        }
    }
    uint64_t start = from;
    for (uint64_t k = from; k < end; k++) {
        if (ring_byte(k) == '\n') {
            if (k + 1 < end) start = k + 1;
            break;
        }
    }
    bool ok = write_all(fd, head, head_end);
    ok = write_left_out(fd, start - head_end, head_end > 0 && head[head_end - 1] != '\n') && ok;
    return write_ring(fd, start, end) && ok;
}

}  // namespace ku
