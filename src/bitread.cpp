// bitread.cpp: the decoder's bit reader: init_getbits and fillbuf over the
// member's compressed bytes, read from its source in blocks that never pass the member.
#include "bitread.h"

#include "decoder.h"
#include "reads.h"

namespace ku {

void Decoder::top_up() {
    const size_t keep = static_cast<size_t>(end - next);
    memmove(inbuf, next, keep);
    base += static_cast<uint64_t>(next - inbuf);
    next = inbuf;
    uint8_t* fill = inbuf + keep;
    size_t room = BLOCK - keep;
    if (failed) {
        end = fill;
        return;
    }
    if (unread != 0) {
        const size_t want = room < unread ? room : unread;
        size_t got = 0;
        const bool read = read_source(fill, want, got);
        fill += got;
        room -= got;
        unread -= static_cast<uint32_t>(got);
        if (got < want) {
            if (!read) {
                failed = true;
                end = fill;
                return;
            }
            ones = unread;  // end of file inside the member: each missing byte reads as 255
            unread = 0;
        }
    }
    if (unread == 0) {
        size_t k = room < PAD ? room : PAD;
        if (ones != 0) {
            if (k > ones) k = ones;
            memset(fill, 0xFF, k);
            ones -= static_cast<uint32_t>(k);
        } else {
            memset(fill, 0, k);  // past the member: zeros, nothing read
        }
        fill += k;
    }
    end = fill;
}

void Decoder::publish() {
    bitbuf = static_cast<uint16_t>(window >> 48);
    const uint64_t wanted = (consumed() + 16 + 7) / 8;
    compsize = wanted >= initial ? 0 : initial - static_cast<uint32_t>(wanted);
}

// A byte that cannot be had (the read failed there) ends the run, as that
// byte's read would.
void Decoder::want_bits(int n) {
    while (bits < n) {
        if (next == end) {
            top_up();
            if (next == end) error("Can't read");
        }
        window |= static_cast<uint64_t>(*next++) << (56 - bits);
        bits += 8;
    }
}

bool Decoder::read_source(uint8_t* to, size_t n, size_t& got) {
    if (source != nullptr) {
        got = fread(to, 1, n, source);
        return got == n || !ferror(source);
    }
    const bool read = read_at(source_fd, to, n, source_at, got);
    source_at += static_cast<off_t>(got);
    return read;
}

void Decoder::init_getbits(FILE* from, uint32_t size) {
    source = from;
    source_fd = -1;
    begin_member(size);
}

void Decoder::init_getbits(int from, off_t at, uint32_t size) {
    source = nullptr;
    source_fd = from;
    source_at = at;
    begin_member(size);
}

void Decoder::begin_member(uint32_t size) {
    window = 0;
    bits = 0;
    next = end = inbuf;
    base = 0;
    initial = size;
    unread = size;
    ones = 0;
    failed = false;
    want_bits(16);
    publish();
}

void Decoder::fillbuf(int n) {
    want_bits(n + 16);
    window <<= n;
    bits -= n;
    publish();
}

uint16_t Decoder::getbits(int n) {
    const uint16_t x = n == 0 ? 0 : static_cast<uint16_t>(bitbuf >> (16 - n));
    fillbuf(n);
    return x;
}

}  // namespace ku
