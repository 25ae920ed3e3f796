// driver_screen_test.cpp: whole runs of ku_main in process against the 80x25
// console model: the window drawn where it belongs, the screen given back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console.h"
#include "console_seam.h"
#include "inprocess.h"
#include "ku.h"
#include "members.h"
#include "testutil.h"

using namespace ku;

namespace {

struct Screen {
    std::vector<Cell> cells;
    int x = 0, y = 0;  // window-relative cursor
    bool taken = false;

    Cell at(int x_, int y_) const { return cells[static_cast<size_t>((y_ - 1) * SCREEN_COLS + x_ - 1)]; }
    // Characters of row y, columns from..to.
    std::string text(int y_, int from, int to) const {
        std::string s;
        for (int k = from; k <= to; k++) s += static_cast<char>(at(k, y_).ch);
        return s;
    }
};

Screen snapshot() {
    Screen s;
    for (int y = 1; y <= SCREEN_ROWS; y++)
        for (int x = 1; x <= SCREEN_COLS; x++) s.cells.push_back(seam::cell(x, y));
    s.x = wherex();
    s.y = wherey();
    s.taken = true;
    return s;
}

// The model as the end wait shows it, before the restore.
Screen at_wait;
void take_at_wait(unsigned) { at_wait = snapshot(); }

// A screen with something in every cell, and the cursor somewhere in it.
void fill_screen() {
    seam::reset();
    for (int y = 1; y <= SCREEN_ROWS; y++) {
        textcolor(y % 16);
        textbackground((y / 3) % 8);
        for (int x = 1; x <= SCREEN_COLS; x++) {
            if (x == SCREEN_COLS && y == SCREEN_ROWS) break;  // no scroll at the last cell
            gotoxy(x, y);
            putch('A' + (x + y) % 26);
        }
    }
    textcolor(7);
    textbackground(0);
    gotoxy(33, 7);
}

void expect_same_screen(const Screen& after, const Screen& before) {
    EXPECT_EQ(after.x, before.x);
    EXPECT_EQ(after.y, before.y);
    for (size_t k = 0; k < before.cells.size(); k++) {
        ASSERT_EQ(after.cells[k].ch, before.cells[k].ch) << "cell " << k;
        ASSERT_EQ(after.cells[k].attr, before.cells[k].attr) << "cell " << k;
    }
}

// The driver's window over the screen before: the box white on magenta with
// its margin clear, the shadow white on black below and to the right, and
// everything around it as it was.
void expect_window_over(const Screen& during, const Screen& before) {
    for (int y = 1; y <= SCREEN_ROWS; y++)
        for (int x = 1; x <= SCREEN_COLS; x++) {
            SCOPED_TRACE("cell " + std::to_string(x) + "," + std::to_string(y));
            const Cell c = during.at(x, y);
            const bool shadow = (y == 22 && x >= 10 && x <= 72) || (x == 72 && y >= 5 && y <= 21);
            const bool box = x >= 9 && x <= 71 && y >= 4 && y <= 21;
            const bool inner = x >= 10 && x <= 70 && y >= 5 && y <= 20;
            if (shadow) {
                ASSERT_EQ(c.ch, ' ');
                ASSERT_EQ(c.attr, 0x0F);
            } else if (box) {
                ASSERT_EQ(c.attr, 0x5F);
                if (!inner) {
                    ASSERT_EQ(c.ch, ' ');
                }
            } else {
                ASSERT_EQ(c.ch, before.at(x, y).ch);
                ASSERT_EQ(c.attr, before.at(x, y).attr);
            }
        }
}

class ScreenRun : public ::testing::Test {
protected:
    kutest::ScratchDir dir;
    void SetUp() override {
        at_wait = Screen{};
        seam::set_delay_hook(take_at_wait);
    }
    void TearDown() override {
        seam::set_delay_hook(nullptr);
        seam::reset();
    }
    // Runs ku_main in the scratch folder with standard error and standard
    // output captured (so the display is plain); the listing of l goes to
    // standard output.
    int run(const std::vector<std::string>& args, std::string* err, std::string* out = nullptr) {
        kutest::WorkingFolder in(dir.path());
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const int status = kutest::run_ku_main(args);
        const std::string o = testing::internal::GetCapturedStdout();
        *err = testing::internal::GetCapturedStderr();
        if (out != nullptr) *out = o;
        return status;
    }
};

// A listing longer than the output window scrolls inside it; at the end wait
// the window stands over the screen, and the restore gives the screen back.
TEST_F(ScreenRun, ListingScrollsInTheWindowAndTheScreenComesBack) {
    kutest::Bytes members;
    for (int i = 0; i < 40; i++) {
        char name[16];
        snprintf(name, sizeof name, "FILE%02d.TXT", i);
        members += kutest::stored(name, "abc");
    }
    kutest::write_file(dir / "ARC.KUH", kutest::archive(members));
    fill_screen();
    const Screen before = snapshot();
    std::string err, out;
    EXPECT_EQ(run({"ku", "l", "ARC"}, &err, &out), 0);
    EXPECT_NE(out.find("  40 files\n"), std::string::npos);
    EXPECT_EQ(err, "");

    ASSERT_TRUE(at_wait.taken);
    expect_window_over(at_wait, before);
    // The count line's line feed has scrolled once more: the last members and
    // the count stand at the window's foot, the heading is gone.
    EXPECT_EQ(at_wait.text(17, 10, 19), "FILE38.TXT");
    EXPECT_EQ(at_wait.text(18, 10, 19), "FILE39.TXT");
    EXPECT_EQ(at_wait.text(19, 10, 19), "  40 files");
    EXPECT_EQ(at_wait.text(20, 10, 70), std::string(61, ' '));
    EXPECT_EQ(at_wait.x, 11);
    EXPECT_EQ(at_wait.y, 16);

    expect_same_screen(snapshot(), before);
}

TEST_F(ScreenRun, FromTheStartScreenTheRestoreGivesTheStartScreen) {
    kutest::write_file(dir / "ARC.KUH", kutest::archive(kutest::stored("A", "abc")));
    seam::reset();
    const Screen start = snapshot();
    std::string err, out;
    EXPECT_EQ(run({"ku", "l", "ARC"}, &err, &out), 0);
    ASSERT_TRUE(at_wait.taken);
    expect_window_over(at_wait, start);
    const Screen after = snapshot();
    for (const Cell& c : after.cells) {
        ASSERT_EQ(c.ch, ' ');
        ASSERT_EQ(c.attr, 0x07);
    }
    EXPECT_EQ(after.x, 1);
    EXPECT_EQ(after.y, 1);
}

// In plain mode the window is drawn into the model only: standard error gets
// the console texts and the progress marks as they stand, nothing of the box.
TEST_F(ScreenRun, PlainModeWritesNoBoxOrShadow) {
    kutest::write_file(dir / "NOTE.TXT", std::string(3000, 'n'));
    seam::reset();
    const Screen start = snapshot();
    std::string err;
    EXPECT_EQ(run({"ku", "a", "ARC", "NOTE.TXT"}, &err), 0);
    EXPECT_EQ(err.rfind("Adding NOTE.TXT .", 0), 0u) << err;
    const std::string tail = "%\r\n  1 files\n";
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
    ASSERT_TRUE(at_wait.taken);
    expect_window_over(at_wait, start);
    EXPECT_EQ(at_wait.text(5, 10, 25), "Adding NOTE.TXT ");
}

TEST_F(ScreenRun, ListingGivesTheScreenBack) {
    kutest::write_file(dir / "ARC.KUH", kutest::archive(kutest::stored("A", "abc") + kutest::stored("B", "")));
    fill_screen();
    const Screen before = snapshot();
    std::string err, out;
    EXPECT_EQ(run({"ku", "l", "ARC"}, &err, &out), 0);
    EXPECT_NE(out.find("  2 files\n"), std::string::npos);
    EXPECT_EQ(err, "");
    expect_same_screen(snapshot(), before);
}

// A fatal end leaves the window on the screen: box, shadow and the text
// written into the output window, with everything around it untouched.
TEST_F(ScreenRun, WindowStaysAfterAFatalError) {
    const kutest::Bytes cut = kutest::stored("A", "abc");  // no end marker
    kutest::write_file(dir / "ARC.KUH", cut);
    fill_screen();
    const Screen before = snapshot();
    std::string err;
    EXPECT_EQ(run({"ku", "l", "ARC"}, &err), 1);
    EXPECT_EQ(err.substr(err.size() - 18), "\nHeader sum error\n");
    EXPECT_FALSE(at_wait.taken);

    const Screen after = snapshot();
    expect_window_over(after, before);
    // The heading at the output window's corner, then the member listed.
    const std::string heading = "Filename         Original Compressed Ratio CRC Method";
    EXPECT_EQ(after.text(5, 10, 9 + static_cast<int>(heading.size())), heading);
    EXPECT_EQ(after.at(10, 6).ch, 'A');
}

}  // namespace
