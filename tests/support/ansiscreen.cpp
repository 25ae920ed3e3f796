// ansiscreen.cpp: the screen that ANSI text paints, for the display tests.
#include "ansiscreen.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

using namespace ku;

namespace kutest {

namespace {

// ANSI counts red as bit 0 and blue as bit 2, DOS the other way round, so the map swaps these two
// bits: ANSI 1 (red) becomes 4, 3 (yellow) becomes 6, and 2, 5 and 7 stay.
int dos_from_ansi(int n) {
    static const int map[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    return map[n & 7];
}

// Indexes 16 and up become 116 and up, outside the DOS range 0..15, so they cannot be mistaken for
// one of the sixteen colours.
int from_256(int n) { return n < 8 ? dos_from_ansi(n) : n < 16 ? 8 + dos_from_ansi(n - 8) : 100 + n; }

std::vector<int> numbers(const std::string& params) {
    std::vector<int> v;
    size_t p = !params.empty() && params[0] == '?' ? 1 : 0;
    // The test is <= so that an empty last parameter still counts as 0: "" gives {0}, which makes
    // a bare ESC [ m a reset, and "1;" gives {1, 0}.
    while (p <= params.size()) {
        size_t q = params.find(';', p);
        if (q == std::string::npos) q = params.size();
        v.push_back(q > p ? atoi(params.substr(p, q - p).c_str()) : 0);
        p = q + 1;
    }
    return v;
}

// Codes apply from left to right, so a later one wins. A code without a branch here, such as 1 for
// bold, changes nothing.
void apply_sgr(const std::vector<int>& v, int* fg, int* bg) {
    for (size_t i = 0; i < v.size(); i++) {
        const int n = v[i];
        if (n == 0) {
            *fg = *bg = DEFAULT_COLOUR;
        } else if (n >= 30 && n <= 37) {
            *fg = dos_from_ansi(n - 30);
        } else if (n >= 90 && n <= 97) {
            *fg = 8 + dos_from_ansi(n - 90);
        } else if (n == 39) {
            *fg = DEFAULT_COLOUR;
        } else if (n >= 40 && n <= 47) {
            *bg = dos_from_ansi(n - 40);
        } else if (n >= 100 && n <= 107) {
            *bg = 8 + dos_from_ansi(n - 100);
        } else if (n == 49) {
            *bg = DEFAULT_COLOUR;
        } else if ((n == 38 || n == 48) && i + 2 < v.size() && v[i + 1] == 5) {
            (n == 38 ? *fg : *bg) = from_256(v[i + 2]);
            // Steps over the 5 and the index, which would otherwise be read as codes of their own:
            // the 31 in 38;5;31 would turn the text red.
            i += 2;
        } else if ((n == 38 || n == 48) && i + 4 < v.size() && v[i + 1] == 2) {
            (n == 38 ? *fg : *bg) = 1000;  // a true colour: never one ku sends
            i += 4;
        }
    }
}

}  // namespace

AnsiScreen::AnsiScreen(int cols_, int rows_) : cols(cols_), rows(rows_) { clear(); }

void AnsiScreen::feed(const std::string& s) { feed_text(s, false); }

void AnsiScreen::feed_lines(const std::string& s) {
    // Only the cursor goes back; cells and colours stay as earlier calls left them.
    x = y = 1;
    feed_text(s, true);
}

void AnsiScreen::feed_text(const std::string& s, bool lines) {
    for (size_t i = 0; i < s.size(); i++) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        if (c == 0x1B) {
            // sequence returns the index of the last byte it used, and the loop's own i++ moves
            // past it.
            i = sequence(s, i);
        } else if (lines && c == '\n') {
            x = 1;
            y++;
        } else if (c < 0x20 || c == 0x7F) {
            control_bytes++;
        } else if (c >= 0xC0 && c < 0xE0 && i + 1 < s.size()) {
            // Folds a two-byte character into its code point: C3 A9 gives 0xC0 | 0x29 = 0xE9. Code
            // points above 0xFF keep only their low eight bits.
            glyph(static_cast<uint8_t>(((c & 0x1F) << 6) | (static_cast<uint8_t>(s[++i]) & 0x3F)));
        } else if (c >= 0x80 && c < 0xC0) {
            // the rest of a longer UTF-8 character, shown by its first byte
        } else {
            // Lead bytes from 0xE0 up also land here, so a longer character takes one column, its
            // remaining bytes being skipped above.
            glyph(c);
        }
    }
}

void AnsiScreen::print(const std::string& text) {
    for (char c : text) {
        if (c == '\n') {
            x = 1;
            y++;
        } else if (c == '\r') {
            x = 1;
        } else if (y <= rows && x <= cols) {
            cells_[static_cast<size_t>(y - 1)][static_cast<size_t>(x - 1)] = TermCell{static_cast<uint8_t>(c)};
            x++;
        }
    }
}

// Handles the sequence whose ESC is at i. An ESC without a '[' after it counts as a control byte
// and uses up that byte alone.
size_t AnsiScreen::sequence(const std::string& s, size_t i) {
    if (i + 1 >= s.size() || s[i + 1] != '[') {
        control_bytes++;
        return i;
    }
    size_t j = i + 2;
    std::string params;
    while (j < s.size() && (isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';' || s[j] == '?')) params += s[j++];
    // Text that ends inside a sequence gives 0, which no branch accepts, so a sequence split
    // between two feeds fails the test.
    const char final = j < s.size() ? s[j] : 0;
    const std::vector<int> n = numbers(params);
    if (params == "?1049" && final == 'h') {
        // Both screens share cells_: switching changes the flag and the count, and the picture
        // stays until a clear.
        alternate = true;
        entered++;
    } else if (params == "?1049" && final == 'l') {
        alternate = false;
        left++;
    } else if (final == 'H') {
        // The row comes first, and a missing or zero value means 1: ESC [ 5 H goes to row 5,
        // column 1.
        y = n.size() > 0 && n[0] ? n[0] : 1;
        x = n.size() > 1 && n[1] ? n[1] : 1;
    } else if (final == 'J') {
        // Whatever its parameter, J empties the whole screen and leaves the cursor where it is.
        clear();
    } else if (final == 'm') {
        apply_sgr(n, &fg_, &bg_);
    } else {
        ADD_FAILURE() << "unexpected sequence ESC [" << params << final;
    }
    return j;
}

void AnsiScreen::glyph(uint8_t c) {
    if (x > cols) {  // the wrap a terminal makes only when the next glyph comes
        x = 1;
        y++;
    }
    // Nothing scrolls: a glyph below the last row is dropped, though the cursor still advances.
    if (y >= 1 && y <= rows) cells_[static_cast<size_t>(y - 1)][static_cast<size_t>(x - 1)] = TermCell{c, fg_, bg_};
    x++;
}

void AnsiScreen::clear() { cells_.assign(static_cast<size_t>(rows), std::vector<TermCell>(static_cast<size_t>(cols))); }

// There is no bounds check, so x_ must lie in 1..cols and y_ in 1..rows.
const TermCell& AnsiScreen::at(int x_, int y_) const {
    return cells_[static_cast<size_t>(y_ - 1)][static_cast<size_t>(x_ - 1)];
}

std::string AnsiScreen::text(int y_, int from, int to) const {
    std::string s;
    for (int k = from; k <= to; k++) s += static_cast<char>(at(k, y_).ch);
    return s;
}

std::string AnsiScreen::dump() const {
    std::string s;
    for (int k = 1; k <= rows; k++) s += text(k, 1, cols) + "|\n";
    return s;
}

bool AnsiScreen::shows_same(const AnsiScreen& o) const {
    return alternate == o.alternate && x == o.x && y == o.y && cells_ == o.cells_;
}

bool looks_like(const Cell& m, const TermCell& t) {
    uint8_t ch = m.ch;
    if (ch == 0) ch = ' ';
    if (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) ch = '?';
    if (ch != t.ch) return false;
    // The attribute holds the background in its high four bits and the foreground in its low four:
    // 0x1F is 15 on 1. A foreground left at DEFAULT_COLOUR (-1) therefore never matches a visible
    // character.
    if (t.bg != m.attr >> 4) return false;
    return ch == ' ' || t.fg == (m.attr & 0x0F);
}

}  // namespace kutest
