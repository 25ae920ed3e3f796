// driver_screen_test.cpp: a whole run of ku_main in process against the 80x25
// console model: the window drawn where it belongs, the screen given back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console.h"
#include "ku.h"
#include "members.h"
#include "testutil.h"

namespace {

struct FatalExit {};
[[noreturn]] void throw_exit(int) { throw FatalExit{}; }

struct Screen {
    std::vector<Cell> cells;
    int x, y;
};

Screen snapshot() {
    Screen s;
    for (int y = 1; y <= SCREEN_ROWS; y++)
        for (int x = 1; x <= SCREEN_COLS; x++) s.cells.push_back(console_cell(x, y));
    s.x = wherex();
    s.y = wherey();
    return s;
}

// A screen with something in every cell, and the cursor somewhere in it.
void fill_screen() {
    console_reset();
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

class ScreenRun : public ::testing::Test {
protected:
    kutest::ScratchDir dir;
    std::string old_cwd;
    void SetUp() override {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override {
        if (arcfile) fclose(arcfile);
        arcfile = nullptr;
        error_exit = exit;
        console_reset();
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    }
    // Runs ku_main with standard error and standard output captured (so the
    // display is plain); the listing of l goes to standard output.
    int run(std::vector<std::string> args, std::string* err, std::string* out = nullptr) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int status = -1;
        try {
            status = ku_main(static_cast<int>(argv.size()), argv.data());
        } catch (const FatalExit&) {
        }
        const std::string o = testing::internal::GetCapturedStdout();
        *err = testing::internal::GetCapturedStderr();
        if (out != nullptr) *out = o;
        return status;
    }
};

TEST_F(ScreenRun, ListingGivesTheScreenBack) {
    kutest::write_file(dir / "ARC.KUH", kutest::archive(kutest::stored("A", "abc") + kutest::stored("B", "")));
    fill_screen();
    const Screen before = snapshot();
    std::string err, out;
    EXPECT_EQ(run({"ku", "l", "ARC"}, &err, &out), 0);
    EXPECT_NE(out.find("  2 files\n"), std::string::npos);
    EXPECT_EQ(err, "");
    const Screen after = snapshot();
    EXPECT_EQ(after.x, before.x);
    EXPECT_EQ(after.y, before.y);
    for (size_t k = 0; k < before.cells.size(); k++) {
        ASSERT_EQ(after.cells[k].ch, before.cells[k].ch) << "cell " << k;
        ASSERT_EQ(after.cells[k].attr, before.cells[k].attr) << "cell " << k;
    }
}

// A fatal end leaves the window on the screen: box, shadow and the text
// written into the output window, with everything around it untouched.
TEST_F(ScreenRun, WindowStaysAfterAFatalError) {
    const kutest::Bytes cut = kutest::stored("A", "abc");  // no end marker
    kutest::write_file(dir / "ARC.KUH", cut);
    fill_screen();
    const Screen before = snapshot();
    error_exit = throw_exit;
    std::string err;
    run({"ku", "l", "ARC"}, &err);
    EXPECT_EQ(err.substr(err.size() - 18), "\nHeader sum error\n");

    auto at = [](int x, int y) { return console_cell(x, y); };
    auto was = [&](int x, int y) { return before.cells[static_cast<size_t>((y - 1) * SCREEN_COLS + x - 1)]; };
    // The box, white on magenta, with the heading at the output window's corner.
    const std::string heading = "Filename         Original Compressed Ratio CRC Method";
    for (size_t k = 0; k < heading.size(); k++) EXPECT_EQ(at(10 + static_cast<int>(k), 5).ch, heading[k]);
    EXPECT_EQ(at(10, 6).ch, 'A');
    for (auto [x, y] : {std::pair{9, 4}, {71, 4}, {9, 21}, {71, 21}, {40, 12}}) {
        EXPECT_EQ(at(x, y).attr, 0x5F) << x << "," << y;
    }
    EXPECT_EQ(at(9, 5).ch, ' ');
    EXPECT_EQ(at(70, 20).ch, ' ');
    // The shadow, white on black, below and to the right.
    for (auto [x, y] : {std::pair{10, 22}, {72, 22}, {72, 5}, {72, 21}, {40, 22}}) {
        EXPECT_EQ(at(x, y).attr, 0x0F) << x << "," << y;
        EXPECT_EQ(at(x, y).ch, ' ');
    }
    // The corners the shadow leaves out, and everything outside.
    for (auto [x, y] : {std::pair{9, 22}, {72, 4}, {8, 10}, {73, 10}, {40, 3}, {40, 23}, {1, 1}, {80, 25}}) {
        EXPECT_EQ(at(x, y).ch, was(x, y).ch) << x << "," << y;
        EXPECT_EQ(at(x, y).attr, was(x, y).attr) << x << "," << y;
    }
}

}  // namespace
