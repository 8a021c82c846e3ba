// The compact copy's integer pass for AVX2: each group's bytes widened to
// 16 bits and multiplied pairwise (VPMADDWD, exact: 2 * 255 * 127 fits 32
// bits). Only reached after a run-time check.
#include <immintrin.h>

#include <cstdint>
#include <vector>

#include "vector_index/compact_rows.h"

#define TOVI_AVX2 __attribute__((target("avx2")))

namespace tovi::vector_index::kernels {

TOVI_AVX2 void block_sums_avx2(const uint8_t* blocks, size_t block_count, size_t groups, const int8_t* query,
                               int32_t* sums) {
    // For each group, the query's four codes as 16-bit words, four times over
    // (one copy for each row a 16-byte load holds).
    std::vector<int16_t> words(groups * 16);
    for (size_t g = 0; g < groups; ++g) {
        for (size_t i = 0; i < 16; ++i) words[16 * g + i] = query[4 * g + i % 4];
    }
    for (size_t b = 0; b < block_count; ++b) {
        const uint8_t* block = blocks + b * groups * kGroupBytes;
        __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                          _mm256_setzero_si256()};
        for (size_t g = 0; g < groups; ++g) {
            const uint8_t* group = block + g * kGroupBytes;
            const __m256i word = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words.data() + 16 * g));
            for (size_t k = 0; k < 4; ++k) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 16 * k));
                acc[k] = _mm256_add_epi32(acc[k], _mm256_madd_epi16(_mm256_cvtepu8_epi16(bytes), word));
            }
        }
        // Lane pairs (2j, 2j + 1) of accumulator k hold row 4k + j.
        alignas(32) int32_t lanes[8];
        for (size_t k = 0; k < 4; ++k) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[k]);
            for (size_t j = 0; j < 4; ++j) sums[b * kBlockRows + 4 * k + j] = lanes[2 * j] + lanes[2 * j + 1];
        }
    }
}

}  // namespace tovi::vector_index::kernels
