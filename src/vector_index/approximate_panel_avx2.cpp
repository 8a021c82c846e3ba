// The AVX2 approximate pass: the tiles of the exact AVX2 kernel (three
// queries x four rows, eight lanes per dot product) with one fused
// multiply-add where the exact kernel multiplies and adds. Only reached after
// a run-time check for AVX2 and FMA. The rounding chains are the ones
// approximate_panel.cpp bounds: d/8 fused steps per lane, three levels of
// lane additions, the tail by fused steps.
#include <immintrin.h>

#include "vector_index/approximate_panel.h"
#include "vector_index/prefetch.h"

#define TOVI_AVX2_FMA __attribute__((target("avx2,fma")))

namespace tovi::vector_index::kernels {

namespace {

// Three levels of additions over the eight lanes.
TOVI_AVX2_FMA inline float sum_lanes(__m256 s) {
    const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    const __m128 halves = _mm_add_ps(pairs, _mm_movehl_ps(pairs, pairs));
    return _mm_cvtss_f32(_mm_add_ss(halves, _mm_movehdup_ps(halves)));
}

TOVI_AVX2_FMA inline float fused_tail(float r, const float* x, const float* y, size_t from, size_t length) {
    for (size_t i = from; i < length; ++i) {
        r = _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(x[i]), _mm_set_ss(y[i]), _mm_set_ss(r)));
    }
    return r;
}

template <size_t QB, size_t RB>
TOVI_AVX2_FMA void approximate_tile(const float* queries, size_t length, const float* rows, size_t stride,
                                    size_t row_count, float* out, bool prefetch_rows) {
    const size_t blocks_end = length - length % 8;
    __m256 s[QB][RB];
    for (auto& line : s)
        for (__m256& v : line) v = _mm256_setzero_ps();
    for (size_t i = 0; i < blocks_end; i += 8) {
        if (prefetch_rows && i % 16 == 0) {
            for (size_t r = 0; r < RB; ++r) prefetch_to_l1(rows + (RB + r) * stride + i);
        }
        __m256 row[RB];
        for (size_t r = 0; r < RB; ++r) row[r] = _mm256_loadu_ps(rows + r * stride + i);
        for (size_t q = 0; q < QB; ++q) {
            const __m256 query = _mm256_loadu_ps(queries + q * length + i);
            for (size_t r = 0; r < RB; ++r) s[q][r] = _mm256_fmadd_ps(query, row[r], s[q][r]);
        }
    }
    for (size_t q = 0; q < QB; ++q) {
        for (size_t r = 0; r < RB; ++r) {
            out[q * row_count + r] =
                fused_tail(sum_lanes(s[q][r]), queries + q * length, rows + r * stride, blocks_end, length);
        }
    }
}

template <size_t QB>
TOVI_AVX2_FMA void approximate_rows_for(const float* queries, size_t length, const float* rows, size_t stride,
                                        size_t row_count, float* out, SpreadPrefetch& next_chunk) {
    constexpr size_t kTileRows = 4;
    size_t r = 0;
    for (; r + kTileRows <= row_count; r += kTileRows) {
        next_chunk.step();
        approximate_tile<QB, kTileRows>(queries, length, rows + r * stride, stride, row_count, out + r,
                                        r + 2 * kTileRows <= row_count);
    }
    for (; r < row_count; ++r) {
        next_chunk.step();
        approximate_tile<QB, 1>(queries, length, rows + r * stride, stride, row_count, out + r, false);
    }
}

}  // namespace

TOVI_AVX2_FMA void approximate_queries_avx2(const float* queries, size_t query_count, const float* rows,
                                            size_t row_count, size_t length, size_t stride, float* out,
                                            const RowsAhead& ahead) {
    constexpr size_t kTileQueries = 3;
    const size_t whole = query_count - query_count % kTileQueries;
    const size_t groups = whole / kTileQueries + query_count % kTileQueries;
    SpreadPrefetch next_chunk(ahead, groups * (row_count / 4 + row_count % 4));
    size_t q = 0;
    for (; q < whole; q += kTileQueries) {
        approximate_rows_for<kTileQueries>(queries + q * length, length, rows, stride, row_count,
                                           out + q * row_count, next_chunk);
    }
    for (; q < query_count; ++q) {
        approximate_rows_for<1>(queries + q * length, length, rows, stride, row_count, out + q * row_count,
                                next_chunk);
    }
}

namespace {

// Eight rows side by side: independent chains hide the latency of the fused
// steps (one row alone would wait on each of them).
template <size_t RB>
TOVI_AVX2_FMA void square_sums_of(const float* rows, size_t length, size_t stride, float* out) {
    const size_t blocks_end = length - length % 8;
    __m256 s[RB];
    for (__m256& v : s) v = _mm256_setzero_ps();
    for (size_t i = 0; i < blocks_end; i += 8) {
        for (size_t r = 0; r < RB; ++r) {
            const __m256 v = _mm256_loadu_ps(rows + r * stride + i);
            s[r] = _mm256_fmadd_ps(v, v, s[r]);
        }
    }
    for (size_t r = 0; r < RB; ++r) {
        const float* row = rows + r * stride;
        out[r] = fused_tail(sum_lanes(s[r]), row, row, blocks_end, length);
    }
}

}  // namespace

TOVI_AVX2_FMA void square_sums_avx2(const float* rows, size_t row_count, size_t length, size_t stride, float* out) {
    size_t r = 0;
    for (; r + 8 <= row_count; r += 8) square_sums_of<8>(rows + r * stride, length, stride, out + r);
    for (; r < row_count; ++r) square_sums_of<1>(rows + r * stride, length, stride, out + r);
}

}  // namespace tovi::vector_index::kernels
