// refdecode.h: a plain decoder of compressed member data for the tests, one
// byte and one bit step at a time, kept apart from the program's fast one.
//
// It follows the rules of ku's reader step by step: a 16-bit window refilled a
// byte at a time, bytes read only when the window needs them, bytes missing
// from the file read as 255 and bits past the member as 0, a read error raised
// at the byte that fails, the same "Bad table" and "Can't read" refusals, and
// matches copied a byte at a time through the 8192-byte ring. A test runs it
// beside the program's decoder and compares every observable outcome.
#pragma once

#include <sys/types.h>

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
    // The member's data as the archive file has it (it may end early), the
    // member's stated compressed size, and the index of a byte whose read fails
    // (npos: none). ring is the 8192-byte history left by earlier work.
    Decoder(const std::string& file, uint32_t compsize, size_t fail_at, const uint8_t* ring)
        : file_(file), compsize_(compsize), fail_at_(fail_at) {
        memcpy(ring_, ring, sizeof ring_);
    }
    static constexpr size_t npos = static_cast<size_t>(-1);

    void decode_start() {
        bitbuf_ = 0;
        subbitbuf_ = 0;
        bitcount_ = 0;
        fillbuf(16);
        blocksize_ = 0;
        block_past_end_ = false;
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

    // A canonical code by its lengths: how many codes of each length, and the
    // symbols in code order. single >= 0: the one-symbol form, taking no bits.
    struct Code {
        int single = -1;
        int count[17] = {};
        uint16_t symbol[510] = {};
    };

    // Checks the lengths as ku does: each 16 or less, and a complete code.
    static void build(Code& code, const uint8_t* len, int n) {
        code = Code{};
        uint32_t total = 0;
        for (int s = 0; s < n; s++) {
            if (len[s] > 16) fatal("Bad table");
            if (len[s]) total += 1U << (16 - len[s]);
        }
        if (total != 65536) fatal("Bad table");
        int k = 0;
        for (int l = 1; l <= 16; l++)
            for (int s = 0; s < n; s++)
                if (len[s] == l) {
                    code.count[l]++;
                    code.symbol[k++] = static_cast<uint16_t>(s);
                }
    }

    // One symbol, its code's bits looked at in the window one at a time (the
    // first code of each length follows the last one before it), then taken.
    uint16_t decode_symbol(const Code& code) {
        if (code.single >= 0) return static_cast<uint16_t>(code.single);
        int first = 0, index = 0, v = 0;
        for (int l = 1; l <= 16; l++) {
            v = (v << 1) | ((bitbuf_ >> (16 - l)) & 1);
            if (v - first < code.count[l]) {
                fillbuf(l);
                return code.symbol[index + v - first];
            }
            index += code.count[l];
            first = (first + code.count[l]) << 1;
        }
        fatal("no code matches");  // a complete code always matches
    }

    void read_pt_len(int nn, int nbit, int i_special) {
        const uint16_t n = getbits(nbit);
        if (n == 0) {
            const uint16_t c = getbits(nbit);
            if (c >= nn) fatal("Bad table");
            pt_code_ = Code{};
            pt_code_.single = c;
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
        build(pt_code_, pt_len_, nn);
    }

    void read_c_len() {
        const uint16_t n = getbits(9);
        if (n == 0) {
            const uint16_t c = getbits(9);
            if (c >= 510) fatal("Bad table");
            c_code_ = Code{};
            c_code_.single = c;
            return;
        }
        if (n > 510) fatal("Bad table");
        int i = 0;
        while (i < n) {
            uint16_t c = decode_symbol(pt_code_);
            if (c <= 2) {
                int run = c == 0 ? 1 : c == 1 ? getbits(4) + 3 : getbits(9) + 20;
                if (run > 510 - i) fatal("Bad table");
                while (run-- > 0) c_len_[i++] = 0;
            } else {
                c_len_[i++] = static_cast<uint8_t>(c - 2);
            }
        }
        while (i < 510) c_len_[i++] = 0;
        build(c_code_, c_len_, 510);
    }

    uint16_t decode_c() {
        if (blocksize_ == 0) {
            if (compsize_ == 0) {
                if (block_past_end_) fatal("Can't read");
                block_past_end_ = true;
            }
            blocksize_ = getbits(16);
            read_pt_len(19, 5, 3);
            read_c_len();
            read_pt_len(14, 4, -1);
        }
        blocksize_--;
        return decode_symbol(c_code_);
    }

    uint16_t decode_p() {
        const uint16_t j = decode_symbol(pt_code_);
        if (j == 0) return 0;
        return static_cast<uint16_t>((1U << (j - 1)) + getbits(j - 1));
    }

    std::string file_;
    uint32_t compsize_;
    size_t fail_at_;
    size_t taken_ = 0;
    uint16_t bitbuf_ = 0, subbitbuf_ = 0;
    int bitcount_ = 0;
    uint16_t blocksize_ = 0;
    bool block_past_end_ = false;
    int16_t j_ = 0;
    uint16_t i_ = 0;
    uint8_t ring_[8192];
    uint8_t c_len_[510] = {}, pt_len_[19] = {};
    Code c_code_, pt_code_;
};

}  // namespace kuref
