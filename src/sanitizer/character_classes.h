// The character classes the sanitizer tests: Unicode White_Space and the
// characters that end an inline image's Base64 payload.
#pragma once

#include <cstdint>

namespace tovi::sanitizer {

// The Unicode White_Space property. Narrower than Python's str.isspace(),
// which also counts U+001C to U+001F.
constexpr bool is_white_space(uint32_t c) {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
    if (c < 0x1680) return c == 0x85 || c == 0xA0;
    return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// A payload runs until a double quote, a single quote, ">" or white space.
constexpr bool ends_payload(uint32_t c) { return c == '"' || c == '\'' || c == '>' || is_white_space(c); }

// ends_payload for the first 256 code points as a table: Base64 payloads mix
// characters on both sides of every comparison above, which makes a chain of
// branches mispredict on nearly every character.
struct PayloadEndTable {
    bool ends[256] = {};
    constexpr PayloadEndTable() {
        for (uint32_t c = 0; c < 256; ++c) ends[c] = ends_payload(c);
    }
};
inline constexpr PayloadEndTable kPayloadEnd{};

constexpr bool ends_payload_fast(uint32_t c) { return c < 256 ? kPayloadEnd.ends[c] : ends_payload(c); }

}  // namespace tovi::sanitizer
