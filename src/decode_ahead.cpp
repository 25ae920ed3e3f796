// decode_ahead.cpp: the workers that decode members ahead of their turn: each
// takes the oldest batch handed over and decodes its members into its own
// slabs, which the walk's thread takes in order and gives back.
#include "decode_ahead.h"

#include <unistd.h>

#include <new>
#include <optional>

#include "decoder.h"
#include "ku.h"
#include "member_data.h"

namespace ku {

DecodeAhead::DecodeAhead(int workers, int archive_fd) {
    for (int k = 0; k < workers; k++) {
        auto w = std::make_unique<Worker>();
        // A descriptor of its own where there is one to have; reads by
        // offset may share the walk's.
        w->own_fd = dup(archive_fd);
        w->fd = w->own_fd >= 0 ? w->own_fd : archive_fd;
        workers_.push_back(std::move(w));
    }
    // The first worker's decoder and slabs now, so that one worker at least
    // can decode; each other's on its thread once it has a batch to decode,
    // so that a run with few members makes few.
    if (workers_.empty() || !equip(0)) workers_.clear();
}

// Gives worker k its decoder and slabs; false when there is no memory for them.
bool DecodeAhead::equip(int k) {
    Worker& w = *workers_[static_cast<size_t>(k)];
    try {
        w.decoder = std::make_unique<Decoder>();
        for (int n = 0; n < SLABS_PER_WORKER; n++) {
            auto s = std::make_unique<Slab>();
            s->bytes.reset(new uint8_t[Slab::SIZE]);
            s->owner = k;
            w.slabs.push_back(std::move(s));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    Lock lock(mu_);
    for (auto& s : w.slabs) w.free.push_back(s.get());
    return true;
}

DecodeAhead::~DecodeAhead() {
    stop();
    for (auto& w : workers_)
        if (w->own_fd >= 0) close(w->own_fd);
}

void DecodeAhead::stop() {
    {
        Lock lock(mu_);
        stopping_ = true;
        halt_ = true;
    }
    work_.notify_all();
    for (auto& w : workers_) w->slab_back.notify_all();
    pool_.join();
}

Batch* DecodeAhead::new_batch() {
    Batch* b;
    if (!spare_.empty()) {
        b = spare_.back();
        spare_.pop_back();
    } else {
        batches_.push_back(std::make_unique<Batch>());
        b = batches_.back().get();
        b->members.resize(Batch::MEMBERS);
    }
    b->used = 0;
    b->bytes = 0;
    b->finished = false;
    return b;
}

void DecodeAhead::give_back(Batch* b) { spare_.push_back(b); }

bool DecodeAhead::hand(Batch* b) {
    bool start;
    {
        Lock lock(mu_);
        queue_.push_back(b);
        start = queue_.size() > static_cast<size_t>(idle_);
    }
    // A worker more only for a batch that no worker waits for: a run of
    // few batches starts few threads.
    if (start && pool_.size() < running())
        pool_.add([](void* self, int k) { static_cast<DecodeAhead*>(self)->work(k); }, this);
    work_.notify_one();
    if (pool_.size() != 0) return true;
    Lock lock(mu_);
    queue_.pop_back();
    return false;
}

Slab* DecodeAhead::next(Batch* b, bool wait) {
    Lock lock(mu_);
    while (b->ready.empty() && !b->finished) {
        if (!wait) return nullptr;
        waiting_ = true;
        lock.wait(ready_);
        waiting_ = false;
    }
    if (b->ready.empty()) return nullptr;
    Slab* s = b->ready.front();
    b->ready.pop_front();
    return s;
}

bool DecodeAhead::finished(Batch* b) {
    Lock lock(mu_);
    return b->finished && b->ready.empty();
}

void DecodeAhead::give_back(Slab* s) {
    s->size = 0;
    s->spans.clear();
    Worker& w = *workers_[static_cast<size_t>(s->owner)];
    bool wake;
    {
        Lock lock(mu_);
        w.free.push_back(s);
        wake = w.wants;
    }
    if (wake) w.slab_back.notify_one();
}

void DecodeAhead::publish(Batch& b, Slab* s, bool final) {
    bool wake;
    {
        Lock lock(mu_);
        if (s != nullptr) b.ready.push_back(s);
        if (final) b.finished = true;
        wake = waiting_;
    }
    if (wake) ready_.notify_one();
}

// One of worker k's slabs once the walk has given it back; nullptr at the stop.
Slab* DecodeAhead::take_free(int k) {
    Worker& w = *workers_[static_cast<size_t>(k)];
    Lock lock(mu_);
    w.wants = true;
    while (!stopping_ && w.free.empty()) lock.wait(w.slab_back);
    w.wants = false;
    if (stopping_) return nullptr;
    Slab* s = w.free.back();
    w.free.pop_back();
    return s;
}

void DecodeAhead::work(int k) {
    Worker& w = *workers_[static_cast<size_t>(k)];
    for (;;) {
        Batch* b;
        {
            Lock lock(mu_);
            idle_++;
            while (!stopping_ && queue_.empty()) lock.wait(work_);
            idle_--;
            if (stopping_) return;
            if (w.decoder == nullptr) {
                // Its first batch: the others decode without it when there
                // is no memory for its decoder.
                lock.unlock();
                if (!equip(k)) return;
                continue;
            }
            b = queue_.front();
            queue_.pop_front();
        }
        run_batch(k, *w.decoder, *b);
    }
}

void DecodeAhead::run_batch(int k, Decoder& d, Batch& b) {
    Slab* s = take_free(k);
    if (s == nullptr) return;
    for (uint32_t i = 0; i < b.used; i++) {
        if (!decode_member(k, d, b, i, s)) return;  // the stop
        const AheadMember& m = b.members[i];
        // A member whose bytes need its turn, or that ends the run in its
        // turn: nothing after it in the batch is needed.
        if (m.depended || m.failure || (m.known && !m.ext_sound)) break;
    }
    publish(b, s, true);
}

// Decodes member index of b piece by piece into slabs (reads it, when stored,
// as many pieces at once as the slab holds), handing each full one over;
// false at the stop. A piece counts once
// it is whole and rests on the member's own data alone.
bool DecodeAhead::decode_member(int k, Decoder& d, Batch& b, uint32_t index, Slab*& s) {
    AheadMember& m = b.members[index];
    auto span = [&]() -> Span& {
        if (s->spans.empty() || s->spans.back().member != index) s->spans.push_back(Span{index, 0, false});
        return s->spans.back();
    };
    m.crc = 0;
    m.depended = false;
    m.failure = nullptr;
    if (m.known && m.ext_sound) {
        const int fd = workers_[static_cast<size_t>(k)]->fd;
        std::optional<PieceReader> reader;
        try {
            reader.emplace(d, fd, m.data, m.compsize, m.method == '0');
            for (uint32_t left = m.origsize; left != 0;) {
                if (Slab::SIZE - s->size < piece_of(left)) {
                    publish(b, s, false);
                    s = take_free(k);
                    if (s == nullptr) return false;
                }
                uint8_t* to = s->bytes.get() + s->size;
                uint32_t n;
                if (!reader->next(to, left, Slab::SIZE - s->size, n)) {
                    m.depended = true;
                    break;
                }
                update_crc(m.crc, to, n);
                s->size += n;
                span().bytes += n;
                left -= n;
                if (halt_) return false;
            }
        } catch (...) {
            keep_failure(m, reader);
        }
    }
    span().last = true;
    return true;
}

}  // namespace ku
