// Search for surrogate code points (U+D800 to U+DFFF) in text stored one code
// unit per character: such a text has no UTF-8 form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovi::sanitizer {

bool contains_surrogate(const uint16_t* text, size_t length);
bool contains_surrogate(const uint32_t* text, size_t length);

}  // namespace tovi::sanitizer
