// The AVX-512 kernel for blocks of queries. Each dot product still runs in
// one 8-lane accumulator, in the fixed order; a 16-lane register simply holds
// two of them: two queries' block m against one row's block m, broadcast
// into both halves. One multiply and one add thus advance two dot products.
// Only reached after a run-time check; multiply and add stay separate
// instructions (never fmadd).
#include <immintrin.h>

#include <algorithm>

#include "vector_index/dot_product.h"

#define TOVI_AVX512 __attribute__((target("avx2,avx512f,avx512dq,avx512vl")))

namespace tovi::vector_index::kernels {

namespace {

// ((s0+s4)+(s1+s5))+((s2+s6)+(s3+s7)) of one 8-lane accumulator.
TOVI_AVX512 inline float combine_lanes(__m256 s) {
    const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    const __m128 odd = _mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(3, 3, 1, 1));
    const __m128 halves = _mm_add_ps(pairs, odd);
    return _mm_cvtss_f32(_mm_add_ss(halves, _mm_movehl_ps(halves, halves)));
}

TOVI_AVX512 inline float add_tail(float r, const float* x, const float* y, size_t from, size_t length) {
    for (size_t i = from; i < length; ++i) {
        const float product = x[i] * y[i];
        r = r + product;
    }
    return r;
}

// The masked forms with every lane selected: the unmasked intrinsics start
// from an undefined register that GCC 12 warns about.
TOVI_AVX512 inline __m512 broadcast_block(const float* block) {
    return _mm512_maskz_broadcast_f32x8(0xFFFF, _mm256_loadu_ps(block));
}

TOVI_AVX512 inline __m256 low_half(__m512 v) { return _mm512_maskz_extractf32x8_ps(0xFF, v, 0); }
TOVI_AVX512 inline __m256 high_half(__m512 v) { return _mm512_maskz_extractf32x8_ps(0xFF, v, 1); }

// PB query pairs x RB rows held in registers. `packed` points at the first
// pair of the tile, `first_query` is its first query's number.
template <size_t PB, size_t RB>
TOVI_AVX512 void score_tile(const float* packed, const float* queries, size_t first_query, size_t query_count,
                            size_t length, const float* rows, size_t stride, size_t row_count, float* out) {
    const size_t blocks = length / 8;
    const size_t blocks_end = blocks * 8;
    __m512 s[PB][RB];
    for (auto& line : s)
        for (__m512& v : line) v = _mm512_setzero_ps();
    for (size_t m = 0; m < blocks; ++m) {
        __m512 row[RB];
        for (size_t r = 0; r < RB; ++r) row[r] = broadcast_block(rows + r * stride + 8 * m);
        for (size_t p = 0; p < PB; ++p) {
            const __m512 pair = _mm512_loadu_ps(packed + (p * blocks + m) * 16);
            for (size_t r = 0; r < RB; ++r) s[p][r] = _mm512_add_ps(s[p][r], _mm512_mul_ps(pair, row[r]));
        }
    }
    for (size_t p = 0; p < PB; ++p) {
        const size_t q = first_query + 2 * p;
        for (size_t r = 0; r < RB; ++r) {
            const float* row = rows + r * stride;
            const __m256 low = low_half(s[p][r]);
            const __m256 high = high_half(s[p][r]);
            out[q * row_count + r] = add_tail(combine_lanes(low), queries + q * length, row, blocks_end, length);
            if (q + 1 < query_count) {
                out[(q + 1) * row_count + r] =
                    add_tail(combine_lanes(high), queries + (q + 1) * length, row, blocks_end, length);
            }
        }
    }
}

// Every row of a chunk against the PB pairs starting at `pair`.
template <size_t PB>
TOVI_AVX512 void score_pairs(const float* packed, const float* queries, size_t pair, size_t query_count,
                             size_t length, const float* rows, size_t stride, size_t row_count, float* out) {
    constexpr size_t kTileRows = 5;
    const float* tile_pairs = packed + pair * (length / 8) * 16;
    size_t r = 0;
    for (; r + kTileRows <= row_count; r += kTileRows) {
        score_tile<PB, kTileRows>(tile_pairs, queries, 2 * pair, query_count, length, rows + r * stride, stride,
                                  row_count, out + r);
    }
    for (; r < row_count; ++r) {
        score_tile<PB, 1>(tile_pairs, queries, 2 * pair, query_count, length, rows + r * stride, stride, row_count,
                          out + r);
    }
}

}  // namespace

std::vector<float> pack_query_pairs(const float* queries, size_t query_count, size_t length) {
    const size_t blocks = length / 8;
    const size_t pairs = (query_count + 1) / 2;
    std::vector<float> packed(pairs * blocks * 16, 0.0f);
    for (size_t q = 0; q < query_count; ++q) {
        for (size_t m = 0; m < blocks; ++m) {
            float* to = packed.data() + ((q / 2) * blocks + m) * 16 + (q % 2) * 8;
            std::copy_n(queries + q * length + 8 * m, 8, to);
        }
    }
    return packed;
}

TOVI_AVX512 void score_queries_avx512(const float* packed, const float* queries, size_t query_count,
                                      const float* rows, size_t row_count, size_t length, size_t stride,
                                      float* out) {
    constexpr size_t kTilePairs = 4;
    const size_t pairs = (query_count + 1) / 2;
    size_t p = 0;
    for (; p + kTilePairs <= pairs; p += kTilePairs) {
        score_pairs<kTilePairs>(packed, queries, p, query_count, length, rows, stride, row_count, out);
    }
    for (; p < pairs; ++p) score_pairs<1>(packed, queries, p, query_count, length, rows, stride, row_count, out);
}

}  // namespace tovi::vector_index::kernels
