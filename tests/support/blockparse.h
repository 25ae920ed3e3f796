// blockparse.h: reads compressed member data back bit by bit for the writer's
// tests, keeping every field of each block: lengths, zero-run items, symbols.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "codes.h"

namespace kutest {

// One item of a block's c-length list: a t symbol and the bits after it.
struct CLenItem {
    int t;      // t symbol 0 .. 18
    int extra;  // the 4 or 9 bits after t symbols 1 and 2, else -1
    bool operator==(const CLenItem&) const = default;
};

// One block as read back.
struct ParsedBlock {
    int size = 0;
    // Short lists as sent: count n (0 means the single-symbol form, symbol in
    // single), the lengths, and for t the 2-bit zero-run field (-1 when absent).
    int t_count = 0, t_single = -1, t_zero_field = -1;
    std::vector<int> t_len;
    int c_count = 0, c_single = -1;
    std::vector<CLenItem> c_items;
    std::vector<int> c_len;  // 510 entries
    int p_count = 0, p_single = -1;
    std::vector<int> p_len;
    std::vector<Symbol> symbols;
    std::vector<int> symbol_bits;  // bits taken by each symbol, p and extra bits included
};

class BlockParser {
public:
    explicit BlockParser(const std::string& data) : data_(data) {}

    size_t bit_pos() const { return pos_; }
    size_t bits_total() const { return data_.size() * 8; }

    unsigned get(int n) {
        unsigned v = 0;
        for (int k = 0; k < n; k++) {
            if (pos_ >= data_.size() * 8) throw std::runtime_error("read past the end of the stream");
            unsigned byte = static_cast<uint8_t>(data_[pos_ / 8]);
            v = (v << 1) | ((byte >> (7 - pos_ % 8)) & 1);
            pos_++;
        }
        return v;
    }

    ParsedBlock block() {
        ParsedBlock b;
        b.size = static_cast<int>(get(16));
        read_short(5, 19, 3, b.t_count, b.t_single, b.t_len, &b.t_zero_field);
        b.c_count = static_cast<int>(get(9));
        b.c_len.assign(510, 0);
        const auto t_code = canonical(b.t_len);
        if (b.c_count == 0) {
            b.c_single = static_cast<int>(get(9));
        } else {
            int i = 0;
            while (i < b.c_count) {
                int t = decode(t_code, b.t_single);
                CLenItem item{t, -1};
                if (t == 0) {
                    i++;
                } else if (t == 1) {
                    item.extra = static_cast<int>(get(4));
                    i += 3 + item.extra;
                } else if (t == 2) {
                    item.extra = static_cast<int>(get(9));
                    i += 20 + item.extra;
                } else {
                    b.c_len.at(static_cast<size_t>(i++)) = t - 2;
                }
                b.c_items.push_back(item);
            }
            if (i != b.c_count) throw std::runtime_error("c lengths overrun their count");
        }
        read_short(4, 14, -1, b.p_count, b.p_single, b.p_len, nullptr);
        const auto c_code = canonical(b.c_len);
        const auto p_code = canonical(b.p_len);
        for (int s = 0; s < b.size; s++) {
            size_t start = pos_;
            int c = decode(c_code, b.c_single);
            int p = 0;
            if (c >= 256) {
                int j = decode(p_code, b.p_single);
                p = j < 2 ? j : static_cast<int>((1u << (j - 1)) | get(j - 1));
            }
            b.symbols.push_back({c, p});
            b.symbol_bits.push_back(static_cast<int>(pos_ - start));
        }
        return b;
    }

private:
    void read_short(int w, int alphabet, int special, int& count, int& single, std::vector<int>& len, int* zero_field) {
        count = static_cast<int>(get(w));
        len.assign(static_cast<size_t>(alphabet), 0);
        if (count == 0) {
            single = static_cast<int>(get(w));
            return;
        }
        int i = 0;
        while (i < count) {
            int l = static_cast<int>(get(3));
            if (l == 7) {
                while (get(1) == 1) l++;
            }
            len.at(static_cast<size_t>(i++)) = l;
            if (i == special) {
                *zero_field = static_cast<int>(get(2));
                i += *zero_field;
            }
        }
    }

    // The canonical code of these lengths, as (length, code value) -> symbol.
    static std::map<std::pair<int, unsigned>, int> canonical(const std::vector<int>& len) {
        const std::vector<uint8_t> lengths(len.begin(), len.end());
        const std::vector<uint16_t> codes = canonical_codes(lengths);
        std::map<std::pair<int, unsigned>, int> code;
        for (size_t s = 0; s < len.size(); s++)
            if (len[s]) code[{len[s], codes[s]}] = static_cast<int>(s);
        return code;
    }

    // One symbol of a canonical code (or of a single-symbol code: no bits).
    int decode(const std::map<std::pair<int, unsigned>, int>& code, int single) {
        if (single >= 0) return single;
        unsigned v = 0;
        for (int l = 1; l <= 16; l++) {
            v = (v << 1) | get(1);
            auto it = code.find({l, v});
            if (it != code.end()) return it->second;
        }
        throw std::runtime_error("no code matches");
    }

    std::string data_;
    size_t pos_ = 0;
};

}  // namespace kutest
