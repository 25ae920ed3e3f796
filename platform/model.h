// model.h: the 80x25 colour text screen as ku keeps it: cells, cursor, text
// window and colours, and the changes the console operations make to it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ku {

constexpr int SCREEN_COLS = 80;
constexpr int SCREEN_ROWS = 25;

struct Cell {
    uint8_t ch;
    uint8_t attr;
};

// ---- Reading the model ------------------------------------------------------------

// Whole-screen row y (1-based): SCREEN_COLS cells.
const Cell* model_row(int y);
// The cell at whole-screen column x, row y (1-based); a space in 0x07 off the screen.
Cell model_cell(int x, int y);
// The cursor in whole-screen columns and rows.
void model_cursor(int* x, int* y);
// The cursor relative to the text window.
int model_wherex();
int model_wherey();
// Rows changed since the last call, bit y-1 for row y.
uint32_t model_take_dirty();

// ---- Changing it (1-based columns and rows, as the console operations take them) ---

// A place outside the window is ignored (false).
bool model_gotoxy(int x, int y);
// 0 for a rectangle that is not on the screen.
int model_gettext(int left, int top, int right, int bottom, void* dest);
int model_puttext(int left, int top, int right, int bottom, const void* source);
// The cursor goes to the window's top left; a window off the screen is ignored (false).
bool model_window(int left, int top, int right, int bottom);
void model_textcolor(int color);
void model_textbackground(int color);
// Clears the window in the current attribute and homes the cursor.
void model_clrscr();
// One byte of console output at the cursor: bell ignored, backspace within the
// row, line feed down (scrolling the window at its last row), carriage return
// to the first column, any other byte a character that wraps at the window's edge.
void model_put(uint8_t c);
// The bytes of text, each as model_put puts it.
void model_put_text(const char* text, size_t length);
// Text as the screen's teletype writes it: at the cursor, in the attribute
// already in the cell, a line feed as carriage return plus line feed, wrapping
// at column 80 and scrolling the whole screen.
void model_teletype(const char* text, size_t length);
// Takes back the character before the cursor, as a typed answer's erase does:
// the cursor goes one cell back (over a wrap, to the window's row above) and
// that cell becomes a space in the current attribute. False at the window's
// top left, where nothing is taken back.
bool model_erase_back();
// Back to the start state: every cell a space in 0x07, cursor at (1,1), the
// window the whole screen, attribute 0x07.
void model_reset();

}  // namespace ku
