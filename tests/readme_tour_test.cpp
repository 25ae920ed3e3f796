// readme_tour_test.cpp: runs the tour of README.md, every command of its console blocks
// in one shell in a copy of tests/data/tour, and compares what each prints with README.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using kutest::Bytes;
using kutest::ScratchDir;

// One command of the tour and the text README shows under it.
struct Step {
    std::string command;
    std::string shown;
};

const std::string kTourStart = "<!-- tour:";
const std::string kTourEnd = "<!-- end of tour -->";
const std::string kConsoleFence = "```console";
const std::string kFence = "```";
const std::string kPrompt = "$ ";
const char kMark = '\x1e';  // starts the line the script prints before each command

// The steps of README's tour: the lines of the console blocks between the tour's two
// marks, where a line starting with the prompt is a command and the others its output.
std::vector<Step> tour_steps(const std::string& readme) {
    std::vector<Step> steps;
    std::istringstream lines(readme);
    std::string line;
    bool in_tour = false, in_block = false;
    while (std::getline(lines, line)) {
        if (!in_tour) {
            in_tour = line.rfind(kTourStart, 0) == 0;
        } else if (!in_block) {
            if (line == kTourEnd) return steps;
            in_block = line == kConsoleFence;
        } else if (line == kFence) {
            in_block = false;
        } else if (line.rfind(kPrompt, 0) == 0) {
            steps.push_back({line.substr(kPrompt.size()), ""});
        } else if (steps.empty()) {
            ADD_FAILURE() << "the tour's first block starts with output, not a command: " << line;
        } else {
            steps.back().shown += line + "\n";
        }
    }
    ADD_FAILURE() << "README.md has no tour, or no \"" << kTourEnd << "\" after it";
    return steps;
}

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string dirname_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Runs the steps in order in one shell, in a fresh copy of the tour's files, with the
// built ku first on the PATH and the plain display; gives what each step printed on
// standard output and standard error together, with carriage returns left out.
std::vector<std::string> run_tour(const std::vector<Step>& steps) {
    ScratchDir dir;
    std::string script = "cp -R " + quoted(kutest::testdata("tour")) + " " + quoted(dir / "tour") + " || exit 1\n" +
                         "cd " + quoted(dir / "tour") + " || exit 1\n" +
                         "export PATH=" + quoted(dirname_of(kutest::ku_binary())) + ":\"$PATH\" TERM=dumb LC_ALL=C\n" +
                         "unset KU_THREADS\n";
    for (size_t i = 0; i < steps.size(); i++) {
        script += "printf '\\036%s\\n' " + std::to_string(i) + "\n" + steps[i].command + "\n";
    }
    kutest::write_file(dir / "tour.sh", script);
    const std::string shell =
        "bash --noprofile --norc " + quoted(dir / "tour.sh") + " >" + quoted(dir / "output") + " 2>&1 </dev/null";
    EXPECT_NE(std::system(shell.c_str()), -1);

    std::vector<std::string> printed;
    std::string text;
    for (char c : kutest::read_file(dir / "output")) {
        if (c != '\r') text += c;
    }
    size_t at = text.find(kMark);
    EXPECT_EQ(text.substr(0, at), "") << "the set-up of the tour printed this";
    while (at != std::string::npos) {
        const size_t start = text.find('\n', at) + 1;
        const size_t next = text.find(kMark, start);
        printed.push_back(text.substr(start, next == std::string::npos ? std::string::npos : next - start));
        at = next;
    }
    return printed;
}

TEST(ReadmeTour, EveryCommandPrintsWhatReadmeShows) {
    const std::vector<Step> steps = tour_steps(kutest::read_file(std::string(KU_SOURCE_DIR) + "/README.md"));
    ASSERT_FALSE(steps.empty()) << "README.md's tour holds no command";
    const std::vector<std::string> printed = run_tour(steps);
    ASSERT_EQ(printed.size(), steps.size()) << "the tour's shell stopped early";
    for (size_t i = 0; i < steps.size(); i++) {
        EXPECT_EQ(printed[i], steps[i].shown) << "$ " << steps[i].command;
    }
}

// The parser takes commands and output from the tour's console blocks only.
TEST(ReadmeTour, StepsComeFromTheConsoleBlocksBetweenTheMarks) {
    const std::string readme =
        "```console\n$ before the tour\n```\n"
        "<!-- tour: checked -->\n"
        "text between blocks\n"
        "```console\n$ one\nout 1\n\n$ two\n```\n"
        "    $ indented, not a block\n"
        "```sh\n$ other kind of block\n```\n"
        "```console\n$ three\nout 3\n```\n"
        "<!-- end of tour -->\n"
        "```console\n$ after the tour\n```\n";
    const std::vector<Step> steps = tour_steps(readme);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].command, "one");
    EXPECT_EQ(steps[0].shown, "out 1\n\n");
    EXPECT_EQ(steps[1].command, "two");
    EXPECT_EQ(steps[1].shown, "");
    EXPECT_EQ(steps[2].command, "three");
    EXPECT_EQ(steps[2].shown, "out 3\n");
}

}  // namespace
