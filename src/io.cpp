// io.cpp: the fatal-error exit, the CRC-keeping block reads and writes, and the
// bit writer into the archive stream with its byte accounting.
#include <cstdarg>
#include <cstdlib>

#include "errout.h"
#include "io_seam.h"
#include "ku.h"

namespace {

// The bit writer of one compressing thread.
struct BitWriter {
    uint16_t subbitbuf;  // the byte being assembled
    int16_t bitcount;    // free bit positions of subbitbuf
};
thread_local BitWriter bits;

// 16-bit shifts where a shift by 16 places or more gives 0.
inline uint16_t shl16(uint16_t v, int s) { return s >= 16 ? 0 : static_cast<uint16_t>(v << s); }
inline uint16_t shr16(uint16_t v, int s) { return s >= 16 ? 0 : static_cast<uint16_t>(v >> s); }

// The cut-off rule: a byte that would make the compressed data longer than the
// input read so far is dropped and the member is marked unpackable.
inline void emit(uint16_t byte) {
    if (compsize < origsize) {
        putc_unlocked(byte & 0xFF, outfile);
        compsize++;
    } else {
        unpackable = 1;
    }
}

}  // namespace

namespace seam {
void (*error_exit)(int status) = exit;
}  // namespace seam

void (*before_fatal)();

void error(const char* fmt, ...) {
    if (before_fatal) {
        void (*first)() = before_fatal;
        before_fatal = nullptr;
        first();
    }
    char text[1024];
    text[0] = '\n';
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(text + 1, sizeof text - 2, fmt, args);
    va_end(args);
    size_t length = 1 + (n < 0 ? 0 : n > static_cast<int>(sizeof text) - 3 ? sizeof text - 3 : static_cast<size_t>(n));
    text[length++] = '\n';
    err_fatal(text, length);
    seam::error_exit(1);
    exit(1);
}

int16_t fread_crc(uint8_t* p, int16_t n, FILE* f) {
    size_t m = n > 0 ? fread(p, 1, static_cast<size_t>(n), f) : 0;
    origsize += static_cast<uint32_t>(m);
    update_crc(p, static_cast<uint32_t>(m));
    return static_cast<int16_t>(m);
}

void fwrite_crc(const uint8_t* p, int16_t n, FILE* f) {
    size_t m = n > 0 ? fwrite(p, 1, static_cast<size_t>(n), f) : 0;
    if (static_cast<uint16_t>(m) < static_cast<uint16_t>(n)) error("Unable to write");
    update_crc(p, static_cast<uint32_t>(n > 0 ? n : 0));
}

void init_putbits() {
    bits.bitcount = 8;
    bits.subbitbuf = 0;
}

void putbits(int16_t n, uint16_t x) {
    if (n < bits.bitcount) {
        bits.bitcount = static_cast<int16_t>(bits.bitcount - n);
        bits.subbitbuf |= shl16(x, bits.bitcount);
        return;
    }
    n = static_cast<int16_t>(n - bits.bitcount);
    emit(bits.subbitbuf | shr16(x, n));
    if (n < 8) {
        bits.bitcount = static_cast<int16_t>(8 - n);
        bits.subbitbuf = shl16(x, bits.bitcount);
    } else {
        emit(shr16(x, n - 8));
        bits.bitcount = static_cast<int16_t>(16 - n);
        bits.subbitbuf = shl16(x, bits.bitcount);
    }
}
