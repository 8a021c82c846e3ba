// Decimal numbers of the index file, to double precision correctly rounded.
//
// The scanner hands over the digits in runs as it meets them. The first 19
// significant digits go into a 64-bit integer, which is all the common
// numbers need; further digits are kept as text up to a fixed budget, and
// a sticky flag stands for the rest, so a number of any length costs a
// fixed amount of memory.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tovi::index_file {

// The powers of ten that are exact doubles.
inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Whether the eight bytes of `word` (read from memory in order) are all
// ASCII digits.
inline bool eight_digits(uint64_t word) {
    return ((word & 0xF0F0F0F0F0F0F0F0u) | (((word + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) ==
           0x3333333333333333u;
}

// The value of eight ASCII digits read from memory in order (the first one
// most significant), by three multiplications that each join neighbours.
inline uint64_t eight_digit_value(uint64_t word) {
    word -= 0x3030303030303030u;
    word = (word * 10 + (word >> 8)) & 0x00FF00FF00FF00FFu;      // pairs
    word = (word * 100 + (word >> 16)) & 0x0000FFFF0000FFFFu;    // groups of four
    return (word * 10000 + (word >> 32)) & 0x00000000FFFFFFFFu;  // all eight
}

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Flags every byte of `word` that is not an ASCII digit (its high bit). Borrows
// and carries only run towards later bytes, so the lowest flagged byte is
// exactly the first that is not a digit; flags above it may be spurious.
inline uint64_t non_digit_flags(uint64_t word) {
    return ((word + 0x4646464646464646u) | (word - 0x3030303030303030u)) & 0x8080808080808080u;
}

class DecimalNumber {
public:
    // Significant digits held in the 64-bit integer.
    static constexpr int kIntegerDigits = 19;
    // More digits than any double needs to be rounded correctly (767).
    static constexpr int kKeptDigits = 800;

    void reset() {
        count_ = 0;
        scale_ = 0;
        exponent_ = 0;
        sticky_ = false;
        significand_ = 0;
    }

    // Takes the run of digits before the decimal point that starts at `p`
    // (its first digit is not '0') up to the first byte that is not a digit,
    // and returns where it stopped. The bytes from `p` up to 8 past that one
    // must be readable (a source's padding sees to it); `end`, the end of
    // the buffer, may cut the run, whose rest is then handed over next.
    const char* integer_digits(const char* p, const char* end) {
        p = accumulate(p, end, 0);
        for (; is_digit(static_cast<unsigned char>(*p)); ++p) keep(*p, 0);
        return p;
    }

    // The same for the digits after the decimal point.
    const char* fraction_digits(const char* p, const char* end) {
        if (count_ == 0) {
            const char* first = p;
            while (*p == '0') ++p;
            scale_ -= p - first;
        }
        p = accumulate(p, end, -1);
        for (; is_digit(static_cast<unsigned char>(*p)); ++p) keep(*p, -1);
        return p;
    }

    // The exponent part ("e-7"), saturated far beyond the range of doubles.
    void set_exponent(int64_t exponent) { exponent_ = exponent; }

    // The digits of an integer (no fraction, no exponent) as a 64-bit
    // unsigned value; false when it does not fit.
    bool to_uint64(uint64_t& out) const {
        if (count_ > kIntegerDigits) return to_uint64_slow(out);
        out = significand_;
        return true;
    }

    // The value's magnitude as a double; false when it exceeds the double
    // range (values too small become 0).
    bool to_double(double& out) const {
        // Both operands exact and one rounding: correctly rounded.
        const int64_t exponent = scale_ + exponent_;
        if (count_ <= kIntegerDigits && significand_ <= (uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
            const auto s = static_cast<double>(significand_);
            out = exponent < 0 ? s / kExactPowersOfTen[-exponent] : s * kExactPowersOfTen[exponent];
            return true;
        }
        return to_double_slow(out);
    }

private:
    // Adds the digits from `p` to the 64-bit integer while they last and it
    // has room, eight at a time where it can; each one moves the scale by
    // `fraction_step`. After the point, a word that opens with fewer than
    // eight digits ends the number, unless the buffer's end cut it: its
    // digits are taken followed by '0's, which the scale takes back. Returns
    // where it stopped.
    const char* accumulate(const char* p, const char* end, int fraction_step) {
        uint64_t s = significand_;
        int count = count_;
        int64_t scale = scale_;
        while (count <= kIntegerDigits - 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            const uint64_t not_digits = non_digit_flags(word);
            if (not_digits == 0) {
                s = s * 100000000 + eight_digit_value(word);
                count += 8;
                scale += 8 * fraction_step;
                p += 8;
                continue;
            }
            const int digits = std::countr_zero(not_digits) >> 3;
            if (digits > 0 && fraction_step != 0 && p + digits != end) {
                const uint64_t kept = (uint64_t{1} << (8 * digits)) - 1;
                word = (word & kept) | (0x3030303030303030u & ~kept);
                s = s * 100000000 + eight_digit_value(word);
                count += 8;
                scale -= 8;
                p += digits;
            }
            break;
        }
        for (; count < kIntegerDigits && is_digit(static_cast<unsigned char>(*p)); ++p, ++count) {
            s = s * 10 + static_cast<uint64_t>(*p - '0');
            scale += fraction_step;
        }
        significand_ = s;
        count_ = count;
        scale_ = scale;
        return p;
    }

    // A significant digit beyond the first 19. `fraction_step` is what a
    // kept digit does to the scale: 0 before the point, -1 after it.
    void keep(char d, int fraction_step) {
        if (count_ < kKeptDigits) {
            tail_[count_ - kIntegerDigits] = d;
            ++count_;
            scale_ += fraction_step;
        } else {
            sticky_ = sticky_ || d != '0';
            scale_ += fraction_step + 1;
        }
    }

    bool to_uint64_slow(uint64_t& out) const;
    bool to_double_slow(double& out) const;

    uint64_t significand_ = 0;  // the first min(count_, 19) significant digits
    int count_ = 0;             // significant digits kept
    int64_t scale_ = 0;         // value = digits * 10^(scale_ + exponent_)
    int64_t exponent_ = 0;
    bool sticky_ = false;  // a dropped digit was not zero
    char tail_[kKeptDigits - kIntegerDigits];
};

}  // namespace tovi::index_file
