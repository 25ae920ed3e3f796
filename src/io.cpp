// io.cpp: the fatal-error exit, the CRC-keeping block reads and writes, and the
// bit writer into the archive stream with its byte accounting.
#include <cstdarg>
#include <cstdlib>
#include <new>

#include "compressor.h"
#include "errout.h"
#include "io_seam.h"
#include "ku.h"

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

// A block read that counts the bytes read in origsize and keeps crc.
int16_t read_counted(uint8_t* p, int16_t n, FILE* f, uint32_t& origsize_of, uint16_t& crc_of) {
    size_t m = n > 0 ? fread(p, 1, static_cast<size_t>(n), f) : 0;
    origsize_of += static_cast<uint32_t>(m);
    update_crc(crc_of, p, static_cast<uint32_t>(m));
    return static_cast<int16_t>(m);
}

// A block write that keeps crc; a short write ends the run.
void write_counted(const uint8_t* p, int16_t n, FILE* f, uint16_t& crc_of) {
    size_t m = n > 0 ? fwrite(p, 1, static_cast<size_t>(n), f) : 0;
    if (static_cast<uint16_t>(m) < static_cast<uint16_t>(n)) error("Unable to write");
    update_crc(crc_of, p, static_cast<uint32_t>(n > 0 ? n : 0));
}

}  // namespace

namespace seam {
void (*error_exit)(int status) = exit;
}  // namespace seam

void (*before_fatal)();
thread_local void (*fatal_handoff)(const char* message);

void out_of_memory() {
    if (fatal_handoff != nullptr) throw std::bad_alloc();
    error("Out of memory.");
}

void error(const char* fmt, ...) {
    char text[1024];
    text[0] = '\n';
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(text + 1, sizeof text - 2, fmt, args);
    va_end(args);
    size_t length = 1 + (n < 0 ? 0 : n > static_cast<int>(sizeof text) - 3 ? sizeof text - 3 : static_cast<size_t>(n));
    if (fatal_handoff != nullptr) fatal_handoff(text + 1);
    if (before_fatal) {
        void (*first)() = before_fatal;
        before_fatal = nullptr;
        first();
    }
    text[length++] = '\n';
    err_fatal(text, length);
    seam::error_exit(1);
    exit(1);
}

int16_t fread_crc(uint8_t* p, int16_t n, FILE* f) { return read_counted(p, n, f, origsize, crc); }

void fwrite_crc(const uint8_t* p, int16_t n, FILE* f) { write_counted(p, n, f, crc); }

int16_t Compressor::fread_crc(uint8_t* p, int16_t n) { return read_counted(p, n, infile, bits.origsize, crc); }

void Compressor::fwrite_crc(const uint8_t* p, int16_t n) { write_counted(p, n, bits.outfile, crc); }

void Marks::write(const char* text, size_t length) const {
    if (keep != nullptr)
        keep(job, text, length);
    else
        err_write(text, length);
}

void BitWriter::init_putbits() {
    bitcount = 8;
    subbitbuf = 0;
}

void BitWriter::putbits(int16_t n, uint16_t x) {
    if (n < bitcount) {
        bitcount = static_cast<int16_t>(bitcount - n);
        subbitbuf |= shl16(x, bitcount);
        return;
    }
    n = static_cast<int16_t>(n - bitcount);
    emit(*this, subbitbuf | shr16(x, n));
    if (n < 8) {
        bitcount = static_cast<int16_t>(8 - n);
        subbitbuf = shl16(x, bitcount);
    } else {
        emit(*this, shr16(x, n - 8));
        bitcount = static_cast<int16_t>(16 - n);
        subbitbuf = shl16(x, bitcount);
    }
}
