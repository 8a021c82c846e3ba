// The compact copy's integer pass for AVX-512 VNNI: VPDPBUSD adds, in each of
// sixteen lanes (one per row of a block), four products of a row's stored
// bytes and the query's codes. Only reached after a run-time check.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "vector_index/compact_rows.h"

#define TOVI_VNNI __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni")))

namespace tovi::vector_index::kernels {

namespace {

TOVI_VNNI inline __m512i query_word(const int8_t* codes, size_t g) {
    int32_t word;
    __builtin_memcpy(&word, codes + 4 * g, 4);
    return _mm512_set1_epi32(word);
}

}  // namespace

TOVI_VNNI void block_sums_avx512_vnni(const uint8_t* blocks, size_t block_count, size_t groups,
                                      const int8_t* query, int32_t* sums) {
    for (size_t b = 0; b < block_count; ++b) {
        const uint8_t* block = blocks + b * groups * kGroupBytes;
        // Four chains of additions, for the instruction's latency.
        __m512i acc0 = _mm512_setzero_si512(), acc1 = _mm512_setzero_si512();
        __m512i acc2 = _mm512_setzero_si512(), acc3 = _mm512_setzero_si512();
        size_t g = 0;
        for (; g + 4 <= groups; g += 4) {
            const uint8_t* group = block + g * kGroupBytes;
            acc0 = _mm512_dpbusd_epi32(acc0, _mm512_loadu_si512(group), query_word(query, g));
            acc1 = _mm512_dpbusd_epi32(acc1, _mm512_loadu_si512(group + kGroupBytes), query_word(query, g + 1));
            acc2 = _mm512_dpbusd_epi32(acc2, _mm512_loadu_si512(group + 2 * kGroupBytes), query_word(query, g + 2));
            acc3 = _mm512_dpbusd_epi32(acc3, _mm512_loadu_si512(group + 3 * kGroupBytes), query_word(query, g + 3));
        }
        for (; g < groups; ++g) {
            acc0 = _mm512_dpbusd_epi32(acc0, _mm512_loadu_si512(block + g * kGroupBytes), query_word(query, g));
        }
        const __m512i total = _mm512_add_epi32(_mm512_add_epi32(acc0, acc1), _mm512_add_epi32(acc2, acc3));
        _mm512_storeu_si512(sums + b * kBlockRows, total);
    }
}

// Queries in tiles of eight: each group of a block is loaded once for the
// tile and stays in L1 while the next tiles pass over the block.
TOVI_VNNI void block_sums_many_avx512_vnni(const uint8_t* blocks, size_t block_count, size_t groups,
                                           const int8_t* queries, size_t query_count, int32_t* sums,
                                           size_t stride) {
    constexpr size_t kTile = 8;
    const size_t query_bytes = groups * 4;
    for (size_t b = 0; b < block_count; ++b) {
        const uint8_t* block = blocks + b * groups * kGroupBytes;
        for (size_t first = 0; first < query_count; first += kTile) {
            const size_t tile = std::min(kTile, query_count - first);
            const int8_t* q = queries + first * query_bytes;
            __m512i acc[kTile];
            for (size_t j = 0; j < kTile; ++j) acc[j] = _mm512_setzero_si512();
            if (tile == kTile) {
                for (size_t g = 0; g < groups; ++g) {
                    const __m512i rows = _mm512_loadu_si512(block + g * kGroupBytes);
                    for (size_t j = 0; j < kTile; ++j) {
                        acc[j] = _mm512_dpbusd_epi32(acc[j], rows, query_word(q + j * query_bytes, g));
                    }
                }
            } else {
                for (size_t g = 0; g < groups; ++g) {
                    const __m512i rows = _mm512_loadu_si512(block + g * kGroupBytes);
                    for (size_t j = 0; j < tile; ++j) {
                        acc[j] = _mm512_dpbusd_epi32(acc[j], rows, query_word(q + j * query_bytes, g));
                    }
                }
            }
            for (size_t j = 0; j < tile; ++j) {
                _mm512_storeu_si512(sums + (first + j) * stride + b * kBlockRows, acc[j]);
            }
        }
    }
}

}  // namespace tovi::vector_index::kernels
