// Shortest round-trip digits for float32.
//
// A float v = c * 2^q reads back from every real number in its rounding
// interval: from the midpoint to the lower neighbour to the midpoint to the
// upper one, both ends included when c is even (round half to even). The
// digits come from scaling v and the interval's ends by 10^-k, where 10^k
// is the largest power of ten not above the interval's width: then at most
// one multiple of ten lies in the scaled interval, and if none does, one of
// the two integers around the scaled v does. Which of these candidates lie
// inside decides the digits (the shorter one first; between two of the same
// length, the nearer, ties to the even one). The products are computed to
// 2 bits after the point and rounded to odd, so that a product that is not
// an integer is never mistaken for one; 10^-k comes from a table of 64-bit
// approximations rounded up, built at compile time.
#include "index_file/float_format.h"

#include <array>
#include <bit>
#include <cstring>

namespace tovi::index_file {

namespace {

__extension__ typedef unsigned __int128 u128;

// The range of k over all floats: 10^-k reaches 10^45 for the smallest
// subnormal and 10^-31 for the largest finite float.
constexpr int kMinPower = -31;
constexpr int kMaxPower = 45;

// 10^e as g * 2^-beta with 2^63 < g < 2^64, g rounded up (floor + 1), and
// floor(log2(10^e)), which fixes beta = 63 - floor(log2(10^e)).
struct ScaledPower {
    uint64_t g;
    int log2;
};

constexpr int bit_length(u128 x) {
    int n = 0;
    while (x != 0) {
        x >>= 1;
        ++n;
    }
    return n;
}

constexpr ScaledPower scaled_power_of_ten(int e) {
    // 10^e = 5^e * 2^e: the significand is that of 5^e (5^45 < 2^105).
    u128 five = 1;
    for (int i = 0; i < (e < 0 ? -e : e); ++i) five *= 5;
    const int n = bit_length(five);
    if (e >= 0) {
        const u128 top = n > 64 ? five >> (n - 64) : five << (64 - n);
        return {static_cast<uint64_t>(top) + 1, e + n - 1};
    }
    // 2^(63 + n) / 5^-e lies in (2^63, 2^64): long division bit by bit.
    u128 remainder = 0;
    uint64_t quotient = 0;
    for (int bit = 63 + n; bit >= 0; --bit) {
        remainder = remainder * 2 + (bit == 63 + n ? 1 : 0);
        quotient = quotient * 2;
        if (remainder >= five) {
            remainder -= five;
            quotient |= 1;
        }
    }
    return {quotient + 1, e - n};
}

constexpr std::array<ScaledPower, kMaxPower - kMinPower + 1> make_scaled_powers() {
    std::array<ScaledPower, kMaxPower - kMinPower + 1> table{};
    for (int e = kMinPower; e <= kMaxPower; ++e) table[static_cast<size_t>(e - kMinPower)] = scaled_power_of_ten(e);
    return table;
}
constexpr std::array<ScaledPower, kMaxPower - kMinPower + 1> kScaledPowers = make_scaled_powers();

// floor(log10(2^q)) and floor(log10(3/4 * 2^q)) for |q| < 1000.
constexpr int floor_log10_pow2(int q) { return (q * 78913) >> 18; }
constexpr int floor_log10_three_quarters_pow2(int q) { return (q * 1262611 - 524031) >> 22; }

// x * 10^-k (x carries 2 bits after the point, shifted by h) to 2 bits
// after the point, rounded to odd.
uint32_t scale_round_to_odd(uint64_t g, uint64_t x) {
    const auto high = static_cast<uint64_t>((static_cast<u128>(g) * x) >> 64);
    return static_cast<uint32_t>((high >> 31) | ((high & 0x7FFFFFFF) != 0 ? 1 : 0));
}

int digit_count(uint32_t v) {
    if (v < 10000) return v < 10 ? 1 : v < 100 ? 2 : v < 1000 ? 3 : 4;
    if (v < 100000000) return v < 100000 ? 5 : v < 1000000 ? 6 : v < 10000000 ? 7 : 8;
    return v < 1000000000 ? 9 : 10;
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the n decimal digits of v ending at `end` (backwards).
void write_digits_backwards(uint64_t v, char* end) {
    while (v >= 100) {
        const uint64_t pair = (v % 100) * 2;
        v /= 100;
        end -= 2;
        std::memcpy(end, kDigitPairs + pair, 2);
    }
    if (v >= 10) {
        end -= 2;
        std::memcpy(end, kDigitPairs + v * 2, 2);
    } else {
        *--end = static_cast<char>('0' + v);
    }
}

// The eight decimal digits of x < 10^8 as ASCII, the first one in the
// lowest byte (first in memory): halves, quarters and eighths are split in
// parallel lanes of one 64-bit word.
uint64_t eight_ascii_digits(uint64_t x) {
    const uint64_t halves = x / 10000 | (x % 10000) << 32;                     // 32-bit lanes
    const uint64_t hundreds = ((halves * 5243) >> 19) & 0x0000007F0000007Fu;   // lane / 100
    const uint64_t quarters = hundreds | (halves - hundreds * 100) << 16;        // 16-bit lanes
    const uint64_t tens = ((quarters * 103) >> 10) & 0x000F000F000F000Fu;       // lane / 10
    return (tens | (quarters - tens * 10) << 8) + 0x3030303030303030u;
}

// Writes the n digits of v < 10^9 at `out` and returns the end; the 9 bytes
// from `out` may be written.
char* write_digits(uint32_t v, int n, char* out) {
    uint64_t word = eight_ascii_digits(v % 100000000);
    if (n == 9) {
        *out++ = static_cast<char>('0' + v / 100000000);
    } else {
        word >>= 8 * (8 - n);  // drop the leading zeros
    }
    std::memcpy(out, &word, 8);
    return out + (n == 9 ? 8 : n);
}

char* write_exponent(int e, char* out) {
    *out++ = 'e';
    *out++ = e < 0 ? '-' : '+';
    unsigned magnitude = static_cast<unsigned>(e < 0 ? -e : e);
    const int n = digit_count(magnitude);
    write_digits_backwards(magnitude, out + n);
    return out + n;
}

}  // namespace

DecimalDigits shortest_digits(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t fraction = bits & 0x7FFFFF;
    const uint32_t biased = (bits >> 23) & 0xFF;
    const uint32_t c = biased == 0 ? fraction : fraction | 0x800000;
    const int q = biased == 0 ? -149 : static_cast<int>(biased) - 150;

    // The interval's ends, times 4: the lower neighbour is half as far at
    // the bottom of a binade, and so is the scaling's power of ten.
    const uint64_t cb = uint64_t{c} << 2;
    const uint64_t cbr = cb + 2;
    uint64_t cbl;
    int k;
    if (fraction != 0 || biased <= 1) {
        cbl = cb - 2;
        k = floor_log10_pow2(q);
    } else {
        cbl = cb - 1;
        k = floor_log10_three_quarters_pow2(q);
    }
    const ScaledPower& power = kScaledPowers[static_cast<size_t>(-k - kMinPower)];
    const int h = q + power.log2 + 32;
    const uint32_t vb = scale_round_to_odd(power.g, cb << h);
    const uint32_t vbl = scale_round_to_odd(power.g, cbl << h);
    const uint32_t vbr = scale_round_to_odd(power.g, cbr << h);
    const uint32_t out = c & 1;  // an odd c leaves the ends out

    uint32_t digits;
    int exponent = k;
    const uint32_t s = vb >> 2;
    uint32_t chosen = 0;
    bool done = false;
    if (s >= 10) {
        // One digit fewer: the multiples of ten around s.
        const uint32_t sp10 = s / 10 * 10;
        const uint32_t tp10 = sp10 + 10;
        const bool upin = vbl + out <= sp10 << 2;
        const bool wpin = (tp10 << 2) + out <= vbr;
        if (upin != wpin) {
            chosen = upin ? sp10 : tp10;
            done = true;
        }
    }
    if (!done) {
        const uint32_t t = s + 1;
        const bool uin = vbl + out <= s << 2;
        const bool win = (t << 2) + out <= vbr;
        if (uin != win) {
            chosen = uin ? s : t;
        } else {
            // Both inside: the nearer, ties to the even one.
            const int64_t cmp = static_cast<int64_t>(vb) - static_cast<int64_t>((s + t) << 1);
            chosen = cmp < 0 || (cmp == 0 && (s & 1) == 0) ? s : t;
        }
    }
    digits = chosen;
    while (digits % 10 == 0) {
        digits /= 10;
        ++exponent;
    }
    return {digits, exponent};
}

char* format_float32(float value, char* out) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    if ((bits & 0x7F800000) == 0x7F800000) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    if (bits >> 31) *out++ = '-';
    if ((bits & 0x7FFFFFFF) == 0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    const DecimalDigits d = shortest_digits(value);
    const int n = digit_count(d.digits);
    const int E = d.exponent + n - 1;  // exponent of the first digit
    if (E >= -6 && E < 0) {
        // "0." and up to five zeros, written whole and partly overwritten.
        std::memcpy(out, "0.000000", 8);
        return write_digits(d.digits, n, out + 1 - E);
    }
    if (E >= 0 && E <= 12) {
        if (E >= n - 1) {
            out = write_digits(d.digits, n, out);
            const int zeros = E - n + 1;
            std::memset(out, '0', static_cast<size_t>(zeros));
            out += zeros;
            std::memcpy(out, ".0", 2);
            return out + 2;
        }
        // Digits with the point after the first E + 1 of them.
        write_digits(d.digits, n, out + 1);
        std::memmove(out, out + 1, static_cast<size_t>(E + 1));
        out[E + 1] = '.';
        return out + n + 1;
    }
    // Scientific: d1[.d2...dn]e±E.
    write_digits(d.digits, n, out + 1);
    out[0] = out[1];
    if (n > 1) {
        out[1] = '.';
        out += n + 1;
    } else {
        out += 1;
    }
    return write_exponent(E, out);
}

char* format_int64(int64_t value, char* out) {
    uint64_t magnitude = static_cast<uint64_t>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = ~magnitude + 1;  // two's complement, INT64_MIN included
    }
    int n = 1;
    for (uint64_t v = magnitude; v >= 10; v /= 10) ++n;
    write_digits_backwards(magnitude, out + n);
    return out + n;
}

}  // namespace tovi::index_file
