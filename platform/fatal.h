// fatal.h: the one exception that ends a run. error() throws it with the message
// it formatted; the run's top writes that to standard error and ends with status 1.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace ku {

class FatalError {
public:
    static constexpr size_t TEXT_MAX = 1024;

    // text: the message between its two line breaks, as standard error shows
    // it; cut at TEXT_MAX bytes. No allocation, so that running out of memory
    // can still be told.
    FatalError(const char* text, size_t length) : length_(length < TEXT_MAX ? length : TEXT_MAX) {
        memcpy(text_, text, length_);
    }

    const char* text() const { return text_; }
    size_t length() const { return length_; }
    // The message alone, without its line breaks.
    std::string message() const { return length_ >= 2 ? std::string(text_ + 1, length_ - 2) : std::string(); }

private:
    char text_[TEXT_MAX];
    size_t length_;
};

}  // namespace ku
