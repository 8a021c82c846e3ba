// Decimal numbers of the index file to double precision, correctly rounded.
//
// The reader feeds the digits as it meets them; only the significant digits
// (at most kKeptDigits of them, plus a sticky digit for the rest) are kept,
// so a number of any length costs a fixed amount of memory.
#pragma once

#include <cstdint>

namespace tovi::vector_index {

class DecimalNumber {
public:
    // More digits than any double needs to be rounded correctly (767).
    static constexpr int kKeptDigits = 800;

    void reset() {
        count_ = 0;
        scale_ = 0;
        exponent_ = 0;
        sticky_ = false;
        significand_ = 0;
    }
    // A digit before the decimal point.
    void integer_digit(char d) {
        if (count_ == 0 && d == '0') return;
        keep(d, 0);
    }
    // A digit after the decimal point.
    void fraction_digit(char d) {
        if (count_ == 0 && d == '0') {
            --scale_;
            return;
        }
        keep(d, -1);
    }
    // The exponent part ("e-7"), saturated far beyond the range of doubles.
    void set_exponent(int64_t exponent) { exponent_ = exponent; }

    // The value's magnitude as a double; false when it exceeds the double
    // range (values too small become 0).
    bool to_double(double& out) const;

private:
    void keep(char d, int scale_step) {
        if (count_ < kKeptDigits) {
            if (count_ < 19) significand_ = significand_ * 10 + static_cast<uint64_t>(d - '0');
            digits_[count_++] = d;
            scale_ += scale_step;
        } else {
            sticky_ = sticky_ || d != '0';
            scale_ += scale_step + 1;
        }
    }

    char digits_[kKeptDigits + 1];
    int count_ = 0;       // significant digits kept
    int64_t scale_ = 0;   // value = digits * 10^(scale_ + exponent_)
    int64_t exponent_ = 0;
    bool sticky_ = false;  // a dropped digit was not zero
    uint64_t significand_ = 0;  // the first 19 digits as an integer
};

}  // namespace tovi::vector_index
