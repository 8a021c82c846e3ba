// The AVX2 dot-product kernels. Compiled for the baseline processor: only the
// functions marked with the avx2 target use the wide instructions, and they
// are reached only after a run-time check. Multiply and add stay separate
// instructions (never fmadd) so each product is rounded before it is added.
#include <immintrin.h>

#include "vector_index/dot_product.h"
#include "vector_index/prefetch.h"

#define TOVI_AVX2 __attribute__((target("avx2")))

namespace tovi::vector_index::kernels {

namespace {

// ((s0+s4)+(s1+s5))+((s2+s6)+(s3+s7)) of one accumulator register.
TOVI_AVX2 inline float combine_lanes(__m256 s) {
    const __m128 low = _mm256_castps256_ps128(s);     // s0 s1 s2 s3
    const __m128 high = _mm256_extractf128_ps(s, 1);  // s4 s5 s6 s7
    const __m128 pairs = _mm_add_ps(low, high);       // p0=s0+s4 p1=s1+s5 p2=s2+s6 p3=s3+s7
    const __m128 odd = _mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(3, 3, 1, 1));  // p1 p1 p3 p3
    const __m128 halves = _mm_add_ps(pairs, odd);     // lane 0: p0+p1, lane 2: p2+p3
    const __m128 upper = _mm_movehl_ps(halves, halves);
    return _mm_cvtss_f32(_mm_add_ss(halves, upper));
}

TOVI_AVX2 inline float add_tail(float r, const float* x, const float* y, size_t from, size_t length) {
    for (size_t i = from; i < length; ++i) {
        const float product = x[i] * y[i];
        r = r + product;
    }
    return r;
}

TOVI_AVX2 inline __m256 multiply_add(__m256 sum, __m256 x, __m256 y) {
    return _mm256_add_ps(sum, _mm256_mul_ps(x, y));
}

// Rows scored per pass of the cache path: eight independent accumulators
// keep both adders busy, and the next pass's rows are prefetched into L1
// line by line while this one runs.
constexpr size_t kRowsPerPass = 8;

TOVI_AVX2 void score_pass(const float* query, const float* rows, size_t length, size_t stride, bool prefetch,
                          float* out) {
    const size_t blocks_end = length - length % 8;
    __m256 s[kRowsPerPass];
    for (__m256& v : s) v = _mm256_setzero_ps();
    for (size_t i = 0; i < blocks_end; i += 8) {
        if (prefetch && i % 16 == 0) {
            const float* ahead = rows + kRowsPerPass * stride + i;
            for (size_t r = 0; r < kRowsPerPass; ++r) {
                prefetch_to_l1(ahead + r * stride);
            }
        }
        const __m256 q = _mm256_loadu_ps(query + i);
        for (size_t r = 0; r < kRowsPerPass; ++r) s[r] = multiply_add(s[r], q, _mm256_loadu_ps(rows + r * stride + i));
    }
    for (size_t r = 0; r < kRowsPerPass; ++r) {
        out[r] = add_tail(combine_lanes(s[r]), query, rows + r * stride, blocks_end, length);
    }
}

// Rows ahead of the streaming pass that are asked for in L2: far enough to
// cover the memory's latency, near enough to stay in L2 until used.
constexpr size_t kStreamPrefetchRows = 16;

// Queries x rows held in registers: QB * RB accumulators, each query block
// loaded once per tile block and each row block once per tile. The next
// tile's rows are prefetched into L1 as it runs.
template <size_t QB, size_t RB>
TOVI_AVX2 void score_tile(const float* queries, size_t length, const float* rows, size_t stride, size_t row_count,
                          float* out, bool prefetch_rows) {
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
            for (size_t r = 0; r < RB; ++r) s[q][r] = multiply_add(s[q][r], query, row[r]);
        }
    }
    for (size_t q = 0; q < QB; ++q) {
        for (size_t r = 0; r < RB; ++r) {
            out[q * row_count + r] =
                add_tail(combine_lanes(s[q][r]), queries + q * length, rows + r * stride, blocks_end, length);
        }
    }
}

// Every row of a chunk against QB queries, one step of the next chunk's
// prefetch per tile.
template <size_t QB>
TOVI_AVX2 void score_rows_for(const float* queries, size_t length, const float* rows, size_t stride,
                              size_t row_count, float* out, SpreadPrefetch& next_chunk) {
    constexpr size_t kTileRows = 4;
    size_t r = 0;
    for (; r + kTileRows <= row_count; r += kTileRows) {
        next_chunk.step();
        score_tile<QB, kTileRows>(queries, length, rows + r * stride, stride, row_count, out + r,
                                  r + 2 * kTileRows <= row_count);
    }
    for (; r < row_count; ++r) {
        next_chunk.step();
        score_tile<QB, 1>(queries, length, rows + r * stride, stride, row_count, out + r, false);
    }
}

}  // namespace

TOVI_AVX2 float dot_product_avx2(const float* x, const float* y, size_t length) {
    const size_t blocks_end = length - length % 8;
    __m256 s = _mm256_setzero_ps();
    for (size_t i = 0; i < blocks_end; i += 8) s = multiply_add(s, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i));
    return add_tail(combine_lanes(s), x, y, blocks_end, length);
}

TOVI_AVX2 void score_rows_avx2(const float* query, const float* rows, size_t count, size_t length, size_t stride,
                               float* out) {
    size_t r = 0;
    for (; r + kRowsPerPass <= count; r += kRowsPerPass) {
        const bool prefetch = r + 2 * kRowsPerPass <= count;
        score_pass(query, rows + r * stride, length, stride, prefetch, out + r);
    }
    for (; r < count; ++r) out[r] = dot_product_avx2(query, rows + r * stride, length);
}

TOVI_AVX2 void stream_rows_avx2(const float* query, const float* rows, size_t count, size_t length, size_t stride,
                                float* out) {
    const size_t blocks_end = length - length % 8;
    for (size_t r = 0; r < count; ++r) {
        const float* row = rows + r * stride;
        const bool prefetch = r + kStreamPrefetchRows < count;
        __m256 s = _mm256_setzero_ps();
        for (size_t i = 0; i < blocks_end; i += 8) {
            if (prefetch && i % 16 == 0) {
                prefetch_to_l2(row + kStreamPrefetchRows * stride + i);
            }
            s = multiply_add(s, _mm256_loadu_ps(query + i), _mm256_loadu_ps(row + i));
        }
        out[r] = add_tail(combine_lanes(s), query, row, blocks_end, length);
    }
}

TOVI_AVX2 void score_queries_avx2(const float* queries, size_t query_count, const float* rows, size_t row_count,
                                  size_t length, size_t stride, float* out, const RowsAhead& ahead) {
    constexpr size_t kTileQueries = 3;
    const size_t whole = query_count - query_count % kTileQueries;
    const size_t groups = whole / kTileQueries + query_count % kTileQueries;
    SpreadPrefetch next_chunk(ahead, groups * (row_count / 4 + row_count % 4));
    size_t q = 0;
    for (; q < whole; q += kTileQueries) {
        score_rows_for<kTileQueries>(queries + q * length, length, rows, stride, row_count, out + q * row_count,
                                     next_chunk);
    }
    for (; q < query_count; ++q) {
        score_rows_for<1>(queries + q * length, length, rows, stride, row_count, out + q * row_count, next_chunk);
    }
}

}  // namespace tovi::vector_index::kernels
