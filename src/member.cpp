// member.cpp: the archive as a sequence of member records: reading and writing
// member headers, their checksum and fields, and skipping or copying a member.
#include <sys/types.h>

#include <cstring>

#include "ku.h"

namespace {

// The header byte that read_header replaced by the name's terminator. For a
// header of the usual layout it is the CRC's low byte (restored from file_crc
// by write_header); for a header with bytes between the name and the CRC it is
// one of those bytes, which copy puts back so the member travels unchanged.
uint8_t name_end_byte;

// End of file or a read error where header bytes were expected.
[[noreturn]] void header_short() {
    if (ferror(arcfile)) error("Can't read");
    error("Header sum error");
}

}  // namespace

void set_member_name(const char* name) {
    const size_t n = strlen(name);
    memcpy(member_name(), name, n + 1);
    set_name_length(static_cast<int>(n));
}

void put_to_header(int i, int n, uint32_t x) {
    for (int k = 0; k < n; k++) {
        if (i + k >= 0 && i + k < HEADER_SIZE) header[i + k] = static_cast<uint8_t>(x & 0xFF);
        x >>= 8;
    }
}

uint32_t get_from_header(int i, int n) {
    uint32_t x = 0;
    for (int k = n - 1; k >= 0; k--) {
        uint8_t b = (i + k >= 0 && i + k < HEADER_SIZE) ? header[i + k] : 0;
        x = (x << 8) | b;
    }
    return x;
}

uint8_t calc_headersum() {
    unsigned s = 0;
    for (int k = 0; k < headersize; k++) s += header[k];
    return static_cast<uint8_t>(s & 0xFF);
}

int read_header() {
    int c = getc(arcfile);
    if (c == EOF) header_short();
    headersize = static_cast<uint8_t>(c);
    if (headersize == 0) return 0;
    c = getc(arcfile);
    if (c == EOF) header_short();
    headersum = static_cast<uint8_t>(c);
    if (fread_crc(header, headersize, arcfile) != headersize) header_short();
    if (calc_headersum() != headersum) error("Header sum error");
    // The fixed fields need HEADER_BASE bytes and the name must end before the
    // CRC: anything else is a damaged header, whatever its checksum says.
    if (headersize < HEADER_BASE || name_length() > headersize - HEADER_BASE) error("Header sum error");
    compsize = get_from_header(COMPSIZE_AT, 4);
    origsize = get_from_header(ORIGSIZE_AT, 4);
    file_crc = static_cast<uint16_t>(get_from_header(crc_at(), 2));
    name_end_byte = header[name_end_at()];
    header[name_end_at()] = 0;
    return 1;
}

void write_header() {
    putc(headersize, outfile);
    put_to_header(crc_at(), 2, file_crc);
    putc(calc_headersum(), outfile);
    fwrite_crc(header, headersize, outfile);
}

void skip() { fseeko(arcfile, static_cast<off_t>(compsize), SEEK_CUR); }

void copy() {
    header[name_end_at()] = name_end_byte;
    write_header();
    while (compsize != 0) {
        size_t n = compsize < BUFFER_SIZE ? compsize : BUFFER_SIZE;
        if (fread(buffer, 1, n, arcfile) != n) error("Can't read");
        if (fwrite(buffer, 1, n, outfile) != n) error("Can't write");
        compsize -= static_cast<uint32_t>(n);
    }
}
