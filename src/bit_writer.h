// bit_writer.h: the bit writer of a member's compressed data, bit fields most
// significant bit first, and the byte accounting of its cut-off rule.
#pragma once

#include <cstdint>
#include <cstdio>

namespace ku {

// A byte that would make the compressed data longer than the input read so far
// is dropped and the member is marked unpackable; nothing after it matters.
struct BitWriter {
    FILE* outfile = nullptr;  // where the member's compressed data goes
    uint32_t compsize = 0;    // bytes of compressed data written
    uint32_t origsize = 0;    // bytes of input read (the reader counts them here)
    int16_t unpackable = 0;   // a byte was dropped: the member is to be stored
    uint16_t subbitbuf = 0;   // the byte being assembled, in the low 8 bits
    int bitcount = 0;         // free bit positions of subbitbuf, 1 to 8

    // Starts a member's bit stream: nothing pending.
    void init_putbits();
    // Appends the n (0 to 16) low bits of x, which has no bit set above them.
    void putbits(int n, uint16_t x);
};

}  // namespace ku
