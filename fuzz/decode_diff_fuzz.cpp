// decode_diff_fuzz.cpp: arbitrary bytes as one compressed member, decoded by
// the program and by the tests' plain decoder; every outcome must agree.
//
// After each decode call the bytes, bitbuf and compsize must be the same, a
// fatal end must come in the same call, and a member decoded to its end must
// leave the same 8192 bytes of history.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "../tests/support/refdecode.h"
#include "harness.h"
#include "huf_read.h"
#include "io_seam.h"
#include "ku.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

// Input: a flags byte (bit 0: the member says it holds 3 bytes more than the
// file has; bit 1: reads fail from the byte given by the next byte), that
// byte, 2 bytes of original size (little-endian), then the compressed data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    seam::error_exit = harness::throw_exit;
    const uint8_t flags = data[0];
    const size_t fail_at = flags & 2 ? data[1] : kuref::Decoder::npos;
    const uint32_t wanted = static_cast<uint32_t>(data[2] | (data[3] << 8));
    const uint8_t* member = data + 4;
    const size_t member_size = size - 4;
    const uint32_t stated = static_cast<uint32_t>(member_size) + (flags & 1 ? 3 : 0);

    uint8_t ring[BUFFER_SIZE];
    for (size_t k = 0; k < sizeof ring; k++) ring[k] = static_cast<uint8_t>(k * 7 + (k >> 8));
    const std::string file(reinterpret_cast<const char*>(member), member_size);
    kuref::Decoder ref(file, stated, fail_at, ring);
    memcpy(buffer, ring, sizeof ring);
    // Tables, trees and lengths as at the start of a run, as the reference's.
    memset(&blockreader, 0, sizeof blockreader);
    memset(left, 0, sizeof left);
    memset(right, 0, sizeof right);
    memset(c_len, 0, sizeof c_len);
    memset(pt_len, 0, sizeof pt_len);

    kuref::Source src{&file, fail_at};
    FILE* f = src.open();
    if (!f) return 0;
    arcfile = f;
    compsize = stated;

    bool ref_fatal = false, fatal = false;
    try {
        ref.decode_start();
    } catch (const kuref::Fatal&) {
        ref_fatal = true;
    }
    try {
        decode_start();
    } catch (const harness::FatalExit&) {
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
            decode(n, buffer);
        } catch (const harness::FatalExit&) {
            fatal = true;
        }
        check(ref_fatal == fatal);
        if (!fatal) {
            check(memcmp(ref.ring(), buffer, n) == 0);
            check(ref.bitbuf() == bitbuf && ref.compsize() == compsize);
        }
        remaining -= n;
    }
    if (!fatal) check(memcmp(ref.ring(), buffer, BUFFER_SIZE) == 0);
    check(src.pos <= (member_size < stated ? member_size : stated));
    fclose(f);
    arcfile = nullptr;
    return 0;
}
