// decode_thread_fuzz.cpp: arbitrary bytes as one large compressed member,
// decoded on one thread and then ahead on a thread of its own: the same pieces,
// the same depended flags and the same fatal error at the same piece.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "decoder.h"
#include "harness.h"
#include "ku.h"

using namespace ku;

namespace {

// Every piece, each followed by the depended flag, and the fatal message.
std::string decode_all(const uint8_t* data, size_t size, uint32_t decoded, bool split) {
    harness::Span span{data, size, 0};
    FILE* f = span.open();
    if (!f) __builtin_trap();
    std::string got;
    auto d = std::make_unique<Decoder>();
    Decoder::allow_split_threads(split ? 1 : 0);
    static uint8_t piece[BUFFER_SIZE];
    try {
        // Told it packs no tighter than its size, every input is decoded split.
        d->split_next(decoded, decoded);
        d->decode_start(f, static_cast<uint32_t>(size));
        if (d->split() != split) __builtin_trap();
        for (uint32_t left = decoded; left != 0;) {
            const uint16_t n = piece_of(left);
            d->decode(n, piece);
            got.append(reinterpret_cast<const char*>(piece), n);
            got += d->depended ? 'D' : '-';
            left -= n;
        }
    } catch (const FatalError& e) {
        got += e.message();
        got += d->depended ? 'D' : '-';
    }
    d.reset();
    fclose(f);
    return got;
}

}  // namespace

// Input: 1 byte that sets the original size (2 MiB and up to 1 MiB more),
// then the compressed data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint32_t decoded = (2U << 20) + data[0] * 4111U;
    if (decode_all(data + 1, size - 1, decoded, false) != decode_all(data + 1, size - 1, decoded, true))
        __builtin_trap();
    return 0;
}
