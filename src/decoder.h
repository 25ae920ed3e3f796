// decoder.h: the decoder of compressed member data as one object: its bit
// reader, its block reader with the tables and trees, and the ring of history.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "ku.h"

namespace ku {

// One extraction run's decoder. Its state lasts from member to member, as the
// run's history and tables do: a member's matches may reach into the bytes of
// the members before it (compressed, or stored ones passed in by stored_piece),
// and a code-length list without lengths keeps the table an earlier block or
// member built. Every array starts zeroed. The compressed bytes come from the
// source given to decode_start; nothing else outside the object is read or
// written. About 62 KB: cheap to make one per thread.
struct PiecesAhead;
// Frees a PiecesAhead where its type is known (decode_thread.cpp).
struct PiecesAheadFree {
    void operator()(PiecesAhead* a) const;
};

struct Decoder {
    Decoder() = default;
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // ---- Bit reader (bitread.cpp) ----------------------------------------------
    //
    // The stream it walks is the member's data, then 255 for each byte that
    // the source lacks, then zeros past the member: exactly what a byte at a
    // time reader would take. A read error stops it where it happened.
    static constexpr unsigned BLOCK = 32768;  // bytes read from the source at once
    static constexpr unsigned PAD = 64;       // 255s or zeros made at once

    // The 16-bit view the block reader works with, brought up to date by
    // every fillbuf: the next 16 bits, and the member bytes a reader that
    // reads a byte only when its 16-bit window needs it would not have read yet.
    uint16_t bitbuf = 0;
    uint32_t compsize = 0;

    // The next `bits` bits of the stream, the earliest in bit 63 (the 64-bit
    // form of the 16-bit window with the byte behind it). The bits below them
    // are either zero or the stream's own next bits.
    uint64_t window = 0;
    int bits = 0;
    FILE* source = nullptr;  // the stream read from, or else
    int source_fd = -1;      // the descriptor read by offset from source_at on
    off_t source_at = 0;
    const uint8_t* next = nullptr;  // bytes of inbuf not yet in the window
    const uint8_t* end = nullptr;
    uint64_t base = 0;     // stream index of inbuf[0]
    uint32_t initial = 0;  // compsize when the member began
    uint32_t unread = 0;   // member bytes not yet read from the source
    uint32_t ones = 0;     // member bytes the source lacks, still to be made as 255
    bool failed = false;   // a read failed: the stream stops at end
    uint8_t inbuf[BLOCK];

    // Starts reading a member of compsize bytes from source, standing at its
    // first byte, and loads the first 16 bits.
    void init_getbits(FILE* from, uint32_t size);
    // The same from descriptor from at offset at, read by offset only: several
    // decoders may read one archive at once.
    void init_getbits(int from, off_t at, uint32_t size);
    // Consumes n bits (0 to 31) and keeps 16 or more in the window.
    void fillbuf(int n);
    // Takes the next n bits (0 to 16) as an unsigned number.
    uint16_t getbits(int n);
    // Bits of the stream consumed so far.
    uint64_t consumed() const { return 8 * (base + static_cast<uint64_t>(next - inbuf)) - static_cast<uint64_t>(bits); }
    // Moves the unused bytes to the front of inbuf and tops it up from the source.
    void top_up();
    // Up to n bytes from the source into to; false on a read error.
    bool read_source(uint8_t* to, size_t n, size_t& got);
    void begin_member(uint32_t size);
    void publish();
    // Brings bytes into the window until it holds at least n bits.
    void want_bits(int n);

    // ---- Block reader (huf_read.cpp, maketbl.cpp) ------------------------------
    //
    // A table entry holds the symbol (or, at or above the alphabet's size, the
    // node that continues a longer code) in the low 10 bits and a short code's
    // length from bit TABLE_LEN_SHIFT up.
    uint16_t blocksize = 0;           // c symbols left in the current block; 0: read a new header
    uint8_t c_len[C_SYMBOLS] = {};    // code lengths of the current block's c code
    uint8_t pt_len[PT_SYMBOLS] = {};  // code lengths of the t code, then the p code
    uint16_t c_table[1U << C_TABLE_BITS] = {};
    uint16_t pt_table[1U << PT_TABLE_BITS] = {};  // the t code, then the p code
    uint16_t left[TREE_NODES] = {};               // children of the nodes of longer codes (0 bit)
    uint16_t right[TREE_NODES] = {};              // (1 bit)

    void huf_decode_start(FILE* from, uint32_t size);
    void huf_decode_start(int from, off_t at, uint32_t size);
    uint16_t decode_c();
    uint16_t decode_p();
    void read_pt_len(int nn, int nbit, int i_special);
    void read_c_len();
    void make_table(int nchar, const uint8_t* bitlen, int tablebits, uint16_t* table);
    // The next symbol of a code in table with lengths len (nchar symbols),
    // its bits consumed.
    uint16_t decode_code(const uint16_t* table, int tablebits, uint16_t nchar, const uint8_t* len);

    // Continues a code longer than the table index through left/right, from
    // the bit of the 16-bit look-ahead just below the index. A code has at most
    // 16 bits, so the walk takes at most 16 - tablebits steps; more means a
    // broken code. Every stored value is below TREE_NODES, so every step stays
    // inside the arrays.
    uint16_t walk(uint16_t x, uint16_t nchar, int tablebits, uint16_t look) const {
        uint16_t mask = static_cast<uint16_t>(1U << (15 - tablebits));
        do {
            if (mask == 0) error("Bad table");
            x = (look & mask) ? right[x] : left[x];
            mask = static_cast<uint16_t>(mask >> 1);
        } while (x >= nchar);
        return x;
    }

    // ---- Decoder driver (decode.cpp) -------------------------------------------

    int16_t j = 0;   // bytes of the current match still to copy; 0: none pending
    uint16_t i = 0;  // ring index of the next byte to copy; set by every match before use
    // The ring of the last 8192 bytes in text[0 .. 8191], then the output of
    // the call at hand: a source D bytes back from output index r is
    // out()[r - D], with no wrapping, since the byte D back in the ring, at
    // (r - D) & 8191, is the call's own byte when r >= D and the ring's byte at
    // index 8192 + r - D otherwise. Copies may run up to 31 bytes past the
    // call's end.
    uint8_t text[WINDOW_SIZE + BUFFER_SIZE + 32] = {};
    uint8_t* out() { return text + WINDOW_SIZE; }
    const uint8_t* ring() const { return text; }

    // Bytes the member has produced before the call at hand, up to
    // WINDOW_SIZE (from there on no match reaches before its first byte).
    uint32_t made = 0;
    // Set while a member is decoded when its bytes depend on what came before
    // it in the run: a match reached before its first byte, or a code-length
    // list without lengths left a table of an earlier block in use (which may
    // be an earlier member's, and whose trees later builds may have changed).
    // A decoder that starts afresh gives the same bytes for a member without it.
    bool depended = false;
    // Where the decoding marks it: depended, or while a thread decodes ahead,
    // that thread's own flag, which reaches depended piece by piece.
    bool* mark = &depended;

    // Starts a compressed member of size compressed bytes at source's position.
    void decode_start(FILE* from, uint32_t size);
    // The same read by offset from descriptor from, the member's data at at.
    void decode_start(int from, off_t at, uint32_t size);
    // Writes exactly count (1 to 8192) decoded bytes to dest[0 .. count-1].
    void decode(uint16_t count, uint8_t* dest);

    // Asks that the member the next decode_start starts, of size bytes once
    // decoded from packed bytes, be decoded ahead on a thread of its own when
    // it is large and dense enough to pay and a processor is spare; the caller
    // then takes it in pieces of 8192 bytes, the last one shorter (piece_of),
    // while it writes them. Each piece, each fatal error and the depended flag
    // reach the caller at the piece where one thread meets them.
    void split_next(uint32_t size, uint32_t packed);
    // Processors that such threads may use at once in the whole run (0 at
    // first: none), shared by every decoder.
    static void allow_split_threads(int n);
    // The caller is done with the member, whole or not: a thread decoding it
    // ahead stops and is waited for, before anything it reads goes away.
    void decode_end() { end_split(); }
    // Whether a thread decodes the member at hand ahead of the caller.
    bool split() const { return ahead_ != nullptr && splitting; }
    // A stored member's piece of n bytes (1 to 8192) passes through the ring:
    // it takes the ring's first n bytes, as a stored member copied through
    // the transfer buffer leaves them.
    void stored_piece(const uint8_t* piece, uint16_t n);

private:
    void restart();
    void decode_here(uint16_t count, uint8_t* dest);
    uint32_t split_size = 0;
    bool splitting = false;
    std::unique_ptr<PiecesAhead, PiecesAheadFree> ahead_;
    uint32_t take_split();
    void start_split(uint32_t size);
    void end_split();
    void take_piece(uint16_t count, uint8_t* dest);
    void decode_ahead();
    template <bool Watch>
    unsigned decode_fast(unsigned r, unsigned count);
    unsigned start_match(unsigned r, unsigned count, unsigned len, int from);
    unsigned long_match(unsigned r, unsigned count, unsigned length, unsigned dist);
    unsigned long_code(unsigned entry, uint16_t nchar, int tablebits, const uint8_t* len, uint16_t look) const;
};

}  // namespace ku
