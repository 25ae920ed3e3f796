// refdecode.h: a plain decoder of compressed member data for the tests, one
// byte and one bit step at a time, kept apart from the program's fast one.
//
// It follows the rules of ku's reader step by step: a 16-bit window refilled a
// byte at a time, bytes read only when the window needs them, bytes missing
// from the file read as 255 and bits past the member as 0 for as long as the
// original size asks, a read error raised at the byte that fails, lookup
// tables and trees built the plain way and kept from block to block and from
// member to member (a list without lengths builds nothing), the same "Bad
// table" and "Can't read" refusals, and matches copied a byte at a time
// through the 8192-byte ring, through which stored members pass too. A test
// runs it beside the program's decoder and compares every observable outcome.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace kuref {

// A member's bytes as a read stream whose reads fail from byte fail_at on
// (npos: never); pos counts the bytes the stream has handed out.
struct Source {
    const std::string* file;
    size_t fail_at;
    size_t pos = 0;

    static ssize_t read(void* cookie, char* buf, size_t n) {
        Source* s = static_cast<Source*>(cookie);
        if (s->pos >= s->fail_at) {
            errno = EIO;
            return -1;
        }
        size_t k = s->file->size() - s->pos;
        if (k > n) k = n;
        if (k > s->fail_at - s->pos) k = s->fail_at - s->pos;
        memcpy(buf, s->file->data() + s->pos, k);
        s->pos += k;
        return static_cast<ssize_t>(k);
    }
    // The stream; unbuffered unless buffered, so that pos counts exactly
    // the bytes its reader took.
    FILE* open(bool buffered = false) {
        cookie_io_functions_t io{};
        io.read = read;
        FILE* f = fopencookie(this, "rb", io);
        if (f && !buffered) setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }
};

// A fatal end of the run, with the message the program would print.
struct Fatal {
    std::string message;
};

class Decoder {
public:
    // A run's decoder whose history starts as ring (8192 bytes left by earlier
    // work) and whose tables, trees and lengths start zeroed.
    explicit Decoder(const uint8_t* ring) { memcpy(ring_, ring, sizeof ring_); }
    static constexpr size_t npos = static_cast<size_t>(-1);

    // The next compressed member of the run: its data as the archive file has
    // it (it may end early), its stated compressed size, and the index of a
    // byte whose read fails (npos: none). Then decode_start and decode.
    void member(const std::string& file, uint32_t compsize, size_t fail_at) {
        file_ = file;
        compsize_ = compsize;
        fail_at_ = fail_at;
        taken_ = 0;
    }

    // A stored member of the run: its bytes move through the ring in pieces
    // of up to 8192, each from the ring's first byte.
    void stored(const std::string& data) {
        for (size_t at = 0; at < data.size(); at += sizeof ring_)
            memcpy(ring_, data.data() + at, std::min(sizeof ring_, data.size() - at));
    }

    void decode_start() {
        bitbuf_ = 0;
        subbitbuf_ = 0;
        bitcount_ = 0;
        fillbuf(16);
        blocksize_ = 0;
        j_ = 0;
    }

    void decode(uint16_t count) {
        uint16_t r = 0;
        for (;;) {
            // The match pending from the call before, or the one just read.
            while (j_ > 0) {
                j_--;
                ring_[r] = ring_[i_];
                i_ = static_cast<uint16_t>((i_ + 1) & 8191);
                if (++r == count) return;
            }
            const uint16_t c = decode_c();
            if (c <= 255) {
                ring_[r] = static_cast<uint8_t>(c);
                if (++r == count) return;
            } else {
                j_ = static_cast<int16_t>(c - 253);
                i_ = static_cast<uint16_t>((r - decode_p() - 1) & 8191);
            }
        }
    }

    const uint8_t* ring() const { return ring_; }
    uint16_t bitbuf() const { return bitbuf_; }
    uint32_t compsize() const { return compsize_; }
    // Bytes taken from the file so far.
    size_t taken() const { return taken_; }

private:
    [[noreturn]] static void fatal(const char* message) { throw Fatal{message}; }

    static uint16_t shl16(uint16_t v, int s) { return s >= 16 ? 0 : static_cast<uint16_t>(v << s); }
    static uint16_t shr16(uint16_t v, int s) { return s >= 16 ? 0 : static_cast<uint16_t>(v >> s); }

    int next_byte() {
        if (taken_ == fail_at_) fatal("Can't read");
        if (taken_ >= file_.size()) return 255;  // end of file: EOF's low 8 bits
        return static_cast<uint8_t>(file_[taken_++]);
    }

    void fillbuf(int n) {
        bitbuf_ = shl16(bitbuf_, n);
        while (n > bitcount_) {
            n -= bitcount_;
            bitbuf_ |= shl16(subbitbuf_, n);
            if (compsize_ != 0) {
                compsize_--;
                subbitbuf_ = static_cast<uint16_t>(next_byte());
            } else {
                subbitbuf_ = 0;
            }
            bitcount_ = 8;
        }
        bitcount_ -= n;
        bitbuf_ |= shr16(subbitbuf_, bitcount_);
    }

    uint16_t getbits(int n) {
        uint16_t x = n == 0 ? 0 : static_cast<uint16_t>(bitbuf_ >> (16 - n));
        fillbuf(n);
        return x;
    }

    // A lookup table of 2^tablebits entries and trees in left/right from the
    // lengths, with 16-bit sums. ku refuses a length above 16 and a list whose
    // sum is not exactly 65536 before writing anything, and builds nothing
    // from a list without lengths.
    void make_table(int nchar, const uint8_t* bitlen, int tablebits, uint16_t* table) {
        uint16_t count[17] = {}, weight[17] = {}, start[18] = {};
        uint32_t total = 0;
        for (int s = 0; s < nchar; s++) {
            if (bitlen[s] > 16) fatal("Bad table");
            if (bitlen[s]) {
                count[bitlen[s]]++;
                total += 1U << (16 - bitlen[s]);
            }
        }
        if (total == 0) return;
        if (total != 65536) fatal("Bad table");
        for (int l = 1; l <= 16; l++) start[l + 1] = static_cast<uint16_t>(start[l] + (count[l] << (16 - l)));
        const int jutbits = 16 - tablebits;
        for (int l = 1; l <= tablebits; l++) {
            start[l] = static_cast<uint16_t>(start[l] >> jutbits);
            weight[l] = static_cast<uint16_t>(1U << (tablebits - l));
        }
        for (int l = tablebits + 1; l <= 16; l++) weight[l] = static_cast<uint16_t>(1U << (16 - l));
        unsigned i = static_cast<unsigned>(start[tablebits + 1] >> jutbits);
        if (i != 0)
            for (; i < (1U << tablebits); i++) table[i] = 0;
        uint16_t avail = static_cast<uint16_t>(nchar);
        const uint16_t mask = static_cast<uint16_t>(1U << (15 - tablebits));
        for (int ch = 0; ch < nchar; ch++) {
            const int l = bitlen[ch];
            if (l == 0) continue;
            const uint16_t nextcode = static_cast<uint16_t>(start[l] + weight[l]);
            if (l <= tablebits) {
                for (unsigned k = start[l]; k < nextcode; k++) table[k] = static_cast<uint16_t>(ch);
            } else {
                uint16_t k = start[l];
                uint16_t* slot = &table[k >> jutbits];
                for (int steps = l - tablebits; steps > 0; steps--) {
                    if (*slot == 0) {
                        left_[avail] = right_[avail] = 0;
                        *slot = avail++;
                    }
                    slot = (k & mask) ? &right_[*slot] : &left_[*slot];
                    k = static_cast<uint16_t>(k << 1);
                }
                *slot = static_cast<uint16_t>(ch);
            }
            start[l] = nextcode;
        }
    }

    // One symbol through a table and its trees: a value of nchar or more is a
    // node, continued bit by bit below the table's index. A code has at most
    // 16 bits, so ku refuses a walk that runs out of the window's bits.
    // Then the symbol's own length is consumed.
    uint16_t decode_symbol(const uint16_t* table, int tablebits, int nchar, const uint8_t* len) {
        uint16_t x = table[bitbuf_ >> (16 - tablebits)];
        for (uint16_t mask = static_cast<uint16_t>(1U << (15 - tablebits)); x >= nchar; mask >>= 1) {
            if (mask == 0) fatal("Bad table");
            x = (bitbuf_ & mask) ? right_[x] : left_[x];
        }
        fillbuf(len[x]);
        return x;
    }

    void read_pt_len(int nn, int nbit, int i_special) {
        const uint16_t n = getbits(nbit);
        if (n == 0) {
            const uint16_t c = getbits(nbit);
            if (c >= nn) fatal("Bad table");
            for (int k = 0; k < nn; k++) pt_len_[k] = 0;
            for (uint16_t& e : pt_table_) e = c;
            return;
        }
        if (n > nn) fatal("Bad table");
        int i = 0;
        while (i < n) {
            uint16_t c = static_cast<uint16_t>(bitbuf_ >> 13);
            if (c == 7) {
                uint16_t mask = 1U << 12;
                while (mask & bitbuf_) {
                    mask = static_cast<uint16_t>(mask >> 1);
                    c++;
                }
            }
            fillbuf(c < 7 ? 3 : c - 3);
            pt_len_[i++] = static_cast<uint8_t>(c);
            if (i == i_special) {
                uint16_t z = getbits(2);
                while (z-- > 0) pt_len_[i++] = 0;
            }
        }
        while (i < nn) pt_len_[i++] = 0;
        make_table(nn, pt_len_, 8, pt_table_);
    }

    void read_c_len() {
        const uint16_t n = getbits(9);
        if (n == 0) {
            const uint16_t c = getbits(9);
            if (c >= 510) fatal("Bad table");
            for (uint8_t& e : c_len_) e = 0;
            for (uint16_t& e : c_table_) e = c;
            return;
        }
        if (n > 510) fatal("Bad table");
        int i = 0;
        while (i < n) {
            uint16_t c = decode_symbol(pt_table_, 8, 19, pt_len_);
            if (c <= 2) {
                int run = c == 0 ? 1 : c == 1 ? getbits(4) + 3 : getbits(9) + 20;
                if (run > 510 - i) fatal("Bad table");
                while (run-- > 0) c_len_[i++] = 0;
            } else {
                c_len_[i++] = static_cast<uint8_t>(c - 2);
            }
        }
        while (i < 510) c_len_[i++] = 0;
        make_table(510, c_len_, 12, c_table_);
    }

    uint16_t decode_c() {
        if (blocksize_ == 0) {
            blocksize_ = getbits(16);
            read_pt_len(19, 5, 3);
            read_c_len();
            read_pt_len(14, 4, -1);
        }
        blocksize_--;
        return decode_symbol(c_table_, 12, 510, c_len_);
    }

    uint16_t decode_p() {
        const uint16_t j = decode_symbol(pt_table_, 8, 14, pt_len_);
        if (j == 0) return 0;
        return static_cast<uint16_t>((1U << (j - 1)) + getbits(j - 1));
    }

    std::string file_;
    uint32_t compsize_ = 0;
    size_t fail_at_ = npos;
    size_t taken_ = 0;
    uint16_t bitbuf_ = 0, subbitbuf_ = 0;
    int bitcount_ = 0;
    uint16_t blocksize_ = 0;
    int16_t j_ = 0;
    uint16_t i_ = 0;
    uint8_t ring_[8192];
    uint8_t c_len_[510] = {}, pt_len_[19] = {};
    uint16_t c_table_[4096] = {}, pt_table_[256] = {};
    uint16_t left_[1019] = {}, right_[1019] = {};
};

}  // namespace kuref
