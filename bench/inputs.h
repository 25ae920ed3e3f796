// inputs.h: the made-up member contents the benchmarks compress and decode:
// text-like words, a 4-letter alphabet, noise, and one long run of a byte.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace bench_inputs {

enum Kind { words = 0, four_letters = 1, noise = 2, one_run = 3 };

inline std::string make_input(int kind, size_t n) {
    std::mt19937 rng(42);
    std::string s;
    static const char* text[] = {"the ", "archive ", "member ", "window ", "of ", "and ", "block ", "code\r\n"};
    while (s.size() < n) {
        switch (kind) {
            case words: s += text[rng() % 8]; break;
            case four_letters: s.push_back(static_cast<char>('a' + rng() % 4)); break;
            case noise: s.push_back(static_cast<char>(rng())); break;
            default: s.push_back('z'); break;
        }
    }
    s.resize(n);
    return s;
}

}  // namespace bench_inputs
