// io.cpp: the fatal-error exit and the CRC-keeping block reads and writes of
// member data.
#include <cstdarg>
#include <cstdlib>
#include <exception>
#include <new>

#include "errout.h"
#include "fatal.h"
#include "ku.h"

namespace ku {

namespace {

const char OUT_OF_MEMORY_TEXT[] = "\nOut of memory.\n";

}  // namespace

void end_uncaught() {
    if (std::current_exception() != nullptr) {
        try {
            // Thrown again only so that the handlers below can tell its type.
            throw;
        } catch (const FatalError& e) {
            end_fatally(e);
            exit(1);
        } catch (const std::bad_alloc&) {
            end_fatally(out_of_memory_error());
            exit(1);
        } catch (...) {
        }
    }
    // Reached with no current exception, or with one of a type not named above.
    abort();
}

void end_fatally(const FatalError& e) { err_fatal(e.text(), e.length()); }

FatalError out_of_memory_error() { return FatalError(OUT_OF_MEMORY_TEXT, sizeof OUT_OF_MEMORY_TEXT - 1); }

void error(const char* fmt, ...) {
    char text[1024];
    text[0] = '\n';
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(text + 1, sizeof text - 2, fmt, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, so n is cut to the 1021
    // characters that fit: 1024 less the two newlines and the terminating null. A negative n
    // leaves just the newlines.
    size_t length = 1 + (n < 0 ? 0 : n > static_cast<int>(sizeof text) - 3 ? sizeof text - 3 : static_cast<size_t>(n));
    text[length++] = '\n';
    // Set before the throw, so that a FatalError nobody catches still has its text put out and
    // exits with status 1.
    std::set_terminate(end_uncaught);
    throw FatalError(text, length);
}

int16_t fread_crc(uint8_t* p, int16_t n, FILE* f, uint32_t& count, uint16_t& crc_of) {
    size_t m = n > 0 ? fread(p, 1, static_cast<size_t>(n), f) : 0;
    count += static_cast<uint32_t>(m);
    update_crc(crc_of, p, static_cast<uint32_t>(m));
    return static_cast<int16_t>(m);
}

void fwrite_crc(const uint8_t* p, int16_t n, FILE* f, uint16_t& crc_of) {
    size_t m = n > 0 ? fwrite(p, 1, static_cast<size_t>(n), f) : 0;
    // A negative n writes nothing and fails here, as -1 becomes 65535 in the comparison; an n of 0
    // passes. The CRC is updated only after a full write.
    if (static_cast<uint16_t>(m) < static_cast<uint16_t>(n)) error("Unable to write");
    update_crc(crc_of, p, static_cast<uint32_t>(n > 0 ? n : 0));
}

int16_t fread_crc(uint8_t* p, int16_t n, FILE* f) { return fread_crc(p, n, f, origsize, crc); }

void fwrite_crc(const uint8_t* p, int16_t n, FILE* f) { fwrite_crc(p, n, f, crc); }

}  // namespace ku
