// huf_write.cpp: the block writer: collects literals and matches in the symbol
// buffer and sends them as blocks with three static Huffman codes each.
#include <cstdlib>

#include "block_writer.h"
#include "huf_write_seam.h"
#include "ku.h"

namespace ku {

namespace seam {
void (*output_trace)(uint16_t c, uint16_t p);
void (*send_block_trace)(uint16_t size);
}  // namespace seam

namespace {

// The number of significant bits of p (0 for 0).
inline int bit_count(uint16_t p) {
    int k = 0;
    while (p != 0) {
        p >>= 1;
        k++;
    }
    return k;
}

// The n of count_t_freq and write_c_len: one past the last nonzero c length.
int c_len_count(const uint8_t* lens) {
    int n = C_SYMBOLS;
    while (n > 0 && lens[n - 1] == 0) n--;
    return n;
}

// Walks the first n c lengths as the t items that stand for them, in stream
// order: item(t symbol, width and value of the bits that follow it).
template <typename Item>
void for_each_c_len_item(const uint8_t* lens, int n, Item item) {
    int i = 0;
    while (i < n) {
        int k = lens[i++];
        if (k != 0) {
            item(k + 2, 0, 0);
            continue;
        }
        int count = 1;
        while (i < n && lens[i] == 0) {
            i++;
            count++;
        }
        if (count <= 2) {
            for (int m = 0; m < count; m++) item(0, 0, 0);
        } else if (count <= 18) {
            item(1, 4, static_cast<uint16_t>(count - 3));
        } else if (count == 19) {
            item(0, 0, 0);
            item(1, 4, 15);
        } else {
            item(2, C_COUNT_BITS, static_cast<uint16_t>(count - 20));
        }
    }
}

}  // namespace

// Counts the t symbols that write_c_len will send for the c lengths.
void BlockWriter::count_t_freq() {
    for (int i = 0; i < T_SYMBOLS; i++) t_freq[i] = 0;
    for_each_c_len_item(c_len, c_len_count(c_len), [this](int s, int, uint16_t) { t_freq[s]++; });
}

// Writes a short list of lengths from pt_len: count, then each length; after
// the i_special-th length, a 2-bit count of the zero lengths skipped at 3..5.
void BlockWriter::write_pt_len(int n, int nbit, int i_special) {
    const uint8_t* lens = pt_len;
    while (n > 0 && lens[n - 1] == 0) n--;
    bits.putbits(nbit, static_cast<uint16_t>(n));
    int i = 0;
    while (i < n) {
        int k = lens[i++];
        if (k <= 6) {
            bits.putbits(3, static_cast<uint16_t>(k));
        } else {
            bits.putbits(k - 3, static_cast<uint16_t>((1U << (k - 3)) - 2));
        }
        if (i == i_special) {
            while (i < 6 && lens[i] == 0) i++;
            bits.putbits(2, static_cast<uint16_t>(i - 3));
        }
    }
}

// Writes the c lengths with the t code, zero runs as counted by count_t_freq.
void BlockWriter::write_c_len() {
    int n = c_len_count(c_len);
    bits.putbits(C_COUNT_BITS, static_cast<uint16_t>(n));
    for_each_c_len_item(c_len, n, [this](int s, int width, uint16_t value) {
        send_t(s);
        if (width != 0) bits.putbits(width, value);
    });
}

// A match's p value: the code of its bit count, then the bits below the top one.
inline void BlockWriter::encode_p(uint16_t p) {
    int j = bit_count(p);
    bits.putbits(pt_len[j], pt_code[j]);
    if (j > 1) bits.putbits(j - 1, static_cast<uint16_t>(p & (0xFFFFU >> (17 - j))));
}

// Builds the block's three codes, writes the block, and clears the frequencies.
// Stops after the symbol that made the output outgrow the input.
void BlockWriter::send_block() {
    int root = cb.make_tree(C_SYMBOLS, c_freq, c_len, c_code);
    uint16_t size = c_freq[root];
    if (seam::send_block_trace) seam::send_block_trace(size);
    bits.putbits(16, size);
    if (root >= C_SYMBOLS) {
        count_t_freq();
        root = cb.make_tree(T_SYMBOLS, t_freq, pt_len, pt_code);
        if (root >= T_SYMBOLS) {
            write_pt_len(T_SYMBOLS, T_COUNT_BITS, 3);
        } else {
            bits.putbits(T_COUNT_BITS, 0);
            bits.putbits(T_COUNT_BITS, static_cast<uint16_t>(root));
        }
        write_c_len();
    } else {
        bits.putbits(T_COUNT_BITS, 0);
        bits.putbits(T_COUNT_BITS, 0);
        bits.putbits(C_COUNT_BITS, 0);
        bits.putbits(C_COUNT_BITS, static_cast<uint16_t>(root));
    }
    root = cb.make_tree(P_SYMBOLS, p_freq, pt_len, pt_code);
    if (root >= P_SYMBOLS) {
        write_pt_len(P_SYMBOLS, P_COUNT_BITS, -1);
    } else {
        bits.putbits(P_COUNT_BITS, 0);
        bits.putbits(P_COUNT_BITS, static_cast<uint16_t>(root));
    }
    if (!send_symbols(size)) return;
    for (int i = 0; i < C_SYMBOLS; i++) c_freq[i] = 0;
    for (int i = 0; i < P_SYMBOLS; i++) p_freq[i] = 0;
}

// Writes the first size symbols of the buffer with the block's codes; false
// as soon as one made the output outgrow the input.
bool BlockWriter::send_symbols(uint16_t size) {
    const uint8_t* const groups = buf;  // kept in a register across the calls
    uint16_t at = 0;
    uint8_t flags = 0;
    for (uint16_t i = 0; i < size; i++) {
        if (i % GROUP_SYMBOLS == 0) {
            flags = groups[at++];
        } else {
            flags = static_cast<uint8_t>(flags << 1);
        }
        if (flags & 0x80) {
            uint16_t k = static_cast<uint16_t>(groups[at++] + 256);
            bits.putbits(c_len[k], c_code[k]);
            uint16_t p = static_cast<uint16_t>(groups[at] << 8 | groups[at + 1]);
            at = static_cast<uint16_t>(at + 2);
            encode_p(p);
        } else {
            uint16_t k = groups[at++];
            bits.putbits(c_len[k], c_code[k]);
        }
        if (bits.unpackable) return false;
    }
    return true;
}

BlockWriter::~BlockWriter() { free(buf); }

void BlockWriter::huf_encode_start() {
    if (bufsiz == 0) {
        bufsiz = FIRST_BUFSIZ;
        while ((buf = static_cast<uint8_t*>(calloc(bufsiz, 1))) == nullptr) {
            bufsiz = static_cast<uint16_t>(bufsiz / 10 * 9);
            if (bufsiz < LEAST_BUFSIZ) error("Out of memory.");
        }
    }
    for (int i = 0; i < C_SYMBOLS; i++) c_freq[i] = 0;
    for (int i = 0; i < P_SYMBOLS; i++) p_freq[i] = 0;
    output_pos = 0;
    output_mask = 0;
    bits.init_putbits();
}

void BlockWriter::output(uint16_t c, uint16_t p) {
    if (seam::output_trace) seam::output_trace(c, p);
    output_mask >>= 1;
    if (output_mask == 0) {
        output_mask = 0x80;
        if (output_pos > bufsiz - GROUP_MAX) {
            send_block();
            if (bits.unpackable) return;
            output_pos = 0;
        }
        cpos = output_pos;
        buf[output_pos++] = 0;
    }
    buf[output_pos++] = static_cast<uint8_t>(c);
    c_freq[c]++;
    if (c >= 256) {
        buf[cpos] = static_cast<uint8_t>(buf[cpos] | output_mask);
        buf[output_pos++] = static_cast<uint8_t>(p >> 8);
        buf[output_pos++] = static_cast<uint8_t>(p);
        p_freq[bit_count(p)]++;
    }
}

void BlockWriter::huf_encode_end() {
    if (!bits.unpackable) {
        send_block();
        bits.putbits(7, 0);
    }
}

}  // namespace ku
