// bit_writer.cpp: bit fields packed into bytes from the most significant bit,
// each byte written only while the compressed data stays within the input's size.
#include "bit_writer.h"

namespace ku {

namespace {

// 16-bit shifts where a shift by 16 places or more gives 0.
inline uint16_t shl16(uint16_t v, int s) { return s >= 16 ? 0 : static_cast<uint16_t>(v << s); }
inline uint16_t shr16(uint16_t v, int s) { return s >= 16 ? 0 : static_cast<uint16_t>(v >> s); }

// The cut-off rule: a byte that would make the compressed data longer than the
// input read so far is dropped and the member is marked unpackable.
inline void emit(BitWriter& w, uint16_t byte) {
    if (w.compsize < w.origsize) {
        putc_unlocked(byte & 0xFF, w.outfile);
        w.compsize++;
    } else {
        w.unpackable = 1;
    }
}

}  // namespace

void BitWriter::init_putbits() {
    bitcount = 8;
    subbitbuf = 0;
}

void BitWriter::putbits(int n, uint16_t x) {
    if (n < bitcount) {
        bitcount -= n;
        subbitbuf |= shl16(x, bitcount);
        return;
    }
    n -= bitcount;
    emit(*this, subbitbuf | shr16(x, n));
    if (n < 8) {
        bitcount = 8 - n;
        subbitbuf = shl16(x, bitcount);
    } else {
        emit(*this, shr16(x, n - 8));
        bitcount = 16 - n;
        subbitbuf = shl16(x, bitcount);
    }
}

}  // namespace ku
