// codes.cpp: symbols, the bytes they stand for, and canonical codes for the tests.
#include "codes.h"

#include <gtest/gtest.h>

namespace kutest {

// Counts the shifts until nothing is left: 0 gives 0, 1 gives 1, 5 (binary 101) gives 3. p must
// not be negative, as its shifts would not reach zero.
int p_class(int p) {
    int j = 0;
    while (p >> j) j++;
    return j;
}

std::vector<Symbol> operator+(std::vector<Symbol> a, const std::vector<Symbol>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string expand(const std::vector<Symbol>& symbols) {
    std::string out;
    for (const Symbol& s : symbols) {
        if (s.c < 256) {
            out.push_back(static_cast<char>(s.c));
            continue;
        }
        const size_t d = static_cast<size_t>(s.p) + 1;
        if (d > out.size()) {
            ADD_FAILURE() << "a match of distance " << d << " after " << out.size() << " bytes";
            return out;
        }
        // Copies byte by byte because a match may overlap its own output: after "a", match(3, 1)
        // yields "aaaa". The source moves along as out grows.
        for (int k = 0; k < s.c - 253; k++) out.push_back(out[out.size() - d]);
    }
    return out;
}

void PrintTo(const Symbol& s, std::ostream* os) {
    if (s.c < 256)
        *os << "lit(" << s.c << ")";
    else
        *os << "match(" << s.c - 253 << ", " << s.p + 1 << ")";
}

std::vector<uint16_t> canonical_codes(const std::vector<uint8_t>& len) {
    unsigned count[18] = {}, next[18] = {};
    for (uint8_t l : len) count[l]++;
    count[0] = 0;
    // The first code of each length follows the last one of the length before, with a zero bit
    // added. Lengths 1, 2, 2 give next[2] = (0 + 1) << 1 = 2, so the codes are 0, 10 and 11. The
    // step for 16 writes next[17], hence the 18 entries.
    for (int l = 1; l <= 16; l++) next[l + 1] = (next[l] + count[l]) << 1;
    std::vector<uint16_t> code(len.size());
    for (size_t s = 0; s < len.size(); s++)
        if (len[s]) code[s] = static_cast<uint16_t>(next[len[s]]++);
    return code;
}

std::vector<uint8_t> balanced_lengths(size_t nsym, const std::vector<int>& used) {
    std::vector<uint8_t> len(nsym, 0);
    size_t m = used.size(), k = 0;
    while ((size_t{1} << k) < m) k++;
    // With five used symbols k is 3 and shorter is 3: three lengths of 2 and two of 3 fill the
    // code exactly, 3/4 + 2/8 = 1.
    size_t shorter = (size_t{1} << k) - m;
    for (size_t u = 0; u < m; u++) len[static_cast<size_t>(used[u])] = static_cast<uint8_t>(u < shorter ? k - 1 : k);
    return len;
}

}  // namespace kutest
