// codes.h: the symbols of compressed member data as the tests see them, the
// bytes they stand for, and the canonical codes of a list of code lengths.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kutest {

// One c symbol with its p value: a literal byte (c below 256, p 0), or a match
// of length c - 253 whose distance is p + 1.
struct Symbol {
    int c = 0;
    int p = 0;
    bool operator==(const Symbol&) const = default;
};

inline Symbol lit(int byte) { return Symbol{byte, 0}; }
inline Symbol match(int length, int distance) { return Symbol{length + 253, distance - 1}; }

// The p code's symbol for a p value: its number of significant bits.
int p_class(int p);

// One list of symbols after another.
std::vector<Symbol> operator+(std::vector<Symbol> a, const std::vector<Symbol>& b);

// The bytes the symbols stand for; a match reaching back before the first
// byte fails the test and ends the bytes there.
std::string expand(const std::vector<Symbol>& symbols);

void PrintTo(const Symbol& s, std::ostream* os);

// Canonical codes of a list of lengths: shorter codes first, then by symbol.
std::vector<uint16_t> canonical_codes(const std::vector<uint8_t>& len);

// A complete code over the used symbols (two or more): lengths k-1 and k.
std::vector<uint8_t> balanced_lengths(size_t nsym, const std::vector<int>& used);

}  // namespace kutest
