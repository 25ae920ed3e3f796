// name_args.h: the name arguments of one member walk, looked up for each member
// (search) and kept sorted so that thousands of names cost little per member.
#pragma once

#include <vector>

namespace ku {

bool has_wildcard(const char* s);

// The name arguments of one member walk. For every command but a it records
// which of them matched at least one member: a name that matched none makes
// the run end with status 1, as a request that was not met (the console shows
// the count line only, as it always did). The plain names (no '*' or '?') are
// kept sorted, so that each member is looked up among thousands of names
// instead of being compared with every one; patterns are tried one by one.
class NameArgs {
public:
    // The walk's arguments: args[3 .. argc-1] are the names. For command a,
    // adding: its matches are not tracked (a name that matched no member was
    // added), and its empty arguments, the ones its adding pass emptied (failed
    // or left out), match no member at all.
    void start(int argc, char** args, bool adding);
    // Whether the arguments choose the member name, marking those that match it.
    bool search(const char* name);
    // Whether the walk will choose the member name, marking nothing: for a look
    // ahead of the walk.
    bool chooses(const char* name) const;
    // The walk is over: a tracked name argument that matched no member makes the
    // run end with status 1. The arguments are forgotten.
    void finish();

private:
    // Calls each(i) for every argument i that name matches; true if any does.
    template <typename Each>
    bool matches(const char* name, Each each) const;

    char** argv = nullptr;
    bool track = false;
    bool every = false;         // no name arguments: every member is chosen
    std::vector<char> matched;  // by argument index
    std::vector<int> plain;     // argument indices, sorted by name
    std::vector<int> patterns;  // argument indices
};

// The walk's name arguments: search(argc, argv) looks the member in header up
// among them, so the walk starts them with its own argc and argv.
extern NameArgs name_args;

}  // namespace ku
