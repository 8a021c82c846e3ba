// The compact copy for AVX2: the integer pass, each group's bytes widened to
// 16 bits and multiplied pairwise (VPMADDWD, exact: 2 * 255 * 127 fits 32
// bits), and the encoder's loops. Only reached after a run-time check.
#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "vector_index/compact_rows.h"

// Compiles only the marked functions for AVX2, so the rest of the build needs no AVX2 flag and
// these stay uncalled on processors without it.
#define TOVI_AVX2 __attribute__((target("avx2")))

namespace tovi::vector_index::kernels {

// Each 64-byte group holds sixteen 4-byte rows, so each 16-byte quarter k covers rows 4k .. 4k +
// 3. Widening those bytes to 16-bit words and multiplying them by the repeated query words lets
// VPMADDWD leave each row's four products in two adjacent 32-bit lanes. The sums keep the stored
// offset of 128.
TOVI_AVX2 void block_sums_avx2(const uint8_t* blocks, size_t block_count, size_t groups, const int8_t* query,
                               int32_t* sums) {
    // For each group, the query's four codes as 16-bit words, four times over
    // (one copy for each row a 16-byte load holds).
    std::vector<int16_t> words(groups * 16);
    // Example: for group 1, words[16 .. 31] is query[4], query[5], query[6], query[7] repeated
    // four times.
    for (size_t g = 0; g < groups; ++g) {
        for (size_t i = 0; i < 16; ++i) words[16 * g + i] = query[4 * g + i % 4];
    }
    for (size_t b = 0; b < block_count; ++b) {
        const uint8_t* block = blocks + b * groups * kGroupBytes;
        // One accumulator per quarter of a group, so all sixteen rows of a block are summed in a
        // single pass over its groups.
        __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                          _mm256_setzero_si256()};
        for (size_t g = 0; g < groups; ++g) {
            const uint8_t* group = block + g * kGroupBytes;
            const __m256i word = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words.data() + 16 * g));
            for (size_t k = 0; k < 4; ++k) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 16 * k));
                // Unsigned bytes 0 .. 255 times signed codes -127 .. 127, with adjacent pairs
                // added, stay within 32 bits per step. The 65536-element limit in supports() keeps
                // each lane's running total under 2^31.
                acc[k] = _mm256_add_epi32(acc[k], _mm256_madd_epi16(_mm256_cvtepu8_epi16(bytes), word));
            }
        }
        // Lane pairs (2j, 2j + 1) of accumulator k hold row 4k + j.
        alignas(32) int32_t lanes[8];
        for (size_t k = 0; k < 4; ++k) {
            // The aligned store needs the 32-byte alignment of `lanes`.
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[k]);
            // Example: k = 2, j = 1 gives row 9, the sum of lanes 2 and 3.
            for (size_t j = 0; j < 4; ++j) sums[b * kBlockRows + 4 * k + j] = lanes[2 * j] + lanes[2 * j + 1];
        }
    }
}

}  // namespace tovi::vector_index::kernels

namespace tovi::vector_index::kernels {

// The encoder's loops, eight elements at a time (the codes are the portable
// ones: the same products, clamps and round-to-nearest-even).
TOVI_AVX2 void row_extent_avx2(const float* x, size_t length, float* largest, bool* odd) {
    // Clearing the sign bit gives each element's magnitude.
    const __m256 magnitude_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 smallest_normal = _mm256_set1_ps(FLT_MIN);
    const __m256 largest_finite = _mm256_set1_ps(FLT_MAX);
    __m256 top = _mm256_setzero_ps();
    __m256 bad = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const __m256 magnitude = _mm256_and_ps(_mm256_loadu_ps(x + i), magnitude_mask);
        top = _mm256_max_ps(top, magnitude);
        // Ordered comparisons are false for NaN, so a NaN fails this test, and infinity fails the
        // upper limit.
        const __m256 normal = _mm256_and_ps(_mm256_cmp_ps(magnitude, smallest_normal, _CMP_GE_OQ),
                                            _mm256_cmp_ps(magnitude, largest_finite, _CMP_LE_OQ));
        // The unordered form counts NaN as nonzero, while zero itself is never flagged.
        const __m256 nonzero = _mm256_cmp_ps(magnitude, _mm256_setzero_ps(), _CMP_NEQ_UQ);
        // Lanes that are nonzero but outside the normal range (subnormal, infinite or NaN) mark
        // the row as odd.
        bad = _mm256_or_ps(bad, _mm256_andnot_ps(normal, nonzero));
    }
    alignas(32) float tops[8];
    _mm256_store_ps(tops, top);
    float result = 0.0f;
    // A NaN lane never wins here, because comparisons with it are false; the odd flag reports it
    // instead.
    for (float t : tops) result = result < t ? t : result;
    // Each flagged lane is all ones, so its sign bit is enough to detect it.
    bool found = _mm256_movemask_ps(bad) != 0;
    for (; i < length; ++i) {
        const float magnitude = std::fabs(x[i]);
        result = result < magnitude ? magnitude : result;
        // The tail applies the same test in scalar form, and the negation also catches NaN.
        found = found || (magnitude != 0.0f && !(magnitude >= FLT_MIN && magnitude <= FLT_MAX));
    }
    *largest = result;
    *odd = found;
}

TOVI_AVX2 void round_codes_avx2(const float* x, size_t length, float inverse, int32_t* codes) {
    const __m256 scale = _mm256_set1_ps(inverse);
    const __m256 low = _mm256_set1_ps(-127.0f);
    const __m256 high = _mm256_set1_ps(127.0f);
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        // Clamping before the conversion keeps every code in -127 .. 127.
        const __m256 scaled = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), scale), low), high);
        // The conversion rounds in the current rounding mode, as nearbyint does in the tail, so
        // 2.5 becomes 2 and 3.5 becomes 4 under the default mode.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + i), _mm256_cvtps_epi32(scaled));
    }
    for (; i < length; ++i) {
        float scaled = x[i] * inverse;
        scaled = scaled < -127.0f ? -127.0f : scaled;
        scaled = scaled > 127.0f ? 127.0f : scaled;
        codes[i] = static_cast<int32_t>(std::nearbyint(scaled));
    }
}

TOVI_AVX2 void square_sums_avx2(const float* x, const int32_t* codes, size_t length, float scale,
                                double* error_sum, double* square_sum) {
    const __m256d s = _mm256_set1_pd(static_cast<double>(scale));
    // Two vector pairs of four doubles each, matching the eight elements read per step.
    __m256d errors0 = _mm256_setzero_pd(), errors1 = _mm256_setzero_pd();
    __m256d squares0 = _mm256_setzero_pd(), squares1 = _mm256_setzero_pd();
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        // Converting float to double is exact, so only the sums themselves round.
        const __m256d x0 = _mm256_cvtps_pd(_mm_loadu_ps(x + i));
        const __m256d x1 = _mm256_cvtps_pd(_mm_loadu_ps(x + i + 4));
        const __m256d c0 = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i)));
        const __m256d c1 = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i + 4)));
        const __m256d left0 = _mm256_sub_pd(x0, _mm256_mul_pd(s, c0));
        const __m256d left1 = _mm256_sub_pd(x1, _mm256_mul_pd(s, c1));
        errors0 = _mm256_add_pd(errors0, _mm256_mul_pd(left0, left0));
        errors1 = _mm256_add_pd(errors1, _mm256_mul_pd(left1, left1));
        squares0 = _mm256_add_pd(squares0, _mm256_mul_pd(x0, x0));
        squares1 = _mm256_add_pd(squares1, _mm256_mul_pd(x1, x1));
    }
    alignas(32) double e[4], q[4];
    _mm256_store_pd(e, _mm256_add_pd(errors0, errors1));
    _mm256_store_pd(q, _mm256_add_pd(squares0, squares1));
    // The lanes are combined in a fixed order, so a given input always gives the same sums.
    double error = (e[0] + e[1]) + (e[2] + e[3]);
    double square = (q[0] + q[1]) + (q[2] + q[3]);
    // The leftover elements are added after the lanes are combined.
    for (; i < length; ++i) {
        const double xi = static_cast<double>(x[i]);
        const double left = xi - static_cast<double>(scale) * static_cast<double>(codes[i]);
        error += left * left;
        square += xi * xi;
    }
    *error_sum = error;
    *square_sum = square;
}

}  // namespace tovi::vector_index::kernels
