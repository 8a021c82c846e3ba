// Vector elements of the shape the index writer produces, straight from
// the text to single precision.
//
// A written element has at most nine significant digits and a short
// exponent: its digits form an integer of at most 2^53 and its power of ten
// is an exact double, so the correctly rounded double is that integer times
// or divided by the power, one rounding, and the element is that double
// rounded to single precision. This is exactly the value the general path
// (DecimalNumber) gives; every other number is left to it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "index_file/decimal_number.h"

namespace tovi::index_file {

// Bytes from the start of a number that read_short_float may read.
inline constexpr ptrdiff_t kShortDecimalReach = 48;

namespace short_decimal {

// 10^0 .. 10^19.
inline constexpr uint64_t kPowersOfTen[20] = {1u,
                                              10u,
                                              100u,
                                              1000u,
                                              10000u,
                                              100000u,
                                              1000000u,
                                              10000000u,
                                              100000000u,
                                              1000000000u,
                                              10000000000u,
                                              100000000000u,
                                              1000000000000u,
                                              10000000000000u,
                                              100000000000000u,
                                              1000000000000000u,
                                              10000000000000000u,
                                              100000000000000000u,
                                              1000000000000000000u,
                                              10000000000000000000u};

// The doubles nearest to 10^-k.
inline constexpr double kInversePowersOfTen[] = {1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                                 1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15,
                                                 1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};

// The longest run digit_run() reads; a run this long may go on.
inline constexpr int kRunDigits = 16;

// The run of digits at `p`, up to kRunDigits of them: returns how many
// there are and sets `value` to theirs. Portable form, eight at a time.
inline int digit_run_portable(const char* p, uint64_t& value) {
    value = 0;
    int count = 0;
    while (count < kRunDigits) {
        uint64_t word;
        std::memcpy(&word, p + count, 8);
        const uint64_t flags = non_digit_flags(word);
        if (flags == 0) {
            value = value * 100000000 + eight_digit_value(word);
            count += 8;
            continue;
        }
        const int digits = std::countr_zero(flags) >> 3;
        if (digits > 0) {
            // The run's digits moved to the word's end, behind '0's.
            const int shift = 8 * (8 - digits);
            word = (word << shift) | (0x3030303030303030u >> (64 - shift));
            value = value * kPowersOfTen[digits] + eight_digit_value(word);
            count += digits;
        }
        break;
    }
    return count;
}

#if defined(__SSE2__)
// 0xFF in the last k of 16 lanes: the 16 bytes from kLastLanes + k.
inline constexpr unsigned char kLastLanes[32] = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                                 0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The same with 16-byte vectors (SSE2, which every x86-64 processor has):
// the length from one comparison, then the value of the 16 bytes that end
// with the run, the bytes before it masked to zero, by three rounds of
// multiply-and-add that join neighbouring digits. Reads the 15 bytes before
// `p` too.
inline int digit_run(const char* p, uint64_t& value) {
    const __m128i zero_digit = _mm_set1_epi8('0');
    const __m128i head = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero_digit);
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(head, _mm_set1_epi8(9)), head);
    const int count = std::countr_one(static_cast<unsigned>(_mm_movemask_epi8(is_digit)));
    const __m128i run = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + count - 16)), zero_digit);
    const __m128i digits =
        _mm_and_si128(run, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLastLanes + count)));
    const __m128i zero = _mm_setzero_si128();
    const __m128i tens = _mm_set1_epi32(0x0001000A);  // 16-bit lanes 10, 1, 10, 1...
    const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(digits, zero), tens),
                                          _mm_madd_epi16(_mm_unpackhi_epi8(digits, zero), tens));
    __m128i quads = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));  // 100, 1
    quads = _mm_packs_epi32(quads, quads);
    const __m128i octets = _mm_madd_epi16(quads, _mm_set1_epi32(0x00012710));  // 10000, 1
    const auto both = static_cast<uint64_t>(_mm_cvtsi128_si64(octets));
    value = (both & 0xFFFFFFFFu) * 100000000 + (both >> 32);
    return count;
}
#else
inline int digit_run(const char* p, uint64_t& value) { return digit_run_portable(p, value); }
#endif

// `digits` / 10^k (1 <= k <= 22, digits <= 2^53) rounded to single
// precision through the correctly rounded double, mostly without dividing.
// The product with the nearest double to 10^-k lies within three units in
// the last place of the exact quotient, and so of its correctly rounded
// double. Rounding to single precision drops the low 29 bits, and the two
// doubles can round differently only if a midpoint between two floats
// (dropped bits 0x10000000) lies between them: when the product's dropped
// bits are further than that from the midpoint pattern, they round alike.
// Otherwise, and where floats are subnormal (another grid), divide.
inline float divide_to_float(uint64_t digits, int k) {
    const auto s = static_cast<double>(digits);
    const double product = s * kInversePowersOfTen[k];
    constexpr uint64_t kDropped = (uint64_t{1} << 29) - 1;
    constexpr uint64_t kMidpoint = uint64_t{1} << 28;
    constexpr uint64_t kMargin = 8;
    const uint64_t dropped = std::bit_cast<uint64_t>(product) & kDropped;
    if (dropped - (kMidpoint - kMargin) > 2 * kMargin && product >= 0x1p-125) return static_cast<float>(product);
    return static_cast<float>(s / kExactPowersOfTen[k]);
}

}  // namespace short_decimal

// The number at `p` when its value is one exact operation away: at most 19
// digits in all forming an integer of at most 2^53, and a power of ten from
// 1e-22 to 1e22 (an exponent of at most three digits). Sets `out` to the
// value rounded to single precision through the correctly rounded double
// and returns the byte after the number; returns nullptr for every other
// number, malformed ones included, which the caller then reads the long way
// (and so reports what is wrong). The 16 bytes before `p` and
// kShortDecimalReach bytes from it must be readable.
inline const char* read_short_float(const char* p, float& out) {
    using short_decimal::digit_run;
    using short_decimal::kRunDigits;
    const bool negative = *p == '-';
    p += negative ? 1 : 0;
    uint64_t value = 0;
    int count = 0;
    if (*p == '0') {
        ++p;
        if (is_digit(static_cast<unsigned char>(*p))) return nullptr;
    } else {
        count = digit_run(p, value);
        if (count == 0 || count == kRunDigits) return nullptr;
        p += count;
    }
    int exponent = 0;
    if (*p == '.') {
        ++p;
        uint64_t fraction = 0;
        const int digits = digit_run(p, fraction);
        count += digits;
        if (digits == 0 || digits == kRunDigits || count > 19) return nullptr;
        value = value * short_decimal::kPowersOfTen[digits] + fraction;
        exponent = -digits;
        p += digits;
    }
    if ((*p | 0x20) == 'e') {
        ++p;
        const bool negative_exponent = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        if (!is_digit(static_cast<unsigned char>(*p))) return nullptr;
        int e = *p++ - '0';
        for (int k = 0; k < 2 && is_digit(static_cast<unsigned char>(*p)); ++k) e = e * 10 + (*p++ - '0');
        if (is_digit(static_cast<unsigned char>(*p))) return nullptr;
        exponent += negative_exponent ? -e : e;
    }
    if (value > (uint64_t{1} << 53) || exponent < -22 || exponent > 22) return nullptr;
    const float magnitude = exponent < 0 ? short_decimal::divide_to_float(value, -exponent)
                                         : static_cast<float>(static_cast<double>(value) * kExactPowersOfTen[exponent]);
    out = negative ? -magnitude : magnitude;
    return p;
}

}  // namespace tovi::index_file
