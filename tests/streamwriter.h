// streamwriter.h: builds compressed member data bit by bit for the decoder's
// tests (a small bit writer and block writer of their own), and whole archives.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ku.h"

namespace kutest {

// Bits packed from the most significant bit of each byte; fields MSB first.
class BitWriter {
public:
    void bit(unsigned b) {
        cur_ = static_cast<uint8_t>((cur_ << 1) | (b & 1));
        if (++nbits_ == 8) {
            out_.push_back(static_cast<char>(cur_));
            cur_ = 0;
            nbits_ = 0;
        }
    }
    void put(int n, uint32_t v) {
        for (int b = n - 1; b >= 0; b--) bit((v >> b) & 1);
    }
    // A length field of a t or p list: 3 bits, or 7 and (L-7) one bits and a zero.
    void put_len(int len) {
        if (len < 7) {
            put(3, static_cast<uint32_t>(len));
            return;
        }
        put(3, 7);
        for (int k = 7; k < len; k++) bit(1);
        bit(0);
    }
    size_t bits() const { return out_.size() * 8 + static_cast<size_t>(nbits_); }
    // The stream so far, its last byte completed with zero bits.
    std::string bytes() const {
        std::string s = out_;
        if (nbits_) s.push_back(static_cast<char>(cur_ << (8 - nbits_)));
        return s;
    }

private:
    std::string out_;
    uint8_t cur_ = 0;
    int nbits_ = 0;
};

// Canonical codes of a list of lengths: shorter codes first, then by symbol.
inline std::vector<uint16_t> canonical_codes(const std::vector<uint8_t>& len) {
    unsigned count[18] = {}, next[18] = {};
    for (uint8_t l : len) count[l]++;
    count[0] = 0;
    for (int l = 1; l <= 16; l++) next[l + 1] = (next[l] + count[l]) << 1;
    std::vector<uint16_t> code(len.size());
    for (size_t s = 0; s < len.size(); s++)
        if (len[s]) code[s] = static_cast<uint16_t>(next[len[s]]++);
    return code;
}

// A complete code over the used symbols (two or more): lengths k-1 and k.
inline std::vector<uint8_t> balanced_lengths(size_t nsym, const std::vector<int>& used) {
    std::vector<uint8_t> len(nsym, 0);
    size_t m = used.size(), k = 0;
    while ((size_t{1} << k) < m) k++;
    size_t shorter = (size_t{1} << k) - m;
    for (size_t u = 0; u < m; u++) len[static_cast<size_t>(used[u])] = static_cast<uint8_t>(u < shorter ? k - 1 : k);
    return len;
}

// A literal (c below 256) or a match: c = length + 253, p = distance - 1.
struct Token {
    uint16_t c;
    uint16_t p;
};
inline Token lit(uint8_t b) { return Token{b, 0}; }
inline Token match(int length, int distance) {
    return Token{static_cast<uint16_t>(length + 253), static_cast<uint16_t>(distance - 1)};
}
inline int p_symbol(uint16_t p) {
    int j = 0;
    while (p >> j) j++;
    return j;
}

// One block. Empty length lists are chosen from the symbols used: the
// single-symbol form for one symbol, a complete balanced code otherwise.
struct Block {
    std::vector<Token> tokens;
    std::vector<uint8_t> c_len, p_len, t_len;
};

namespace detail {

inline std::vector<int> used_of(const std::vector<uint8_t>& len) {
    std::vector<int> u;
    for (size_t s = 0; s < len.size(); s++)
        if (len[s]) u.push_back(static_cast<int>(s));
    return u;
}

inline std::vector<uint8_t> lengths_for(size_t nsym, std::vector<int> used) {
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    if (used.size() < 2) return {};  // single-symbol form
    return balanced_lengths(nsym, used);
}

// The items that code the c lengths: (t symbol, extra bit count, extra value).
struct Item {
    int t, nbits;
    uint32_t extra;
};

inline std::vector<Item> c_items(const std::vector<uint8_t>& c_len, size_t n) {
    std::vector<Item> items;
    for (size_t s = 0; s < n;) {
        if (c_len[s]) {
            items.push_back({c_len[s] + 2, 0, 0});
            s++;
            continue;
        }
        size_t r = 0;
        while (s + r < n && c_len[s + r] == 0) r++;
        s += r;
        while (r > 0) {
            if (r >= 20) {
                size_t k = std::min<size_t>(r, 531);
                items.push_back({2, 9, static_cast<uint32_t>(k - 20)});
                r -= k;
            } else if (r >= 3 && r != 19) {
                items.push_back({1, 4, static_cast<uint32_t>(r - 3)});
                r = 0;
            } else {
                items.push_back({0, 0, 0});
                r--;
            }
        }
    }
    return items;
}

// A short list (t or p): count, lengths, and for t the zero-run field after the third.
inline void put_short_list(BitWriter& w, const std::vector<uint8_t>& len, int nbit, bool special, int single) {
    if (len.empty()) {
        w.put(nbit, 0);
        w.put(nbit, static_cast<uint32_t>(single));
        return;
    }
    size_t n = len.size();
    while (n > 0 && len[n - 1] == 0) n--;
    w.put(nbit, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; i++) {
        w.put_len(len[i]);
        if (special && i == 2) {
            size_t z = 0;
            while (z < 3 && 3 + z < n && len[3 + z] == 0) z++;
            w.put(2, static_cast<uint32_t>(z));
            i += z;
        }
    }
}

}  // namespace detail

inline void write_block(BitWriter& w, const Block& b) {
    std::vector<int> cs, ps;
    for (const Token& t : b.tokens) {
        cs.push_back(t.c);
        if (t.c > 255) ps.push_back(p_symbol(t.p));
    }
    std::vector<uint8_t> c_len = b.c_len.empty() ? detail::lengths_for(C_SYMBOLS, cs) : b.c_len;
    std::vector<uint8_t> p_len = b.p_len.empty() ? detail::lengths_for(P_SYMBOLS, ps) : b.p_len;
    w.put(16, static_cast<uint32_t>(b.tokens.size()));

    std::vector<uint8_t> t_len;
    std::vector<detail::Item> items;
    int t_single = 0;
    if (!c_len.empty()) {
        size_t n = c_len.size();
        while (n > 0 && c_len[n - 1] == 0) n--;
        items = detail::c_items(c_len, n);
        std::vector<int> ts;
        for (const auto& it : items) ts.push_back(it.t);
        t_len = b.t_len.empty() ? detail::lengths_for(T_SYMBOLS, ts) : b.t_len;
        if (t_len.empty()) t_single = ts.empty() ? 0 : ts[0];
        detail::put_short_list(w, t_len, T_COUNT_BITS, true, t_single);
        w.put(C_COUNT_BITS, static_cast<uint32_t>(n));
        std::vector<uint16_t> t_code = t_len.empty() ? std::vector<uint16_t>() : canonical_codes(t_len);
        for (const auto& it : items) {
            if (!t_len.empty()) w.put(t_len[static_cast<size_t>(it.t)], t_code[static_cast<size_t>(it.t)]);
            w.put(it.nbits, it.extra);
        }
    } else {
        detail::put_short_list(w, {}, T_COUNT_BITS, true, 0);
        w.put(C_COUNT_BITS, 0);
        w.put(C_COUNT_BITS, cs.empty() ? 0 : static_cast<uint32_t>(cs[0]));
    }
    detail::put_short_list(w, p_len, P_COUNT_BITS, false, ps.empty() ? 0 : ps[0]);

    std::vector<uint16_t> c_code = c_len.empty() ? std::vector<uint16_t>() : canonical_codes(c_len);
    std::vector<uint16_t> p_code = p_len.empty() ? std::vector<uint16_t>() : canonical_codes(p_len);
    for (const Token& t : b.tokens) {
        if (!c_len.empty()) w.put(c_len[t.c], c_code[t.c]);
        if (t.c > 255) {
            int j = p_symbol(t.p);
            if (!p_len.empty()) w.put(p_len[static_cast<size_t>(j)], p_code[static_cast<size_t>(j)]);
            if (j >= 2) w.put(j - 1, t.p - (1U << (j - 1)));
        }
    }
}

inline std::string make_stream(const std::vector<Block>& blocks) {
    BitWriter w;
    for (const Block& b : blocks) write_block(w, b);
    return w.bytes();
}

// The bytes the blocks stand for (every distance within the bytes produced).
inline std::string expand(const std::vector<Block>& blocks) {
    std::string out;
    for (const Block& b : blocks)
        for (const Token& t : b.tokens) {
            if (t.c < 256) {
                out.push_back(static_cast<char>(t.c));
                continue;
            }
            size_t d = t.p + 1u;
            for (int k = 0; k < t.c - 253; k++) out.push_back(out[out.size() - d]);
        }
    return out;
}

// CRC-16 of data through the library's table.
inline uint16_t crc_of(const std::string& data) {
    make_crctable();
    uint16_t saved = crc;
    crc = 0;
    update_crc(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()));
    uint16_t r = crc;
    crc = saved;
    return r;
}

// One member record: header (H = N + 25, checksum, sizes, CRC) and its data.
inline std::string member_record(const std::string& method, const std::string& name, const std::string& data,
                                 uint32_t original_size, uint16_t data_crc) {
    std::string h = method.substr(0, 5);
    auto le = [&h](uint32_t v, int n) {
        for (int k = 0; k < n; k++) h.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    };
    le(static_cast<uint32_t>(data.size()), 4);
    le(original_size, 4);
    le(0, 4);
    h.push_back(0x20);
    h.push_back(1);
    h.push_back(static_cast<char>(name.size()));
    h += name;
    le(data_crc, 2);
    h.push_back(0x20);
    le(0, 2);
    unsigned sum = 0;
    for (char ch : h) sum += static_cast<uint8_t>(ch);
    return std::string(1, static_cast<char>(h.size())) + std::string(1, static_cast<char>(sum & 0xFF)) + h + data;
}

}  // namespace kutest

namespace kutest {

// A read stream holding the given bytes, from its start.
inline FILE* stream_of(const std::string& bytes) {
    FILE* f = tmpfile();
    if (!f) return nullptr;
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

// Decodes a member of size bytes from compressed data (arcfile over a temporary
// stream, compsize its length), in pieces of at most piece bytes as the
// extractor calls decode. Leaves in *position where arcfile stands afterwards.
inline std::string decode_member(const std::string& data, uint32_t size, uint16_t piece = BUFFER_SIZE,
                                 long* position = nullptr, uint32_t stated_compsize = UINT32_MAX) {
    arcfile = stream_of(data);
    compsize = stated_compsize == UINT32_MAX ? static_cast<uint32_t>(data.size()) : stated_compsize;
    std::string out;
    decode_start();
    while (size > 0) {
        uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(size, piece));
        decode(n, buffer);
        out.append(reinterpret_cast<const char*>(buffer), n);
        size -= n;
    }
    if (position) *position = ftell(arcfile);
    fclose(arcfile);
    arcfile = nullptr;
    return out;
}

}  // namespace kutest
