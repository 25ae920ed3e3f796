// huf_write.cpp: the block writer: collects literals and matches in the symbol
// buffer and sends them as blocks with three static Huffman codes each.
#include <cstdlib>

#include "huf_write_trace.h"
#include "ku.h"

void (*output_trace)(uint16_t c, uint16_t p);
void (*send_block_trace)(uint16_t size);

namespace {

constexpr uint16_t FIRST_BUFSIZ = 16384;
constexpr uint16_t LEAST_BUFSIZ = 4096;

// The block writer of one compressing thread.
struct BlockWriter {
    // The symbol buffer: groups of a flag byte and up to eight symbols (a
    // literal one byte, a match three). Allocated at the first member, kept.
    uint8_t* buf;
    uint16_t bufsiz;
    uint16_t output_pos;
    uint16_t output_mask;
    uint16_t cpos;  // the current group's flag byte

    uint16_t c_freq[2 * C_SYMBOLS - 1];
    uint16_t p_freq[2 * P_SYMBOLS - 1];
    uint16_t t_freq[2 * T_SYMBOLS - 1];
    uint16_t c_code[C_SYMBOLS];
    uint16_t pt_code[PT_SYMBOLS];

    ~BlockWriter() { free(buf); }
};
thread_local BlockWriter bw;

// The number of significant bits of p (0 for 0).
inline int16_t bit_count(uint16_t p) {
    int16_t k = 0;
    while (p != 0) {
        p >>= 1;
        k++;
    }
    return k;
}

// The n of count_t_freq and write_c_len: one past the last nonzero c length.
int16_t c_len_count() {
    int16_t n = C_SYMBOLS;
    while (n > 0 && c_len[n - 1] == 0) n--;
    return n;
}

// Walks the first n c lengths as the t items that stand for them, in stream
// order: item(t symbol, width and value of the bits that follow it).
template <typename Item>
void for_each_c_len_item(int16_t n, Item item) {
    int16_t i = 0;
    while (i < n) {
        int16_t k = c_len[i++];
        if (k != 0) {
            item(static_cast<int16_t>(k + 2), 0, 0);
            continue;
        }
        int16_t count = 1;
        while (i < n && c_len[i] == 0) {
            i++;
            count++;
        }
        if (count <= 2) {
            for (int16_t m = 0; m < count; m++) item(0, 0, 0);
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

// Counts the t symbols that write_c_len will send for the c lengths.
void count_t_freq() {
    for (int i = 0; i < T_SYMBOLS; i++) bw.t_freq[i] = 0;
    for_each_c_len_item(c_len_count(), [](int16_t s, int16_t, uint16_t) { bw.t_freq[s]++; });
}

// Writes a short list of lengths from pt_len: count, then each length; after
// the i_special-th length, a 2-bit count of the zero lengths skipped at 3..5.
void write_pt_len(int16_t n, int16_t nbit, int16_t i_special) {
    while (n > 0 && pt_len[n - 1] == 0) n--;
    putbits(nbit, static_cast<uint16_t>(n));
    int16_t i = 0;
    while (i < n) {
        int16_t k = pt_len[i++];
        if (k <= 6) {
            putbits(3, static_cast<uint16_t>(k));
        } else {
            putbits(static_cast<int16_t>(k - 3), static_cast<uint16_t>((1U << (k - 3)) - 2));
        }
        if (i == i_special) {
            while (i < 6 && pt_len[i] == 0) i++;
            putbits(2, static_cast<uint16_t>(i - 3));
        }
    }
}

inline void send_t(int16_t s) { putbits(pt_len[s], bw.pt_code[s]); }

// Writes the c lengths with the t code, zero runs as counted by count_t_freq.
void write_c_len() {
    int16_t n = c_len_count();
    putbits(C_COUNT_BITS, static_cast<uint16_t>(n));
    for_each_c_len_item(n, [](int16_t s, int16_t width, uint16_t value) {
        send_t(s);
        if (width != 0) putbits(width, value);
    });
}

// A match's p value: the code of its bit count, then the bits below the top one.
inline void encode_p(uint16_t p) {
    int16_t j = bit_count(p);
    putbits(pt_len[j], bw.pt_code[j]);
    if (j > 1) putbits(static_cast<int16_t>(j - 1), static_cast<uint16_t>(p & (0xFFFFU >> (17 - j))));
}

// Builds the block's three codes, writes the block, and clears the frequencies.
// Stops after the symbol that made the output outgrow the input.
void send_block() {
    int16_t root = make_tree(C_SYMBOLS, bw.c_freq, c_len, bw.c_code);
    uint16_t size = bw.c_freq[root];
    if (send_block_trace) send_block_trace(size);
    putbits(16, size);
    if (root >= C_SYMBOLS) {
        count_t_freq();
        root = make_tree(T_SYMBOLS, bw.t_freq, pt_len, bw.pt_code);
        if (root >= T_SYMBOLS) {
            write_pt_len(T_SYMBOLS, T_COUNT_BITS, 3);
        } else {
            putbits(T_COUNT_BITS, 0);
            putbits(T_COUNT_BITS, static_cast<uint16_t>(root));
        }
        write_c_len();
    } else {
        putbits(T_COUNT_BITS, 0);
        putbits(T_COUNT_BITS, 0);
        putbits(C_COUNT_BITS, 0);
        putbits(C_COUNT_BITS, static_cast<uint16_t>(root));
    }
    root = make_tree(P_SYMBOLS, bw.p_freq, pt_len, bw.pt_code);
    if (root >= P_SYMBOLS) {
        write_pt_len(P_SYMBOLS, P_COUNT_BITS, -1);
    } else {
        putbits(P_COUNT_BITS, 0);
        putbits(P_COUNT_BITS, static_cast<uint16_t>(root));
    }

    uint16_t pos = 0;
    uint8_t flags = 0;
    for (uint16_t i = 0; i < size; i++) {
        if (i % 8 == 0) {
            flags = bw.buf[pos++];
        } else {
            flags = static_cast<uint8_t>(flags << 1);
        }
        if (flags & 0x80) {
            uint16_t k = static_cast<uint16_t>(bw.buf[pos++] + 256);
            putbits(c_len[k], bw.c_code[k]);
            uint16_t p = static_cast<uint16_t>(bw.buf[pos] << 8 | bw.buf[pos + 1]);
            pos = static_cast<uint16_t>(pos + 2);
            encode_p(p);
        } else {
            uint16_t k = bw.buf[pos++];
            putbits(c_len[k], bw.c_code[k]);
        }
        if (unpackable) return;
    }
    for (int i = 0; i < C_SYMBOLS; i++) bw.c_freq[i] = 0;
    for (int i = 0; i < P_SYMBOLS; i++) bw.p_freq[i] = 0;
}

}  // namespace

void huf_encode_start() {
    if (bw.bufsiz == 0) {
        bw.bufsiz = FIRST_BUFSIZ;
        while ((bw.buf = static_cast<uint8_t*>(calloc(bw.bufsiz, 1))) == nullptr) {
            bw.bufsiz = static_cast<uint16_t>(bw.bufsiz / 10 * 9);
            if (bw.bufsiz < LEAST_BUFSIZ) error("Out of memory.");
        }
    }
    for (int i = 0; i < C_SYMBOLS; i++) bw.c_freq[i] = 0;
    for (int i = 0; i < P_SYMBOLS; i++) bw.p_freq[i] = 0;
    bw.output_pos = 0;
    bw.output_mask = 0;
    init_putbits();
}

void output(uint16_t c, uint16_t p) {
    if (output_trace) output_trace(c, p);
    bw.output_mask >>= 1;
    if (bw.output_mask == 0) {
        bw.output_mask = 0x80;
        if (bw.output_pos >= bw.bufsiz - 24) {
            send_block();
            if (unpackable) return;
            bw.output_pos = 0;
        }
        bw.cpos = bw.output_pos;
        bw.buf[bw.output_pos++] = 0;
    }
    bw.buf[bw.output_pos++] = static_cast<uint8_t>(c);
    bw.c_freq[c]++;
    if (c >= 256) {
        bw.buf[bw.cpos] = static_cast<uint8_t>(bw.buf[bw.cpos] | bw.output_mask);
        bw.buf[bw.output_pos++] = static_cast<uint8_t>(p >> 8);
        bw.buf[bw.output_pos++] = static_cast<uint8_t>(p);
        bw.p_freq[bit_count(p)]++;
    }
}

void huf_encode_end() {
    if (!unpackable) {
        send_block();
        putbits(7, 0);
    }
}
