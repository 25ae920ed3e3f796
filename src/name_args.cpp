// name_args.cpp: the name arguments of one member walk: the member-name pattern
// matcher, and the lookup of each member's name among the arguments.
#include "name_args.h"

#include <algorithm>
#include <cstring>

#include "ku.h"

namespace ku {

NameArgs name_args;

bool has_wildcard(const char* s) { return strchr(s, '*') != nullptr || strchr(s, '?') != nullptr; }

void NameArgs::start(int argc, char** args, bool adding) {
    argv = args;
    track = !adding;
    every = argc == 3;
    matched.assign(static_cast<size_t>(argc), 0);
    plain.clear();
    patterns.clear();
    plain.reserve(static_cast<size_t>(argc > 3 ? argc - 3 : 0));
    for (int i = 3; i < argc; i++) {
        if (adding && args[i][0] == 0) continue;
        if (has_wildcard(args[i]))
            patterns.push_back(i);
        else
            plain.push_back(i);
    }
    // By name, and those of one name by their place. Names a shell expanded
    // mostly come in order already: then they are only checked.
    const auto by_name = [args](int a, int b) {
        const int c = strcmp(args[a], args[b]);
        return c != 0 ? c < 0 : a < b;
    };
    if (!std::is_sorted(plain.begin(), plain.end(), by_name)) std::sort(plain.begin(), plain.end(), by_name);
}

template <typename Each>
bool NameArgs::matches(const char* name, Each each) const {
    bool found = false;
    auto first = std::lower_bound(plain.begin(), plain.end(), name,
                                  [this](int i, const char* n) { return strcmp(argv[i], n) < 0; });
    for (auto it = first; it != plain.end() && strcmp(argv[*it], name) == 0; ++it) {
        found = true;
        each(*it);
    }
    for (int i : patterns) {
        if (match(name, argv[i])) {
            found = true;
            each(i);
        }
    }
    return found;
}

bool NameArgs::search(const char* name) {
    return every || matches(name, [this](int i) {
               if (track) matched[static_cast<size_t>(i)] = 1;
           });
}

bool NameArgs::chooses(const char* name) const {
    return every || matches(name, [](int) {});
}

void NameArgs::finish() {
    if (track) {
        for (size_t i = 3; i < matched.size(); i++)
            if (!matched[i]) run_status = 1;
    }
    *this = NameArgs();
}

// The walk's arguments are the ones name_args was started with.
int search(int, char**) { return name_args.search(member_name()) ? 1 : 0; }

int match(const char* s1, const char* s2) {
    for (;;) {
        if (*s2 == '*') {
            s2++;
            while (*s1 != 0 && *s1 != *s2) s1++;
        } else if (*s2 == '?') {
            s2++;
            if (*s1 == 0) return 0;
            s1++;
        } else {
            if (*s1 != *s2) return 0;
            if (*s1 == 0) return 1;
            s1++;
            s2++;
        }
    }
}

}  // namespace ku
