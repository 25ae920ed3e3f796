// ku.h: the types, constants, globals and entry points that ku's modules share.
// Each module keeps the rest of its state private; this is the one shared header.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "fatal.h"

namespace ku {

// ---- Constants of the coding -------------------------------------------------

constexpr int WINDOW_BITS = 13;
constexpr int WINDOW_SIZE = 8192;  // bytes of history; the decoder's ring size
constexpr int MATCH_MIN = 3;       // shortest match coded as a match
constexpr int MATCH_MAX = 256;     // longest match

constexpr int C_SYMBOLS = 510;  // literals 0..255, match lengths 256..509
constexpr int P_SYMBOLS = 14;   // significant bits of a match distance minus one
constexpr int T_SYMBOLS = 19;   // codes for the c code lengths
constexpr int PT_SYMBOLS = 19;  // size of the length/code arrays shared by t and p

constexpr int C_COUNT_BITS = 9;
constexpr int T_COUNT_BITS = 5;
constexpr int P_COUNT_BITS = 4;

constexpr int MAX_CODE_BITS = 16;
constexpr int C_TABLE_BITS = 12;
constexpr int PT_TABLE_BITS = 8;

constexpr int TREE_NODES = 2 * C_SYMBOLS - 1;  // 1019 entries of left and right

constexpr int BUFFER_SIZE = 8192;  // the front end's transfer buffer
constexpr int HEADER_SIZE = 255;   // largest member header

// The size of a member's next piece with left bytes to go: a whole buffer, or
// what is left.
constexpr uint16_t piece_of(uint32_t left) { return static_cast<uint16_t>(left < BUFFER_SIZE ? left : BUFFER_SIZE); }

// Match finder node numbers (16-bit signed, as the tree relies on).
using node = int16_t;

// ---- Shared globals ----------------------------------------------------------

// The member being read, listed, extracted or written by the thread that walks
// the archive. A member being compressed keeps its own sizes, CRC, streams and
// code arrays in its Compressor (compressor.h); adding copies the results here.

extern uint32_t compsize;   // compressed size of the current member
extern uint32_t origsize;   // original size of the current member
extern int16_t unpackable;  // the member's compressed data did not pay: stored
extern uint16_t crc;        // running CRC-16 of member data

extern FILE* arcfile;  // the archive being read
extern FILE* outfile;  // temporary archive, extracted file or standard output

extern uint8_t header[HEADER_SIZE];  // header bytes of the current member
extern uint8_t headersize;           // H
extern uint8_t headersum;            // checksum byte as read
extern uint16_t file_crc;            // CRC as read from, or to be written into, the header
extern uint8_t buffer[BUFFER_SIZE];  // transfer buffer of copied members

// Exit status of a run that reaches its normal end: 1 once any member or file
// could not be handled (CRC error, unknown method, not extracted, not added).
extern int run_status;

// ---- IO: errors, CRC, bit input and output -----------------------------------

// Formats the message and throws it as a FatalError, which ends the run: the
// run's top writes it (end_fatally) and gives status 1; a worker keeps it for
// the member's turn; should nothing catch it, the program ends the same way.
[[noreturn]] void error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes a fatal error's message to standard error, after the console is left.
void end_fatally(const FatalError& e);
// The fatal error that memory the library's allocations cannot have becomes:
// the run's top ends with "Out of memory." where it ran out; on a worker it
// goes to the member's own catch.
FatalError out_of_memory_error();
// The terminate handler: a fatal error or an allocation that fails where
// nothing catches it (a direct call, a destructor, a path that may not throw)
// ends the program as the run's top ends a run; anything else aborts.
[[noreturn]] void end_uncaught();
void make_crctable();
void update_crc(const uint8_t* p, uint32_t n);
void update_crc(uint16_t& c, const uint8_t* p, uint32_t n);  // keeps c instead of crc
int16_t fread_crc(uint8_t* p, int16_t n, FILE* f);
void fwrite_crc(const uint8_t* p, int16_t n, FILE* f);
// The same, counting into count and keeping crc_of instead of the globals (a
// member being compressed keeps its own).
int16_t fread_crc(uint8_t* p, int16_t n, FILE* f, uint32_t& count, uint16_t& crc_of);
void fwrite_crc(const uint8_t* p, int16_t n, FILE* f, uint16_t& crc_of);

// ---- Front end ---------------------------------------------------------------

int ku_main(int argc, char** argv);
int search(int argc, char** argv);
int match(const char* s1, const char* s2);
void exitfunc();

// The member header's layout, as indexes into header. H is headersize, N the
// name length; every header ku writes has H = N + HEADER_BASE.
constexpr int METHOD_AT = 0;  // the method id, METHOD_LEN bytes: "-lh5-"
constexpr int METHOD_LEN = 5;
constexpr int METHOD_KIND_AT = 3;                        // the method id's digit: '0', '4' or '5'
constexpr int COMPSIZE_AT = 5;                           // compressed size, 4 bytes
constexpr int ORIGSIZE_AT = 9;                           // original size, 4 bytes
constexpr int FIXED_AT = 13;                             // time stamp (4 bytes), attribute, header level
constexpr int NAMELEN_AT = 19;                           // N
constexpr int NAME_AT = 20;                              // the name, N bytes; in memory ended by a zero byte
constexpr int HEADER_BASE = 25;                          // the bytes of a header other than the name
constexpr int NAME_MAX_LEN = HEADER_SIZE - HEADER_BASE;  // 230
// From the header's end: the CRC (2 bytes), the operating-system id, then the
// first extension header's size (2 bytes, 0 for none); h is H.
inline int crc_at(int h) { return h - 5; }
inline int crc_at() { return crc_at(headersize); }
inline int tail_at() { return headersize - 3; }
inline int ext_size_at() { return headersize - 2; }
// In the archive a member record starts with H and the header checksum, then
// come the H header bytes.
constexpr int HEADER_LEAD = 2;
constexpr int RECORD_HEAD_MAX = HEADER_LEAD + HEADER_SIZE;  // the most bytes up to the data

// The member's name, zero-terminated after read_header, and its length N.
inline char* member_name() { return reinterpret_cast<char*>(header + NAME_AT); }
inline int name_length() { return header[NAMELEN_AT]; }
inline void set_name_length(int n) { header[NAMELEN_AT] = static_cast<uint8_t>(n); }
// Where read_header puts the name's terminator: the byte after the name.
inline int name_end_at() { return NAME_AT + header[NAMELEN_AT]; }
// Puts name (at most NAME_MAX_LEN bytes) and its terminator into header and
// sets N.
void set_member_name(const char* name);

// What the first bytes of a member record hold: the end marker, too few bytes
// for the header, a damaged header (a wrong checksum, or fields that do not
// fit in H), or a member header.
enum class HeaderIs { end_marker, cut_short, damaged, member };

// A member header parsed from its record's first bytes.
struct ParsedHeader {
    HeaderIs is = HeaderIs::cut_short;
    int size = 0;  // H
    uint32_t compsize = 0, origsize = 0;
    uint16_t crc = 0;
    std::string_view name;  // its N bytes up to the first zero byte, inside the bytes parsed
    // The whole record's length, data included: the next one starts there.
    uint64_t length() const { return static_cast<uint64_t>(HEADER_LEAD + size) + compsize; }
};
// The one parser of member headers: record holds n bytes from a record's first
// byte (at most RECORD_HEAD_MAX of them are looked at). read_header reads
// through it, and so does a look ahead in the archive.
ParsedHeader parse_header(const uint8_t* record, size_t n);

void put_to_header(int i, int n, uint32_t x);
uint32_t get_from_header(int i, int n);
uint8_t calc_headersum();
int read_header();
void write_header();
// Moves f, the archive being written, to pos, where a header or a stored copy
// is written next; a seek that fails ends the run with "Can't write", since
// what came next would be written in the wrong place.
void seek_to_write(FILE* f, off_t pos);
void skip();
void copy();

void list_start();
void list();
uint16_t ratio(uint32_t a, uint32_t b);

// The decoder (decoder.h) is the extraction run's: made once for the run's
// walk, it keeps the history and tables from one member to the next.
struct Decoder;
void extract(Decoder& decoder, int to_file);
// The member's next piece of n bytes (at most BUFFER_SIZE) into to: decoded,
// or read from the archive when stored.
void member_piece(Decoder& decoder, uint8_t* to, uint16_t n, bool stored);
// A member's console text: a mark for each of n pieces written; its end, with
// "CRC error" (and status 1) when its data failed its check.
void show_marks(uint32_t n);
void member_ends(bool damaged);
int get_line(char* s, int n);

struct Compressor;
// The stored copy of the compressor's input, from its start, to its output.
void store(Compressor& cs);

// ---- HUF, MAKETREE, MAKETBL: Huffman block coding ----------------------------

// The compressor's side has a header each: the block writer (block_writer.h)
// and the code builder (code_builder.h); the block reader and the decoding
// table builder work on a Decoder (decoder.h).

// A decoding table entry holds the symbol (or the node that continues a longer
// code) in the low 10 bits and a short code's length from bit TABLE_LEN_SHIFT
// up, so that the block reader decodes a code in one lookup.
constexpr unsigned TABLE_SYMBOL_MASK = 0x3FF;
constexpr unsigned TABLE_LEN_SHIFT = 10;

// ---- ENCODE, DECODE: sliding-dictionary coding -------------------------------

// encode works on a Compressor (compressor.h); the match finder it drives has
// its own header (match_finder.h); decode_start and decode work on a Decoder
// (decoder.h).

}  // namespace ku
