// sanitize_text: replaces inline Base64 image data URLs by "[IMAGE_DATA]",
// bounds the text's length and trims the white space around it.
//
// The text is read in the width it is stored in, one code unit per Unicode
// scalar value (Latin-1, UCS-2 without surrogates, or UCS-4), and the result
// comes back in the same width, so a caller holding a large string in any of
// these forms needs no conversion and pays only for the part that is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovi::sanitizer {

// Only the first kInputLimit characters of a text are matched and returned.
inline constexpr size_t kInputLimit = 100000;
// The result keeps the first kOutputLimit characters of the replaced text,
// counted before the trim.
inline constexpr size_t kOutputLimit = 2000;

// The trimmed result, at most kOutputLimit characters. Never fails.
// Reads `text[0, length)` up to the input limit, and usually stops much
// earlier: as soon as the first kOutputLimit characters of the result are
// known, apart from deciding whether an already-begun image is one.
std::vector<uint8_t> sanitize_text(const uint8_t* text, size_t length);
std::vector<uint16_t> sanitize_text(const uint16_t* text, size_t length);
std::vector<uint32_t> sanitize_text(const uint32_t* text, size_t length);

}  // namespace tovi::sanitizer
