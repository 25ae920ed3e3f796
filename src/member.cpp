// member.cpp: the archive as a sequence of member records: reading and writing
// member headers, their checksum and fields, and skipping or copying a member.
#include <sys/types.h>

#include <cstdlib>
#include <cstring>

#include "errout.h"
#include "ku.h"

namespace ku {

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

uint8_t sum_of(const uint8_t* p, int n) {
    unsigned s = 0;
    for (int k = 0; k < n; k++) s += p[k];
    return static_cast<uint8_t>(s & 0xFF);
}

uint32_t little_endian(const uint8_t* p, int n) {
    uint32_t x = 0;
    for (int k = n - 1; k >= 0; k--) x = (x << 8) | p[k];
    return x;
}

// Reads the next record's first bytes from arcfile into record: H, the
// checksum and the H header bytes, or only the end marker. Gives how many
// bytes arrived.
size_t read_record_head(uint8_t* record) {
    int c = getc(arcfile);
    if (c == EOF) return 0;
    record[0] = static_cast<uint8_t>(c);
    if (record[0] == 0) return 1;
    c = getc(arcfile);
    if (c == EOF) return 1;
    record[1] = static_cast<uint8_t>(c);
    return HEADER_LEAD + static_cast<size_t>(fread_crc(record + HEADER_LEAD, record[0], arcfile));
}

// Every field index is one of the layout's constants or one counted back from
// H, and H is at least HEADER_BASE in every header read (a smaller one is
// damaged) or made: a field outside header is a fault of the program, never of
// an archive's bytes, so it ends the program at once in every build rather
// than being read or written somewhere else.
void check_field(int i, int n) {
    if (i >= 0 && n >= 1 && n <= 4 && i <= HEADER_SIZE - n) return;
    static const char text[] = "\nHeader field outside the header\n";
    err_fatal(text, sizeof text - 1);
    abort();
}

}  // namespace

ParsedHeader parse_header(const uint8_t* record, size_t n) {
    ParsedHeader h;
    if (n == 0) return h;
    if (record[0] == 0) {
        h.is = HeaderIs::end_marker;
        return h;
    }
    const int size = record[0];
    if (n < static_cast<size_t>(HEADER_LEAD + size)) return h;
    const uint8_t* b = record + HEADER_LEAD;
    h.is = HeaderIs::damaged;
    if (sum_of(b, size) != record[1]) return h;
    // The fixed fields need HEADER_BASE bytes and the name must end before the
    // CRC: anything else is a damaged header, whatever its checksum says.
    if (size < HEADER_BASE || b[NAMELEN_AT] > size - HEADER_BASE) return h;
    h.is = HeaderIs::member;
    h.size = size;
    h.compsize = little_endian(b + COMPSIZE_AT, 4);
    h.origsize = little_endian(b + ORIGSIZE_AT, 4);
    h.crc = static_cast<uint16_t>(little_endian(b + crc_at(size), 2));
    const char* name = reinterpret_cast<const char*>(b + NAME_AT);
    h.name = std::string_view(name, strnlen(name, b[NAMELEN_AT]));
    return h;
}

void set_member_name(const char* name) {
    const size_t n = strlen(name);
    memcpy(member_name(), name, n + 1);
    set_name_length(static_cast<int>(n));
}

void put_to_header(int i, int n, uint32_t x) {
    check_field(i, n);
    for (int k = 0; k < n; k++) {
        header[i + k] = static_cast<uint8_t>(x & 0xFF);
        x >>= 8;
    }
}

uint32_t get_from_header(int i, int n) {
    check_field(i, n);
    return little_endian(header + i, n);
}

uint8_t calc_headersum() { return sum_of(header, headersize); }

int read_header() {
    uint8_t record[RECORD_HEAD_MAX];
    const ParsedHeader h = parse_header(record, read_record_head(record));
    switch (h.is) {
        case HeaderIs::end_marker: headersize = 0; return 0;
        case HeaderIs::cut_short: header_short();
        case HeaderIs::damaged: error("Header sum error");
        case HeaderIs::member: break;
    }
    headersize = static_cast<uint8_t>(h.size);
    headersum = record[1];
    memcpy(header, record + HEADER_LEAD, static_cast<size_t>(h.size));
    compsize = h.compsize;
    origsize = h.origsize;
    file_crc = h.crc;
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

void seek_to_write(FILE* f, off_t pos) {
    if (fseeko(f, pos, SEEK_SET) != 0) error("Can't write");
}

void skip() { fseeko(arcfile, static_cast<off_t>(compsize), SEEK_CUR); }

void copy() {
    header[name_end_at()] = name_end_byte;
    write_header();
    while (compsize != 0) {
        const uint32_t n = compsize < BUFFER_SIZE ? compsize : BUFFER_SIZE;
        if (fread(buffer, 1, n, arcfile) != n) error("Can't read");
        if (fwrite(buffer, 1, n, outfile) != n) error("Can't write");
        compsize -= n;
    }
}

}  // namespace ku
