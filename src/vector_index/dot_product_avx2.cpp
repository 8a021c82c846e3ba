// The AVX2 dot-product kernel. Compiled for the baseline processor: only the
// functions marked with the avx2 target use the wide instructions, and they
// are reached only after a run-time check. Multiply and add stay separate
// instructions (never fmadd) so each product is rounded before it is added.
#include <immintrin.h>

#include "vector_index/dot_product.h"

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

}  // namespace

bool avx2_supported() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

TOVI_AVX2 float dot_product_avx2(const float* x, const float* y, size_t length) {
    const size_t blocks_end = length - length % 8;
    __m256 s = _mm256_setzero_ps();
    for (size_t i = 0; i < blocks_end; i += 8) {
        s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    }
    return add_tail(combine_lanes(s), x, y, blocks_end, length);
}

constexpr size_t kPrefetchRows = 8;

TOVI_AVX2 void score_rows_avx2(const float* query, const float* rows, size_t count, size_t length,
                               size_t stride, float* out) {
    const size_t blocks_end = length - length % 8;
    size_t r = 0;
    // Four rows per pass: one query load feeds four independent accumulators,
    // while the rows two passes ahead are prefetched line by line so the
    // stream does not stall where the hardware prefetcher stops (page ends).
    for (; r + 4 <= count; r += 4) {
        const bool prefetch = r + kPrefetchRows + 4 <= count;
        const float* a = rows + r * stride;
        const float* b = a + stride;
        const float* c = b + stride;
        const float* d = c + stride;
        __m256 sa = _mm256_setzero_ps(), sb = _mm256_setzero_ps();
        __m256 sc = _mm256_setzero_ps(), sd = _mm256_setzero_ps();
        for (size_t i = 0; i < blocks_end; i += 8) {
            if (prefetch && (i % 16) == 0) {
                const float* ahead = a + kPrefetchRows * stride + i;
                _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(ahead + stride), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(ahead + 2 * stride), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(ahead + 3 * stride), _MM_HINT_T0);
            }
            const __m256 q = _mm256_loadu_ps(query + i);
            sa = _mm256_add_ps(sa, _mm256_mul_ps(q, _mm256_loadu_ps(a + i)));
            sb = _mm256_add_ps(sb, _mm256_mul_ps(q, _mm256_loadu_ps(b + i)));
            sc = _mm256_add_ps(sc, _mm256_mul_ps(q, _mm256_loadu_ps(c + i)));
            sd = _mm256_add_ps(sd, _mm256_mul_ps(q, _mm256_loadu_ps(d + i)));
        }
        out[r] = add_tail(combine_lanes(sa), query, a, blocks_end, length);
        out[r + 1] = add_tail(combine_lanes(sb), query, b, blocks_end, length);
        out[r + 2] = add_tail(combine_lanes(sc), query, c, blocks_end, length);
        out[r + 3] = add_tail(combine_lanes(sd), query, d, blocks_end, length);
    }
    for (; r < count; ++r) out[r] = dot_product_avx2(query, rows + r * stride, length);
}

}  // namespace tovi::vector_index::kernels
