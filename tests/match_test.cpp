// match_test.cpp: the member-name pattern matcher and the search of a member
// name against the name arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ku.h"

namespace {

struct MatchCase {
    const char* pattern;
    const char* name;
    int result;
};

TEST(Match, PatternTable) {
    const MatchCase cases[] = {
        {"*", "FOO.C", 1},   {"*", "", 1},         {"*.C", "FOO.C", 1},   {"*.C", "A.B.C", 0},
        {"*.*", "FOO", 0},   {"*C", "FOO.C", 1},   {"*C", "CC", 0},       {"A*B", "AB", 1},
        {"A*B", "AXB", 1},   {"A*B", "ABXB", 0},   {"?", "", 0},          {"??", "A", 0},
        {"*?", "FOO.C", 0},  {"*?", "", 0},        {"**", "FOO.C", 1},    {"**", "A*B", 1},
        {"*.c", "FOO.C", 0}, {"F?O.C", "FOO.C", 1}, {"FOO", "FOO.C", 0},  {"FOO.C", "FOO", 0},
        {"", "", 1},         {"", "A", 0},         {"?", "A", 1},         {"*?", "A?", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(match(c.name, c.pattern), c.result) << c.pattern << " vs " << c.name;
}

// search looks at the name in header, ended by a zero byte (set_member_name).
int run_search(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return search(static_cast<int>(argv.size()), argv.data());
}

TEST(Search, NoNamesMatchesEveryMember) {
    set_member_name("");
    EXPECT_EQ(run_search({"ku", "x", "ARC"}), 1);
    set_member_name("ANY.C");
    EXPECT_EQ(run_search({"ku", "x", "ARC"}), 1);
}

TEST(Search, FirstMatchingArgumentWins) {
    set_member_name("B.C");
    EXPECT_EQ(run_search({"ku", "x", "ARC", "A.C", "B.C"}), 1);
    EXPECT_EQ(run_search({"ku", "x", "ARC", "A.C", "*.C"}), 1);
    EXPECT_EQ(run_search({"ku", "x", "ARC", "b.c", "*.q"}), 0);
}

}  // namespace
