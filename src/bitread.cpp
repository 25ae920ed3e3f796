// bitread.cpp: the bit reader: init_getbits and fillbuf over the member's
// compressed bytes, read from arcfile in blocks that never pass the member.
#include "bitread.h"

BitReader bitreader;

void BitReader::top_up() {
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
        const size_t got = fread(fill, 1, want, arcfile);
        fill += got;
        room -= got;
        unread -= static_cast<uint32_t>(got);
        if (got < want) {
            if (ferror(arcfile)) {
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

void BitReader::publish() {
    bitbuf = static_cast<uint16_t>(window >> 48);
    const uint64_t wanted = (consumed() + 16 + 7) / 8;
    compsize = wanted >= initial ? 0 : initial - static_cast<uint32_t>(wanted);
}

namespace {

// Brings bytes into the window until it holds at least n bits. A byte that
// cannot be had (the read failed there) ends the run, as that byte's read would.
void want_bits(BitReader& b, int n) {
    while (b.bits < n) {
        if (b.next == b.end) {
            b.top_up();
            if (b.next == b.end) error("Can't read");
        }
        b.window |= static_cast<uint64_t>(*b.next++) << (56 - b.bits);
        b.bits += 8;
    }
}

}  // namespace

void init_getbits() {
    BitReader& b = bitreader;
    b.window = 0;
    b.bits = 0;
    b.next = b.end = b.inbuf;
    b.base = 0;
    b.initial = compsize;
    b.unread = compsize;
    b.ones = 0;
    b.failed = false;
    want_bits(b, 16);
    b.publish();
}

// Consumes n bits (0 to 31) and keeps 16 or more in the window.
void fillbuf(int16_t n) {
    BitReader& b = bitreader;
    want_bits(b, n + 16);
    b.window <<= n;
    b.bits -= n;
    b.publish();
}
