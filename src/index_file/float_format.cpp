// Shortest round-trip digits for float32, by exact integer arithmetic.
//
// A float is m * 2^e. Every real number in the half-open gaps to its two
// neighbours' midpoints reads back as this float (the midpoints themselves
// only when m is even, by round-half-even). The interval and the value are
// scaled by 2^(e-2) * 10^p, with p chosen so that the scaled gap width is at
// least 30: the scaled value then has one decimal digit more than the
// shortest answer can need. Decimal digits are then dropped from the
// interval's ends while some multiple of the next power of ten still lies
// inside it; the digits of the value itself are rounded at that position
// and clamped into the interval.
#include "index_file/float_format.h"

#include <array>
#include <bit>
#include <cstring>

namespace tovi::index_file {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::array<u128, 48> make_powers_of_five() {
    std::array<u128, 48> table{};
    u128 value = 1;
    for (auto& entry : table) {
        entry = value;
        value *= 5;
    }
    return table;
}
constexpr std::array<u128, 48> kPow5 = make_powers_of_five();

struct Scaled {
    uint64_t floor;  // floor(x * 2^e2 * 10^p)
    bool exact;      // the product is an integer
};

// x * 2^e2 * 10^p for x < 2^26, where the result stays below 2^34.
Scaled scale(uint32_t x, int e2, int p) {
    if (p >= 0) {
        const int s = e2 + p;  // x * 5^p * 2^s
        if (p <= 27) {
            const u128 product = static_cast<u128>(x) * kPow5[p];
            if (s >= 0) return {static_cast<uint64_t>(product << s), true};
            const int r = -s;
            if (r >= 128) return {0, product == 0};
            const u128 mask = (static_cast<u128>(1) << r) - 1;
            return {static_cast<uint64_t>(product >> r), (product & mask) == 0};
        }
        // Tiny magnitudes: 5^p needs up to 110 bits, the product up to 136;
        // hold it as a 64-bit top word and a 128-bit bottom.
        const u128 power = kPow5[p];
        const u128 low = static_cast<u128>(x) * static_cast<uint64_t>(power);
        const u128 high = static_cast<u128>(x) * static_cast<uint64_t>(power >> 64) + (low >> 64);
        const uint64_t limb0 = static_cast<uint64_t>(low);
        const uint64_t limb1 = static_cast<uint64_t>(high);
        const uint64_t limb2 = static_cast<uint64_t>(high >> 64);
        const int r = -s;  // between 59 and 127 over this range
        const u128 bottom = (static_cast<u128>(limb1) << 64) | limb0;
        if (r >= 64) {
            const u128 top = (static_cast<u128>(limb2) << 64) | limb1;
            const u128 mask = (static_cast<u128>(1) << (r - 64)) - 1;
            return {static_cast<uint64_t>(top >> (r - 64)), limb0 == 0 && (top & mask) == 0};
        }
        const u128 mask = (static_cast<u128>(1) << r) - 1;
        const uint64_t quotient = static_cast<uint64_t>(bottom >> r);  // limb2 is 0 when r < 64
        return {quotient, (bottom & mask) == 0};
    }
    // Large magnitudes: x * 2^s / 5^k with s >= 0, at most 99 bits over 68.
    const int k = -p;
    const int s = e2 - k;
    const u128 numerator = static_cast<u128>(x) << s;
    const bool exact = k < 12 && x % static_cast<uint64_t>(kPow5[k]) == 0;
    return {static_cast<uint64_t>(numerator / kPow5[k]), exact};
}

// floor(e * log10(2)) for |e| < 1650.
constexpr int floor_log10_pow2(int e) { return (e * 78913) >> 18; }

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
    uint32_t m;
    int e;
    if (biased == 0) {
        m = fraction;
        e = -149;
    } else {
        m = fraction | 0x800000;
        e = static_cast<int>(biased) - 150;
    }
    // The lower neighbour is half as far at the bottom of a binade.
    const bool lower_half_gap = fraction == 0 && biased > 1;
    const bool inclusive = (m & 1) == 0;
    const uint32_t c = 4 * m;
    const uint32_t w = c + 2;
    const uint32_t u = c - (lower_half_gap ? 1 : 2);
    const int e2 = e - 2;
    const int p = 1 - floor_log10_pow2(e2);

    Scaled su, sc, sw;
    if (p >= 0 && p <= 27 && e2 + p < 0) {
        // The usual case (magnitudes from about 1e-19 to 16): one 64-bit
        // product for the value; the interval ends differ from it by small
        // multiples of the same power of five.
        const uint64_t power = static_cast<uint64_t>(kPow5[p]);
        const u128 pc = static_cast<u128>(c) * power;
        const u128 pu = pc - static_cast<u128>(c - u) * power;
        const u128 pw = pc + static_cast<u128>(2) * power;
        const int r = e2 + p < -127 ? 127 : -(e2 + p);
        const u128 mask = (static_cast<u128>(1) << r) - 1;
        su = {static_cast<uint64_t>(pu >> r), (pu & mask) == 0};
        sc = {static_cast<uint64_t>(pc >> r), (pc & mask) == 0};
        sw = {static_cast<uint64_t>(pw >> r), (pw & mask) == 0};
    } else {
        su = scale(u, e2, p);
        sc = scale(c, e2, p);
        sw = scale(w, e2, p);
    }
    uint64_t lo = su.floor + ((inclusive && su.exact) ? 0 : 1);
    uint64_t hi = sw.floor - ((!inclusive && sw.exact) ? 1 : 0);

    // Drop digits: always the one extra digit of the scaling, then more while
    // a multiple of the next power of ten still fits between lo and hi.
    uint64_t vc = sc.floor;
    bool rest_zero = sc.exact;  // digits below `last` all zero, value exact
    unsigned last = 0;
    int removed = 0;
    while (true) {
        const uint64_t next_lo = (lo + 9) / 10;
        const uint64_t next_hi = hi / 10;
        if (removed > 0 && next_lo > next_hi) break;
        rest_zero = rest_zero && last == 0;
        last = static_cast<unsigned>(vc % 10);
        vc /= 10;
        lo = next_lo;
        hi = next_hi;
        ++removed;
    }
    const bool round_up = last > 5 || (last == 5 && (!rest_zero || (vc & 1) != 0));
    uint64_t digits = vc + (round_up ? 1 : 0);
    if (digits < lo) digits = lo;
    if (digits > hi) digits = hi;
    return {static_cast<uint32_t>(digits), removed - p};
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
    if (E >= -6 && E <= 12) {
        if (E >= n - 1) {
            write_digits_backwards(d.digits, out + n);
            out += n;
            const int zeros = E - n + 1;
            std::memset(out, '0', static_cast<size_t>(zeros));
            out += zeros;
            std::memcpy(out, ".0", 2);
            return out + 2;
        }
        if (E >= 0) {
            // Digits with the point after the first E + 1 of them.
            write_digits_backwards(d.digits, out + n + 1);
            std::memmove(out, out + 1, static_cast<size_t>(E + 1));
            out[E + 1] = '.';
            return out + n + 1;
        }
        // "0." and up to five zeros, written whole and partly overwritten.
        std::memcpy(out, "0.000000", 8);
        out += 1 - E;
        write_digits_backwards(d.digits, out + n);
        return out + n;
    }
    // Scientific: d1[.d2...dn]e±E.
    write_digits_backwards(d.digits, out + n + 1);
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
