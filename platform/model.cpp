// model.cpp: the model of the 80x25 colour text screen: cells, cursor, text
// window and colours, changed as the console operations ask; no display here.
#include "model.h"

#include <cstring>

namespace ku {

namespace {

// Holds character and attribute pairs in static storage and applies console writes, scrolls and
// rectangle copies to them. The public functions that touch cells first run start(), which fills
// the array once, so no setup call is needed. Cursor and window are kept in 1-based whole-screen
// coordinates; window-relative positions exist only at the gotoxy and wherex/wherey boundary.
// Writers flag each changed row in a bit mask that model_take_dirty hands over and empties. All of
// this is plain shared state without a lock, so calls must not overlap between threads.
constexpr uint8_t START_ATTR = 0x07;

Cell screen[SCREEN_ROWS][SCREEN_COLS];
bool started;              // screen holds the start state
int cur_x = 1, cur_y = 1;  // whole-screen cursor, always on the screen
int win_left = 1, win_top = 1, win_right = SCREEN_COLS, win_bottom = SCREEN_ROWS;
uint8_t attr = START_ATTR;
uint32_t dirty;

void start() {
    if (started) return;
    for (auto& row : screen)
        for (Cell& c : row) c = Cell{' ', START_ATTR};
    started = true;
    // Sets the low 25 bits, one per row, so the first reader of the mask repaints the whole
    // screen.
    dirty = (1u << SCREEN_ROWS) - 1;
}

void mark(int y) { dirty |= 1u << (y - 1); }

bool on_screen(int left, int top, int right, int bottom) {
    return left >= 1 && top >= 1 && right <= SCREEN_COLS && bottom <= SCREEN_ROWS && left <= right && top <= bottom;
}

// The caller keeps y, left and right on the screen; nothing is checked here.
void clear_row(int y, int left, int right, uint8_t a) {
    for (int x = left; x <= right; x++) screen[y - 1][x - 1] = Cell{' ', a};
    mark(y);
}

// The rows top..bottom of columns left..right move up one; the last is cleared.
void scroll_up(int left, int top, int right, int bottom, uint8_t a) {
    // Full-width rows are contiguous in the array, so scrolling rows 1..25 is one move of 24 rows.
    // A region of one row moves nothing and is only cleared.
    if (left == 1 && right == SCREEN_COLS) {
        // Whole rows lie one after another: they move at once.
        memmove(&screen[top - 1][0], &screen[top][0], static_cast<size_t>(bottom - top) * sizeof screen[0]);
        for (int y = top; y < bottom; y++) mark(y);
        clear_row(bottom, left, right, a);
        return;
    }
    // Goes from the top down, so each row is copied up before the next step overwrites it.
    for (int y = top; y < bottom; y++) {
        memmove(&screen[y - 1][left - 1], &screen[y][left - 1], static_cast<size_t>(right - left + 1) * sizeof(Cell));
        mark(y);
    }
    clear_row(bottom, left, right, a);
}

// Down one row inside the window, scrolling it at its last row.
void window_line_feed() {
    // The test is >= because model_teletype ignores the window and can leave the cursor below it;
    // the line feed then scrolls the window and brings the cursor back to its last row. The column
    // stays as it is.
    if (cur_y >= win_bottom) {
        scroll_up(win_left, win_top, win_right, win_bottom, attr);
        cur_y = win_bottom;
    } else {
        cur_y++;
    }
}

// Both callers set cur_x to 1 first, so when the screen scrolls, the new blank row takes its
// attribute from the first cell of the old last row.
void teletype_line_feed() {
    if (cur_y == SCREEN_ROWS)
        scroll_up(1, 1, SCREEN_COLS, SCREEN_ROWS, screen[cur_y - 1][cur_x - 1].attr);
    else
        cur_y++;
}

}  // namespace

// The pointer leads into the live array, so later changes show through it. y must be 1 to
// SCREEN_ROWS, as it is not checked.
const Cell* model_row(int y) {
    start();
    return screen[y - 1];
}

Cell model_cell(int x, int y) {
    if (x < 1 || y < 1 || x > SCREEN_COLS || y > SCREEN_ROWS) return Cell{' ', START_ATTR};
    start();
    return screen[y - 1][x - 1];
}

void model_cursor(int* x, int* y) {
    *x = cur_x;
    *y = cur_y;
}

// Can be zero or negative after model_teletype has moved the cursor out of the window: column 1
// with win_left 10 gives -8.
int model_wherex() { return cur_x - win_left + 1; }
int model_wherey() { return cur_y - win_top + 1; }

uint32_t model_take_dirty() {
    uint32_t d = dirty;
    dirty = 0;
    return d;
}

bool model_gotoxy(int x, int y) {
    // The limits are the window's width and height. With columns 10..20, x may be 1 to 11, and 11
    // lands on column 20.
    if (x < 1 || y < 1 || x > win_right - win_left + 1 || y > win_bottom - win_top + 1) return false;
    cur_x = win_left + x - 1;
    cur_y = win_top + y - 1;
    return true;
}

int model_gettext(int left, int top, int right, int bottom, void* dest) {
    if (!on_screen(left, top, right, bottom)) return 0;
    start();
    // Two bytes per cell, character then attribute, row by row; dest needs room for 4000 bytes
    // when the whole screen is read.
    uint8_t* p = static_cast<uint8_t*>(dest);
    for (int y = top; y <= bottom; y++)
        for (int x = left; x <= right; x++) {
            *p++ = screen[y - 1][x - 1].ch;
            *p++ = screen[y - 1][x - 1].attr;
        }
    return 1;
}

// Works in whole-screen coordinates, so neither the window nor the cursor limits or follows the
// copy.
int model_puttext(int left, int top, int right, int bottom, const void* source) {
    if (!on_screen(left, top, right, bottom)) return 0;
    start();
    const uint8_t* p = static_cast<const uint8_t*>(source);
    for (int y = top; y <= bottom; y++) {
        for (int x = left; x <= right; x++) {
            screen[y - 1][x - 1] = Cell{p[0], p[1]};
            p += 2;
        }
        mark(y);
    }
    return 1;
}

bool model_window(int left, int top, int right, int bottom) {
    if (!on_screen(left, top, right, bottom)) return false;
    win_left = left;
    win_top = top;
    win_right = right;
    win_bottom = bottom;
    cur_x = left;
    cur_y = top;
    return true;
}

// Each setter replaces its own half of the byte: from 0x07, text colour 14 gives 0x0E, and
// background 1 gives 0x17.
void model_textcolor(int color) { attr = static_cast<uint8_t>((attr & 0xF0) | (color & 0x0F)); }
void model_textbackground(int color) { attr = static_cast<uint8_t>((attr & 0x0F) | ((color & 0x0F) << 4)); }

void model_clrscr() {
    start();
    for (int y = win_top; y <= win_bottom; y++) clear_row(y, win_left, win_right, attr);
    cur_x = win_left;
    cur_y = win_top;
}

namespace {

// One byte of console output at the cursor, the screen started.
void put_one(uint8_t c) {
    switch (c) {
        case '\a': return;
        case '\b':
            // Only the cursor moves; the character stays in its cell, and unlike model_erase_back
            // the step never goes to the row above.
            if (cur_x > win_left) cur_x--;
            return;
        case '\n': window_line_feed(); return;
        case '\r': cur_x = win_left; return;
        default:
            screen[cur_y - 1][cur_x - 1] = Cell{c, attr};
            mark(cur_y);
            // The wrap comes as soon as the last column is written, so a character in the window's
            // bottom right cell scrolls at once. The >= also covers a cursor that teletype output
            // left right of the window.
            if (cur_x >= win_right) {
                cur_x = win_left;
                window_line_feed();
            } else {
                cur_x++;
            }
    }
}

}  // namespace

void model_put(uint8_t c) {
    start();
    put_one(c);
}

void model_put_text(const char* text, size_t length) {
    start();
    size_t i = 0;
    while (i < length) {
        // A run of characters that ends before the window's right edge goes
        // into its row at once; any other byte as model_put puts it.
        Cell* const row = screen[cur_y - 1];
        // Row, edge and attribute can be held for the whole run, since nothing inside it changes
        // the cursor's row, the window or the colours.
        const int right = win_right;
        const uint8_t a = attr;
        int x = cur_x;
        size_t k = i;
        // Stops short of the right edge so that wrapping stays in put_one. With the edge at 80 and
        // the cursor at 78, "ABCD" puts A and B here, C through put_one, which wraps, and D in a
        // new run.
        for (; k < length && x < right; k++, x++) {
            const uint8_t c = static_cast<uint8_t>(text[k]);
            if (c == '\a' || c == '\b' || c == '\n' || c == '\r') break;
            row[x - 1] = Cell{c, a};
        }
        // An empty run means a control byte or a cursor at or past the edge; put_one then consumes
        // one byte, so the loop always advances.
        if (k > i) {
            cur_x = x;
            mark(cur_y);
            i = k;
        } else {
            put_one(static_cast<uint8_t>(text[i++]));
        }
    }
}

void model_teletype(const char* text, size_t length) {
    start();
    for (size_t i = 0; i < length; i++) {
        const uint8_t c = static_cast<uint8_t>(text[i]);
        switch (c) {
            case '\a': break;
            case '\b':
                if (cur_x > 1) cur_x--;
                break;
            case '\r': cur_x = 1; break;
            case '\n':
                cur_x = 1;
                teletype_line_feed();
                break;
            default:
                screen[cur_y - 1][cur_x - 1].ch = c;
                mark(cur_y);
                // Equality is enough because the cursor never goes beyond column 80.
                if (cur_x == SCREEN_COLS) {
                    cur_x = 1;
                    teletype_line_feed();
                } else {
                    cur_x++;
                }
        }
    }
}

bool model_erase_back() {
    start();
    if (cur_x > win_left) {
        cur_x--;
    } else if (cur_y > win_top) {
        cur_y--;
        // Lands on the window's last column, wherever the text of that row ended.
        cur_x = win_right;
    } else {
        return false;
    }
    screen[cur_y - 1][cur_x - 1] = Cell{' ', attr};
    mark(cur_y);
    return true;
}

void model_reset() {
    // Clearing the flag makes start() refill the cells and mark every row as changed.
    started = false;
    start();
    cur_x = 1;
    cur_y = 1;
    win_left = 1;
    win_top = 1;
    win_right = SCREEN_COLS;
    win_bottom = SCREEN_ROWS;
    attr = START_ATTR;
}

}  // namespace ku
