// decode_fuzz.cpp: feeds arbitrary bytes to the decoder as one compressed
// member of an arbitrary original size; it must end cleanly or with its message.
#include <sys/types.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "decoder.h"
#include "harness.h"
#include "ku.h"

using namespace ku;

// Input: 2 bytes of original size (little-endian, up to 65535, so that a member
// spans several 8192-byte pieces), then the compressed data. The low bit of the
// first byte makes the member say it holds 3 bytes more than the file has.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint32_t remaining = static_cast<uint32_t>(data[0] | (data[1] << 8));
    harness::Span span{data + 2, size - 2, 0};
    FILE* f = span.open();
    if (!f) return 0;
    setvbuf(f, nullptr, _IONBF, 0);  // so that span.pos counts exactly the bytes taken
    const uint32_t stated = static_cast<uint32_t>(size - 2) + (data[0] & 1 ? 3 : 0);
    const size_t member_bytes = size - 2 < stated ? size - 2 : stated;
    auto d = std::make_unique<Decoder>();
    static uint8_t piece[BUFFER_SIZE];
    try {
        d->decode_start(f, stated);
        while (remaining != 0) {
            uint16_t n = static_cast<uint16_t>(remaining < BUFFER_SIZE ? remaining : BUFFER_SIZE);
            d->decode(n, piece);
            remaining -= n;
        }
    } catch (const FatalError&) {
    }
    if (span.pos > member_bytes) __builtin_trap();  // never a byte beyond the member
    fclose(f);
    return 0;
}
