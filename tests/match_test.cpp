// match_test.cpp: the member-name pattern matcher and the search of a member
// name against the name arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ku.h"
#include "name_args.h"

using namespace ku;

namespace {

struct MatchCase {
    const char* pattern;
    const char* name;
    int result;
};

TEST(Match, PatternTable) {
    const MatchCase cases[] = {
        {"*", "FOO.C", 1},  {"*", "", 1},        {"*.C", "FOO.C", 1},   {"*.C", "A.B.C", 0}, {"*.*", "FOO", 0},
        {"*C", "FOO.C", 1}, {"*C", "CC", 0},     {"A*B", "AB", 1},      {"A*B", "AXB", 1},   {"A*B", "ABXB", 0},
        {"?", "", 0},       {"??", "A", 0},      {"*?", "FOO.C", 0},    {"*?", "", 0},       {"**", "FOO.C", 1},
        {"**", "A*B", 1},   {"*.c", "FOO.C", 0}, {"F?O.C", "FOO.C", 1}, {"FOO", "FOO.C", 0}, {"FOO.C", "FOO", 0},
        {"", "", 1},        {"", "A", 0},        {"?", "A", 1},         {"*?", "A?", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(match(c.name, c.pattern), c.result) << c.pattern << " vs " << c.name;
}

// The walk's lookup: name_args started with the walk's arguments, then search
// for each member in header, then finish, which sets the run's status.
struct Walk {
    std::vector<std::string> args;
    std::vector<char*> argv;
    explicit Walk(std::vector<std::string> names, bool adding = false) : args{"ku", "x", "ARC"} {
        args.insert(args.end(), names.begin(), names.end());
        for (auto& a : args) argv.push_back(a.data());
        run_status = 0;
        name_args.start(static_cast<int>(argv.size()), argv.data(), adding);
    }
    int search(const char* member) {
        set_member_name(member);
        return ::search(static_cast<int>(argv.size()), argv.data());
    }
    int finish() {
        name_args.finish();
        return run_status;
    }
};

struct SearchCase {
    std::vector<std::string> names;  // the name arguments
    std::vector<const char*> members;
    std::vector<int> chosen;  // search's result for each member in turn
    int status;               // the run's status once the walk is over
};

TEST(Search, ChoosesMembersAndMarksTheNamesThatMatched) {
    const SearchCase cases[] = {
        {{}, {"", "ANY.C"}, {1, 1}, 0},                      // no names: every member
        {{"A.C", "B.C"}, {"B.C", "A.C"}, {1, 1}, 0},         // plain names, in any order
        {{"A.C", "*.C"}, {"B.C"}, {1}, 1},                   // the pattern matched B.C; A.C none
        {{"A.C", "*.C"}, {"A.C"}, {1}, 0},                   // one member meets both
        {{"b.c", "*.q"}, {"B.C"}, {0}, 1},                   // no match, and so none matched
        {{"FOO", "FOO.C.X", "FO"}, {"FOO.C"}, {0}, 1},       // neighbours in the sort are not it
        {{"C.C", "A.C", "C.C"}, {"C.C", "A.C"}, {1, 1}, 0},  // both C.C marked
        {{"Z", "Y", "X", "W", "V"}, {"V", "W", "X", "Y", "Z"}, {1, 1, 1, 1, 1}, 0},
    };
    for (const auto& c : cases) {
        Walk walk(c.names);
        for (size_t k = 0; k < c.members.size(); k++)
            EXPECT_EQ(walk.search(c.members[k]), c.chosen[k]) << c.members[k] << " in case " << &c - cases;
        EXPECT_EQ(walk.finish(), c.status) << "case " << &c - cases;
    }
}

// Command a's walk: its emptied arguments match nothing, and a name that met no
// member (it was added) does not fail the run.
TEST(Search, AddingTracksNothingAndSkipsEmptiedNames) {
    Walk walk({"", "NEW.C", "OLD.C"}, true);
    EXPECT_EQ(walk.search(""), 0);
    EXPECT_EQ(walk.search("OLD.C"), 1);
    EXPECT_EQ(walk.finish(), 0);
}

// A look ahead of the walk asks chooses, which marks no argument.
TEST(Search, ChoosesMarksNothing) {
    Walk walk({"A.C"});
    EXPECT_TRUE(name_args.chooses("A.C"));
    EXPECT_FALSE(name_args.chooses("B.C"));
    EXPECT_EQ(walk.finish(), 1);
}

}  // namespace
