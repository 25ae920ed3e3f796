// io.cpp: the fatal-error exit and the CRC-keeping block reads and writes of
// member data.
#include <cstdarg>
#include <cstdlib>
#include <new>

#include "errout.h"
#include "io_seam.h"
#include "ku.h"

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

int16_t fread_crc(uint8_t* p, int16_t n, FILE* f, uint32_t& count, uint16_t& crc_of) {
    size_t m = n > 0 ? fread(p, 1, static_cast<size_t>(n), f) : 0;
    count += static_cast<uint32_t>(m);
    update_crc(crc_of, p, static_cast<uint32_t>(m));
    return static_cast<int16_t>(m);
}

void fwrite_crc(const uint8_t* p, int16_t n, FILE* f, uint16_t& crc_of) {
    size_t m = n > 0 ? fwrite(p, 1, static_cast<size_t>(n), f) : 0;
    if (static_cast<uint16_t>(m) < static_cast<uint16_t>(n)) error("Unable to write");
    update_crc(crc_of, p, static_cast<uint32_t>(n > 0 ? n : 0));
}

int16_t fread_crc(uint8_t* p, int16_t n, FILE* f) { return fread_crc(p, n, f, origsize, crc); }

void fwrite_crc(const uint8_t* p, int16_t n, FILE* f) { fwrite_crc(p, n, f, crc); }
