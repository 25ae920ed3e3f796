// ansiscreen.h: a terminal's screen as ANSI text paints it: the cursor moves,
// colours, clearing and the alternate screen that ku's terminal display sends,
// or the coloured lines of a captured tmux pane.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model.h"

using namespace ku;

namespace kutest {

constexpr int DEFAULT_COLOUR = -1;  // the terminal's own colour

struct TermCell {
    uint8_t ch = ' ';
    int fg = DEFAULT_COLOUR;  // DOS colour index 0..15, or the terminal's default
    int bg = DEFAULT_COLOUR;
    bool operator==(const TermCell&) const = default;
};

class AnsiScreen {
public:
    AnsiScreen() : AnsiScreen(SCREEN_COLS, SCREEN_ROWS) {}
    AnsiScreen(int cols, int rows);

    // Terminal output: a line feed or any other control byte is counted in
    // control_bytes (ku's display never sends one); an escape sequence other
    // than cursor position, clear, colours and the alternate screen fails the test.
    void feed(const std::string& s);
    // Lines of text with colour changes, each ended by a line feed, from the
    // top left (the colours carried from one line to the next).
    void feed_lines(const std::string& s);

    // Text written at the cursor in the terminal's own colours, as a plain
    // terminal shows it (a line feed as a new line, as its output processing
    // makes it, a carriage return to the first column; nothing past the last
    // column or row).
    void print(const std::string& text);

    // Cell and text at 1-based columns and rows.
    const TermCell& at(int x, int y) const;
    std::string text(int y, int from, int to) const;
    std::string dump() const;
    // The same picture, cursor and screen (normal or alternate).
    bool shows_same(const AnsiScreen& o) const;

    int cols, rows;
    int x = 1, y = 1;  // the cursor; x past the last column: the wrap is pending
    bool alternate = false;
    int entered = 0, left = 0;
    int control_bytes = 0;

private:
    void feed_text(const std::string& s, bool lines);
    size_t sequence(const std::string& s, size_t i);
    void glyph(uint8_t c);
    void clear();

    std::vector<std::vector<TermCell>> cells_;
    int fg_ = DEFAULT_COLOUR, bg_ = DEFAULT_COLOUR;
};

// Whether a model cell looks like a terminal cell: never a control byte, and
// a space shows only its background.
bool looks_like(const Cell& m, const TermCell& t);

}  // namespace kutest
