// Single-precision numbers as the index file writes them: the shortest
// decimal digits that read back to the same float, laid out as "1.0",
// "0.000025", "123456790.0", "1e-7", "1.5e+13"; "null" for NaN and infinities.
#pragma once

#include <cstdint>

namespace tovi::index_file {

// The shortest decimal form of a finite, non-zero float magnitude: `digits`
// (no trailing zeros, at most 9 digits) times 10^`exponent`. Among the
// shortest strings that round back to the float, the one nearest its exact
// value; ties go to the even last digit.
struct DecimalDigits {
    uint32_t digits;
    int exponent;
};
DecimalDigits shortest_digits(float value);

// Room format_float32() needs: its longest text is 17 bytes
// ("-0.0000012345678"), and it may write a few bytes past the end it returns.
inline constexpr int kMaxFloatText = 24;

// Writes the text of `value` at `out` and returns the end. `out` must have
// room for kMaxFloatText bytes.
char* format_float32(float value, char* out);

// Writes a signed 64-bit integer in decimal; room for 20 bytes needed.
char* format_int64(int64_t value, char* out);

}  // namespace tovi::index_file
