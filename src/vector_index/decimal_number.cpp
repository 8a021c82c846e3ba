// Conversion of kept decimal digits to double.
#include "vector_index/decimal_number.h"

#include <charconv>
#include <cstdio>
#include <system_error>

namespace tovi::vector_index {

namespace {

// Powers of ten that are exact doubles.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

bool DecimalNumber::to_double(double& out) const {
    if (count_ == 0) {
        out = 0.0;
        return true;
    }
    const int64_t exponent = scale_ + exponent_;
    // The value lies in [10^(count + exponent - 1), 10^(count + exponent)).
    const int64_t magnitude = count_ + exponent;
    if (magnitude > 310) return false;
    if (magnitude < -330) {
        out = 0.0;
        return true;
    }
    // Both operands exact and one rounding: correctly rounded.
    if (!sticky_ && count_ <= 15 && exponent >= -22 && exponent <= 22) {
        const double s = static_cast<double>(significand_);
        out = exponent < 0 ? s / kExactPowers[-exponent] : s * kExactPowers[exponent];
        return true;
    }
    char text[kKeptDigits + 32];
    int length = 0;
    for (int i = 0; i < count_; ++i) text[length++] = digits_[i];
    int64_t e = exponent;
    if (sticky_) {
        // A trailing 1 beyond all kept digits stands for the dropped ones:
        // it can only break a tie, which is all they can do.
        text[length++] = '1';
        --e;
    }
    length += std::snprintf(text + length, 24, "e%lld", static_cast<long long>(e));
    double value = 0.0;
    const std::from_chars_result r = std::from_chars(text, text + length, value);
    if (r.ec == std::errc::result_out_of_range) {
        if (magnitude > 0) return false;
        out = 0.0;
        return true;
    }
    out = value;
    return r.ec == std::errc() && value <= 1.7976931348623157e308;
}

}  // namespace tovi::vector_index
