// streamwriter.cpp: the tests' own bit writer and block writer.
#include "streamwriter.h"

#include <algorithm>

#include "ku.h"

using namespace ku;

namespace kutest {

// Turns planned blocks of symbols into a byte string, most significant bit first. make_stream
// passes one BitWriter through write_block for each plan, and every field reaches the output
// through bit. A block goes out in a fixed order: symbol count, t list, c lengths coded with t, p
// list, then the symbols. An empty length list selects the single-symbol form: the header names
// the symbol and its code takes no bits.
void BitWriter::bit(unsigned b) {
    cur_ = static_cast<uint8_t>(2u * cur_ | (b & 1));
    if (++nbits_ == 8) {
        out_.push_back(static_cast<char>(cur_));
        cur_ = 0;
        nbits_ = 0;
    }
}

// With n of 0 nothing is written; write_block relies on this for items that have no extra bits.
void BitWriter::put(int n, uint32_t v) {
    for (int b = n - 1; b >= 0; b--) bit((v >> b) & 1);
}

void BitWriter::put_len(int len) {
    if (len < 7) {
        put(3, static_cast<uint32_t>(len));
        return;
    }
    put(3, 7);
    for (int k = 7; k < len; k++) bit(1);
    bit(0);
}

std::string BitWriter::bytes() const {
    std::string s = out_;
    // The unfinished bits move to the top of the byte: 101 becomes 10100000. The writer itself is
    // unchanged, so more bits may follow.
    if (nbits_) s.push_back(static_cast<char>(cur_ << (8 - nbits_)));
    return s;
}

namespace {

std::vector<uint8_t> lengths_for(size_t nsym, std::vector<int> used) {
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

std::vector<Item> c_items(const std::vector<uint8_t>& c_len, size_t n) {
    std::vector<Item> items;
    for (size_t s = 0; s < n;) {
        if (c_len[s]) {
            // The t symbols 0 to 2 stand for zeros, so a length L is sent as L + 2.
            items.push_back({c_len[s] + 2, 0, 0});
            s++;
            continue;
        }
        size_t r = 0;
        while (s + r < n && c_len[s + r] == 0) r++;
        s += r;
        while (r > 0) {
            if (r >= 20) {
                // Nine extra bits hold 0 to 511, so one item covers 20 to 531 zeros; a longer run
                // loops for the rest.
                size_t k = std::min<size_t>(r, 531);
                items.push_back({2, 9, static_cast<uint32_t>(k - 20)});
                r -= k;
            } else if (r >= 3 && r != 19) {
                items.push_back({1, 4, static_cast<uint32_t>(r - 3)});
                r = 0;
            } else {
                // Runs of 1 and 2 come here, and so does 19, which neither field can hold: one
                // zero goes out alone and the other 18 follow as t symbol 1 with extra value 15.
                items.push_back({0, 0, 0});
                r--;
            }
        }
    }
    return items;
}

// A short list (t or p): count, lengths, and for t the zero-run field after the third.
void put_short_list(BitWriter& w, const std::vector<uint8_t>& len, int nbit, bool special, int single) {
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
            // With lengths 3, 3, 2, 0, 0, 2 the count is 2 and i moves from 2 to 4, so the loop
            // resumes at index 5.
            w.put(2, static_cast<uint32_t>(z));
            i += z;
        }
    }
}

}  // namespace

void write_block(BitWriter& w, const BlockPlan& b) {
    std::vector<int> cs, ps;
    for (const Symbol& s : b.symbols) {
        cs.push_back(s.c);
        if (s.c > 255) ps.push_back(p_class(s.p));
    }
    // A supplied list is taken as it is, so it must have an entry for each symbol used.
    std::vector<uint8_t> c_len = b.c_len.empty() ? lengths_for(C_SYMBOLS, cs) : b.c_len;
    std::vector<uint8_t> p_len = b.p_len.empty() ? lengths_for(P_SYMBOLS, ps) : b.p_len;
    w.put(16, static_cast<uint32_t>(b.symbols.size()));

    std::vector<uint8_t> t_len;
    std::vector<Item> items;
    int t_single = 0;
    if (!c_len.empty()) {
        size_t n = c_len.size();
        while (n > 0 && c_len[n - 1] == 0) n--;
        items = c_items(c_len, n);
        std::vector<int> ts;
        for (const auto& it : items) ts.push_back(it.t);
        t_len = b.t_len.empty() ? lengths_for(T_SYMBOLS, ts) : b.t_len;
        // Without a t code the items share one t symbol, and only their extra bits are written
        // below.
        if (t_len.empty()) t_single = ts.empty() ? 0 : ts[0];
        put_short_list(w, t_len, T_COUNT_BITS, true, t_single);
        w.put(C_COUNT_BITS, static_cast<uint32_t>(n));
        std::vector<uint16_t> t_code = t_len.empty() ? std::vector<uint16_t>() : canonical_codes(t_len);
        for (const auto& it : items) {
            if (!t_len.empty()) w.put(t_len[static_cast<size_t>(it.t)], t_code[static_cast<size_t>(it.t)]);
            w.put(it.nbits, it.extra);
        }
    } else {
        put_short_list(w, {}, T_COUNT_BITS, true, 0);
        w.put(C_COUNT_BITS, 0);
        w.put(C_COUNT_BITS, cs.empty() ? 0 : static_cast<uint32_t>(cs[0]));
    }
    put_short_list(w, p_len, P_COUNT_BITS, false, ps.empty() ? 0 : ps[0]);

    std::vector<uint16_t> c_code = c_len.empty() ? std::vector<uint16_t>() : canonical_codes(c_len);
    std::vector<uint16_t> p_code = p_len.empty() ? std::vector<uint16_t>() : canonical_codes(p_len);
    for (const Symbol& s : b.symbols) {
        const size_t c = static_cast<size_t>(s.c);
        if (!c_len.empty()) w.put(c_len[c], c_code[c]);
        if (s.c > 255) {
            const int j = p_class(s.p);
            if (!p_len.empty()) w.put(p_len[static_cast<size_t>(j)], p_code[static_cast<size_t>(j)]);
            // In class 3, two bits carry p - 4, so a p of 5 writes 01.
            if (j >= 2) w.put(j - 1, static_cast<uint32_t>(s.p) - (1U << (j - 1)));
        }
    }
}

std::string make_stream(const std::vector<BlockPlan>& blocks) {
    BitWriter w;
    // The blocks share the writer, so each starts at the bit after the one before; only the last
    // byte is padded.
    for (const BlockPlan& b : blocks) write_block(w, b);
    return w.bytes();
}

std::vector<Symbol> symbols_of(const std::vector<BlockPlan>& blocks) {
    std::vector<Symbol> all;
    for (const BlockPlan& b : blocks) all.insert(all.end(), b.symbols.begin(), b.symbols.end());
    return all;
}

}  // namespace kutest
