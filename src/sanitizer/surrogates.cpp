// Surrogate search. The loop tests whole blocks without an early exit inside
// a block, which lets the compiler turn it into vector code.
#include "sanitizer/surrogates.h"

namespace tovi::sanitizer {

namespace {

constexpr size_t kBlock = 256;

template <class Unit>
bool block_has_surrogate(const Unit* text, size_t count) {
    constexpr Unit kMask = static_cast<Unit>(~0x7FFu);  // U+D800 to U+DFFF share these bits
    Unit found = 0;
    for (size_t i = 0; i < count; ++i) found |= static_cast<Unit>(static_cast<Unit>(text[i] & kMask) == 0xD800);
    return found != 0;
}

template <class Unit>
bool search(const Unit* text, size_t length) {
    for (size_t at = 0; at < length; at += kBlock) {
        const size_t count = length - at < kBlock ? length - at : kBlock;
        if (block_has_surrogate(text + at, count)) return true;
    }
    return false;
}

}  // namespace

bool contains_surrogate(const uint16_t* text, size_t length) { return search(text, length); }
bool contains_surrogate(const uint32_t* text, size_t length) { return search(text, length); }

}  // namespace tovi::sanitizer
