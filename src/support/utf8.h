// UTF-8: strict validation and the encoding of code points.
//
// Strict means what the index file and Python's own decoder accept: no
// overlong forms, no surrogate code points, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovi::utf8 {

// Validates text handed over in pieces of any size, a character possibly
// split between two pieces.
class Validator {
public:
    void feed(const char* data, size_t size);
    void feed(unsigned char byte) {
        if (need_ == 0 && byte < 0x80) return;
        feed_slow(byte);
    }
    // True when everything fed so far is whole, valid UTF-8.
    bool valid() const { return !bad_ && need_ == 0; }

private:
    void feed_slow(unsigned char byte);

    int need_ = 0;            // continuation bytes still due
    unsigned char lo_ = 0x80;  // range of the next continuation byte
    unsigned char hi_ = 0xBF;
    bool bad_ = false;
};

// Whether `text` is valid UTF-8 as a whole.
bool is_valid(std::string_view text);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF, not a surrogate).
void append(std::string& out, uint32_t code_point);

}  // namespace tovi::utf8
