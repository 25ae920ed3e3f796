// decode_diff_fuzz.cpp: arbitrary bytes as one compressed member, decoded by
// the program and by the tests' plain decoder; every outcome must agree.
//
// After each decode call the bytes, bitbuf and compsize must be the same, a
// fatal end must come in the same call, and a member decoded to its end must
// leave the same 8192 bytes of history, from which a second member may go on.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "../tests/support/refdecode.h"
#include "decoder.h"
#include "harness.h"
#include "ku.h"

using namespace ku;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// One member through both decoders, each going on from what the members before
// it left; false after a fatal end (both must meet it in the same call).
bool one_member(kuref::Decoder& ref, Decoder& d, const std::string& file, uint32_t stated, size_t fail_at,
                uint32_t wanted) {
    ref.member(file, stated, fail_at);
    kuref::Source src{&file, fail_at};
    FILE* f = src.open();
    if (!f) return false;
    static uint8_t piece[BUFFER_SIZE];
    bool ref_fatal = false, fatal = false;
    try {
        ref.decode_start();
    } catch (const kuref::Fatal&) {
        ref_fatal = true;
    }
    try {
        d.decode_start(f, stated);
    } catch (const FatalError&) {
        fatal = true;
    }
    check(ref_fatal == fatal);
    for (uint32_t remaining = wanted; remaining != 0 && !fatal;) {
        const uint16_t n = static_cast<uint16_t>(remaining < BUFFER_SIZE ? remaining : BUFFER_SIZE);
        try {
            ref.decode(n);
        } catch (const kuref::Fatal&) {
            ref_fatal = true;
        }
        try {
            d.decode(n, piece);
        } catch (const FatalError&) {
            fatal = true;
        }
        check(ref_fatal == fatal);
        if (!fatal) {
            check(memcmp(ref.ring(), piece, n) == 0);
            check(ref.bitbuf() == d.bitbuf && ref.compsize() == d.compsize);
        }
        remaining -= n;
    }
    if (!fatal) check(memcmp(ref.ring(), d.ring(), BUFFER_SIZE) == 0);
    const size_t member_size = file.size();
    check(src.pos <= (member_size < stated ? member_size : stated));
    fclose(f);
    return !fatal;
}

}  // namespace

// Input: a flags byte (bit 0: the member says it holds 3 bytes more than the
// file has; bit 1: reads fail from the byte given by the next byte; bit 2: the
// member is decoded twice in a run, the second time going on from the history
// and tables the first left), that byte, 2 bytes of original size
// (little-endian), then the compressed data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t flags = data[0];
    const size_t fail_at = flags & 2 ? data[1] : kuref::Decoder::npos;
    const uint32_t wanted = static_cast<uint32_t>(data[2] | (data[3] << 8));
    const std::string file(reinterpret_cast<const char*>(data + 4), size - 4);
    const uint32_t stated = static_cast<uint32_t>(file.size()) + (flags & 1 ? 3 : 0);

    uint8_t ring[BUFFER_SIZE];
    for (size_t k = 0; k < sizeof ring; k++) ring[k] = static_cast<uint8_t>(k * 7 + (k >> 8));
    kuref::Decoder ref(ring);
    auto d = std::make_unique<Decoder>();
    d->stored_piece(ring, BUFFER_SIZE);
    if (one_member(ref, *d, file, stated, fail_at, wanted) && (flags & 4))
        one_member(ref, *d, file, stated, fail_at, wanted);
    return 0;
}
