// The AVX-512 approximate pass: the layout of the exact AVX-512 kernel (query
// pairs in the two halves of a register against one row's block broadcast
// into both, four pairs x four rows per tile) with one fused multiply-add
// where the exact kernel multiplies and adds: half the instructions for the
// same dot products. Only reached after a run-time check for AVX-512 and FMA.
// The rounding chains are the ones approximate_panel.cpp bounds: d/8 fused
// steps per lane, three levels of lane additions, the tail by fused steps.
#include <immintrin.h>

#include "vector_index/approximate_panel.h"
#include "vector_index/prefetch.h"

#define TOVI_AVX512_FMA __attribute__((target("avx2,fma,avx512f,avx512dq,avx512vl")))

namespace tovi::vector_index::kernels {

namespace {

TOVI_AVX512_FMA inline float sum_lanes(__m256 s) {
    const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    const __m128 halves = _mm_add_ps(pairs, _mm_movehl_ps(pairs, pairs));
    return _mm_cvtss_f32(_mm_add_ss(halves, _mm_movehdup_ps(halves)));
}

TOVI_AVX512_FMA inline float fused_tail(float r, const float* x, const float* y, size_t from, size_t length) {
    for (size_t i = from; i < length; ++i) {
        r = _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(x[i]), _mm_set_ss(y[i]), _mm_set_ss(r)));
    }
    return r;
}

// The masked forms with every lane selected: the unmasked intrinsics start
// from an undefined register that GCC 12 warns about.
TOVI_AVX512_FMA inline __m512 broadcast_block(const float* block) {
    return _mm512_maskz_broadcast_f32x8(0xFFFF, _mm256_loadu_ps(block));
}
TOVI_AVX512_FMA inline __m256 half(__m512 v, int h) {
    return h == 0 ? _mm512_maskz_extractf32x8_ps(0xFF, v, 0) : _mm512_maskz_extractf32x8_ps(0xFF, v, 1);
}

// Sixteen accumulators (eight registers of two) reduced together, three
// levels of additions: register i's half h lands in lane
// 4 * (2 * (i % 2) + h) + i / 2.
TOVI_AVX512_FMA inline __m512 fold_halves(__m512 a, __m512 b) {
    const __m512 low = _mm512_maskz_shuffle_f32x4(0xFFFF, a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m512 high = _mm512_maskz_shuffle_f32x4(0xFFFF, a, b, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm512_add_ps(low, high);
}
TOVI_AVX512_FMA inline __m512 fold_pairs(__m512 a, __m512 b) {
    return _mm512_add_ps(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

struct Tile {
    const float* packed;   // the tile's first query pair
    const float* queries;  // row-major, for the tails
    size_t first_query;
    size_t query_count;
    size_t length;
    const float* rows;
    size_t stride;
    size_t row_count;  // of the chunk: the distance between two queries' scores
    float* out;        // score of (first_query, first row)
};

template <size_t PB, size_t RB, bool kPrefetchRows>
TOVI_AVX512_FMA inline void accumulate(const Tile& t, __m512 (&s)[PB][RB]) {
    const size_t blocks = t.length / 8;
    for (auto& line : s)
        for (__m512& v : line) v = _mm512_setzero_ps();
    for (size_t m = 0; m < blocks; ++m) {
        if (kPrefetchRows && m % 2 == 0) {
            for (size_t r = 0; r < RB; ++r) prefetch_to_l1(t.rows + (RB + r) * t.stride + 8 * m);
        }
        __m512 row[RB];
        for (size_t r = 0; r < RB; ++r) row[r] = broadcast_block(t.rows + r * t.stride + 8 * m);
        for (size_t p = 0; p < PB; ++p) {
            const __m512 pair = _mm512_loadu_ps(t.packed + (p * blocks + m) * 16);
            for (size_t r = 0; r < RB; ++r) s[p][r] = _mm512_fmadd_ps(pair, row[r], s[p][r]);
        }
    }
}

TOVI_AVX512_FMA inline void finish(const Tile& t, size_t q, size_t r, float lanes_sum) {
    const size_t blocks_end = t.length / 8 * 8;
    t.out[(q - t.first_query) * t.row_count + r] =
        fused_tail(lanes_sum, t.queries + q * t.length, t.rows + r * t.stride, blocks_end, t.length);
}

// Four pairs (eight queries) x four rows, lanes combined sixteen at a time.
template <bool kPrefetchRows>
TOVI_AVX512_FMA void approximate_main_tile(const Tile& t) {
    __m512 s[4][4];
    accumulate<4, 4, kPrefetchRows>(t, s);
    for (size_t group = 0; group < 2; ++group) {
        const __m512* a = s[2 * group];
        const __m512* b = s[2 * group + 1];
        const __m512 p0 = fold_halves(a[0], b[0]), p1 = fold_halves(a[1], b[1]);
        const __m512 p2 = fold_halves(a[2], b[2]), p3 = fold_halves(a[3], b[3]);
        const __m512 scores = fold_pairs(fold_pairs(p0, p1), fold_pairs(p2, p3));
        const size_t first = t.first_query + 4 * group;
        if (t.length % 8 == 0 && first + 4 <= t.query_count) {
            float* to = t.out + 4 * group * t.row_count;
            for (size_t local = 0; local < 4; ++local) {
                const __m128 four = local == 0   ? _mm512_maskz_extractf32x4_ps(0xF, scores, 0)
                                    : local == 1 ? _mm512_maskz_extractf32x4_ps(0xF, scores, 1)
                                    : local == 2 ? _mm512_maskz_extractf32x4_ps(0xF, scores, 2)
                                                 : _mm512_maskz_extractf32x4_ps(0xF, scores, 3);
                _mm_storeu_ps(to + local * t.row_count, four);
            }
            continue;
        }
        alignas(64) float lanes[16];
        _mm512_store_ps(lanes, scores);
        for (size_t local = 0; local < 4 && first + local < t.query_count; ++local) {
            for (size_t r = 0; r < 4; ++r) finish(t, first + local, r, lanes[4 * local + r]);
        }
    }
}

template <size_t PB, size_t RB>
TOVI_AVX512_FMA void approximate_edge_tile(const Tile& t) {
    __m512 s[PB][RB];
    accumulate<PB, RB, false>(t, s);
    for (size_t p = 0; p < PB; ++p) {
        for (int h = 0; h < 2; ++h) {
            const size_t q = t.first_query + 2 * p + static_cast<size_t>(h);
            if (q >= t.query_count) break;
            for (size_t r = 0; r < RB; ++r) finish(t, q, r, sum_lanes(half(s[p][r], h)));
        }
    }
}

template <size_t PB>
TOVI_AVX512_FMA void approximate_pairs(const Tile& t, SpreadPrefetch& next_chunk) {
    constexpr size_t kTileRows = 4;
    size_t r = 0;
    for (; r + kTileRows <= t.row_count; r += kTileRows) {
        next_chunk.step();
        Tile at = t;
        at.rows = t.rows + r * t.stride;
        at.out = t.out + r;
        if constexpr (PB == 4) {
            if (r + 2 * kTileRows <= t.row_count) {
                approximate_main_tile<true>(at);
            } else {
                approximate_main_tile<false>(at);
            }
        } else {
            approximate_edge_tile<PB, kTileRows>(at);
        }
    }
    for (; r < t.row_count; ++r) {
        next_chunk.step();
        Tile at = t;
        at.rows = t.rows + r * t.stride;
        at.out = t.out + r;
        approximate_edge_tile<PB, 1>(at);
    }
}

}  // namespace

TOVI_AVX512_FMA void approximate_queries_avx512(const float* packed, const float* queries, size_t query_count,
                                                const float* rows, size_t row_count, size_t length, size_t stride,
                                                float* out, const RowsAhead& ahead) {
    constexpr size_t kTilePairs = 4;
    const size_t pairs = (query_count + 1) / 2;
    const size_t whole_pairs = pairs - pairs % kTilePairs;
    const size_t groups = whole_pairs / kTilePairs + (pairs != whole_pairs ? 1 : 0);
    SpreadPrefetch next_chunk(ahead, groups * (row_count / 4 + row_count % 4));
    const size_t pair_floats = (length / 8) * 16;
    auto tile_of = [&](size_t p) {
        return Tile{packed + p * pair_floats, queries, 2 * p, query_count, length, rows, stride, row_count,
                    out + 2 * p * row_count};
    };
    for (size_t p = 0; p < whole_pairs; p += kTilePairs) approximate_pairs<kTilePairs>(tile_of(p), next_chunk);
    switch (pairs - whole_pairs) {
        case 3:
            approximate_pairs<3>(tile_of(whole_pairs), next_chunk);
            break;
        case 2:
            approximate_pairs<2>(tile_of(whole_pairs), next_chunk);
            break;
        case 1:
            approximate_pairs<1>(tile_of(whole_pairs), next_chunk);
            break;
        default:
            break;
    }
}

}  // namespace tovi::vector_index::kernels
