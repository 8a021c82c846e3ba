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

// How far ahead a scan asks for its blocks' lines. Measured on 1M x 384
// codes, one thread: with 4 to 16 KiB the pass reads as fast as a plain
// read of the same bytes, without it about 13% slower (32 KiB: 10%).
constexpr size_t kAhead = 8192;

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
            // The hardware prefetcher alone leaves the single stream short of
            // the memory's pace: four lines, some blocks ahead, per step.
            for (size_t line = 0; line < 4; ++line) {
                _mm_prefetch(reinterpret_cast<const char*>(group + kAhead + line * kGroupBytes), _MM_HINT_T0);
            }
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

namespace tovi::vector_index::kernels {

// CompactQuery::reaching sixteen rows at a time: the same float operations
// in the same order (so the same bounds), and the offsets of the rows that
// reach the floor compressed into `out`.
TOVI_VNNI size_t reaching_avx512(const int32_t* sums, const float* scales, const float* errors, const float* norms,
                                 size_t count, int32_t offset, float scale, float alpha, float beta, float floor,
                                 uint32_t* out) {
    const __m512i offsets = _mm512_set1_epi32(offset);
    const __m512 t = _mm512_set1_ps(scale), a = _mm512_set1_ps(alpha), b = _mm512_set1_ps(beta);
    const __m512 limit = _mm512_set1_ps(floor);
    __m512i index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i step = _mm512_set1_epi32(16);
    size_t kept = 0, i = 0;
    for (; i + 16 <= count; i += 16) {
        // The masked form with every lane selected: the unmasked one starts
        // from an undefined register that GCC 12 warns about.
        const __m512 sum = _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_sub_epi32(_mm512_loadu_si512(sums + i), offsets));
        const __m512 approximate = _mm512_mul_ps(_mm512_mul_ps(sum, _mm512_loadu_ps(scales + i)), t);
        const __m512 radius =
            _mm512_add_ps(_mm512_mul_ps(a, _mm512_loadu_ps(errors + i)), _mm512_mul_ps(b, _mm512_loadu_ps(norms + i)));
        // Not below the floor: NaN bounds are kept.
        const __mmask16 keep = _mm512_cmp_ps_mask(_mm512_add_ps(approximate, radius), limit, _CMP_NLT_UQ);
        _mm512_mask_compressstoreu_epi32(out + kept, keep, index);
        kept += static_cast<size_t>(__builtin_popcount(keep));
        index = _mm512_add_epi32(index, step);
    }
    for (; i < count; ++i) {
        const float approximate = static_cast<float>(sums[i] - offset) * scales[i] * scale;
        const float bound = approximate + (alpha * errors[i] + beta * norms[i]);
        out[kept] = static_cast<uint32_t>(i);
        kept += static_cast<size_t>(!(bound < floor));
    }
    return kept;
}

}  // namespace tovi::vector_index::kernels
