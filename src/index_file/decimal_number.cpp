// The slow paths of DecimalNumber: 64-bit integers of 20 digits, and the
// standard library's correctly rounded conversion for the decimals whose
// value is not one exact operation away.
#include "index_file/decimal_number.h"

#include <charconv>
#include <cstdio>
#include <system_error>

namespace tovi::index_file {

bool DecimalNumber::to_uint64_slow(uint64_t& out) const {
    if (count_ > kIntegerDigits + 1) return false;
    const auto last = static_cast<uint64_t>(tail_[0] - '0');
    if (significand_ > (UINT64_MAX - last) / 10) return false;
    out = significand_ * 10 + last;
    return true;
}

bool DecimalNumber::to_double_slow(double& out) const {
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
    char text[kKeptDigits + 32];
    char* end = std::to_chars(text, text + kIntegerDigits + 1, significand_).ptr;
    for (int i = kIntegerDigits; i < count_; ++i) *end++ = tail_[i - kIntegerDigits];
    int64_t e = exponent;
    if (sticky_) {
        // A trailing 1 beyond all kept digits stands for the dropped ones:
        // it can only break a tie, which is all they can do.
        *end++ = '1';
        --e;
    }
    *end++ = 'e';
    end = std::to_chars(end, text + sizeof text, e).ptr;
    double value = 0.0;
    const std::from_chars_result r = std::from_chars(text, end, value);
    if (r.ec == std::errc::result_out_of_range) {
        if (magnitude > 0) return false;
        out = 0.0;
        return true;
    }
    out = value;
    return r.ec == std::errc() && value <= 1.7976931348623157e308;
}

}  // namespace tovi::index_file
