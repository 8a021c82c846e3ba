// The AVX-512 kernel for blocks of queries. Each dot product still runs in
// one 8-lane accumulator, in the fixed order; a 16-lane register simply holds
// two of them: two queries' block m against one row's block m, broadcast
// into both halves. One multiply and one add thus advance two dot products.
// Only reached after a run-time check; multiply and add stay separate
// instructions (never fmadd).
#include <immintrin.h>

#include <algorithm>

#include "vector_index/dot_product.h"
#include "vector_index/prefetch.h"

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

// The fixed grouping for sixteen accumulators at once (eight registers of
// two), each step one shuffle pair and one add over all of them:
//   p_j = s_j + s_j+4, then p0+p1 and p2+p3, then (p0+p1)+(p2+p3).
// Register i's half h lands in lane 4 * (2 * (i % 2) + h) + i / 2.
TOVI_AVX512 inline __m512 fold_halves(__m512 a, __m512 b) {
    const __m512 low = _mm512_maskz_shuffle_f32x4(0xFFFF, a, b, _MM_SHUFFLE(2, 0, 2, 0));   // s0..s3
    const __m512 high = _mm512_maskz_shuffle_f32x4(0xFFFF, a, b, _MM_SHUFFLE(3, 1, 3, 1));  // s4..s7
    return _mm512_add_ps(low, high);
}

TOVI_AVX512 inline __m512 fold_pairs(__m512 a, __m512 b) {
    const __m512 even = _mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m512 odd = _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm512_add_ps(even, odd);
}

TOVI_AVX512 inline __m512 combine_sixteen(__m512 s0, __m512 s1, __m512 s2, __m512 s3, __m512 s4, __m512 s5,
                                          __m512 s6, __m512 s7) {
    const __m512 p0 = fold_halves(s0, s1), p1 = fold_halves(s2, s3);
    const __m512 p2 = fold_halves(s4, s5), p3 = fold_halves(s6, s7);
    return fold_pairs(fold_pairs(p0, p1), fold_pairs(p2, p3));
}

// Where a tile reads its queries and rows and writes its scores.
struct Tile {
    const float* packed;   // the tile's first query pair
    const float* queries;  // row-major queries, for the tails
    size_t first_query;
    size_t query_count;  // of the whole panel
    size_t length;
    const float* rows;  // the tile's first row
    size_t stride;
    size_t row_count;  // of the whole chunk: the distance between two queries' scores
    float* out;        // score of (first_query, first row)
};

// PB query pairs x RB rows accumulated in registers over every block, two
// blocks per step; with kPrefetchRows, the step also asks for one cache
// line of each of the next RB rows.
template <size_t PB, size_t RB, bool kPrefetchRows>
TOVI_AVX512 inline void accumulate(const Tile& t, __m512 (&s)[PB][RB]) {
    const size_t blocks = t.length / 8;
    for (auto& line : s)
        for (__m512& v : line) v = _mm512_setzero_ps();
    auto block = [&](size_t m) TOVI_AVX512 {
        __m512 row[RB];
        for (size_t r = 0; r < RB; ++r) row[r] = broadcast_block(t.rows + r * t.stride + 8 * m);
        for (size_t p = 0; p < PB; ++p) {
            const __m512 pair = _mm512_loadu_ps(t.packed + (p * blocks + m) * 16);
            for (size_t r = 0; r < RB; ++r) s[p][r] = _mm512_add_ps(s[p][r], _mm512_mul_ps(pair, row[r]));
        }
    };
    size_t m = 0;
    for (; m + 2 <= blocks; m += 2) {
        if constexpr (kPrefetchRows) {
            for (size_t r = 0; r < RB; ++r) prefetch_to_l1(t.rows + (RB + r) * t.stride + 8 * m);
        }
        block(m);
        block(m + 1);
    }
    if (m < blocks) block(m);
}

// The main tile: four query pairs (eight queries) x four rows, sixteen
// accumulators, lanes combined sixteen at a time.
template <bool kPrefetchRows>
TOVI_AVX512 void score_main_tile(const Tile& t) {
    constexpr size_t kPairs = 4, kRows = 4;
    const size_t blocks_end = t.length / 8 * 8;
    __m512 s[kPairs][kRows];
    accumulate<kPairs, kRows, kPrefetchRows>(t, s);
    // Two groups of two pairs x four rows; register 2r + p of a group holds
    // pair p against row r, so query 2p + h's four scores share a 128-bit
    // lane: lane `local` holds query 4 * group + local against rows 0..3.
    const bool has_tail = blocks_end != t.length;
    for (size_t group = 0; group < 2; ++group) {
        const __m512* a = s[2 * group];
        const __m512* b = s[2 * group + 1];
        const __m512 scores = combine_sixteen(a[0], b[0], a[1], b[1], a[2], b[2], a[3], b[3]);
        const size_t first = t.first_query + 4 * group;
        if (!has_tail && first + 4 <= t.query_count) {
            float* to = t.out + 4 * group * t.row_count;
            _mm_storeu_ps(to, _mm512_maskz_extractf32x4_ps(0xF, scores, 0));
            _mm_storeu_ps(to + t.row_count, _mm512_maskz_extractf32x4_ps(0xF, scores, 1));
            _mm_storeu_ps(to + 2 * t.row_count, _mm512_maskz_extractf32x4_ps(0xF, scores, 2));
            _mm_storeu_ps(to + 3 * t.row_count, _mm512_maskz_extractf32x4_ps(0xF, scores, 3));
            continue;
        }
        alignas(64) float lanes[16];
        _mm512_store_ps(lanes, scores);
        for (size_t local = 0; local < 4 && first + local < t.query_count; ++local) {
            const size_t q = first + local;
            float* to = t.out + (q - t.first_query) * t.row_count;
            for (size_t r = 0; r < kRows; ++r) {
                to[r] = add_tail(lanes[4 * local + r], t.queries + q * t.length, t.rows + r * t.stride, blocks_end,
                                 t.length);
            }
        }
    }
}

// PB query pairs x RB rows for the edges of a chunk, lanes combined one
// accumulator at a time.
template <size_t PB, size_t RB>
TOVI_AVX512 void score_edge_tile(const Tile& t) {
    const size_t blocks_end = t.length / 8 * 8;
    __m512 s[PB][RB];
    accumulate<PB, RB, false>(t, s);
    for (size_t p = 0; p < PB; ++p) {
        for (size_t h = 0; h < 2; ++h) {
            const size_t q = t.first_query + 2 * p + h;
            if (q >= t.query_count) break;
            float* to = t.out + (q - t.first_query) * t.row_count;
            for (size_t r = 0; r < RB; ++r) {
                const __m256 lanes = h == 0 ? low_half(s[p][r]) : high_half(s[p][r]);
                to[r] = add_tail(combine_lanes(lanes), t.queries + q * t.length, t.rows + r * t.stride, blocks_end,
                                 t.length);
            }
        }
    }
}

// Every row of the chunk against the PB pairs of `t`: whole tiles of four
// rows, then the rows left over one by one. One step of the next chunk's
// prefetch per tile.
template <size_t PB>
TOVI_AVX512 void score_pairs(const Tile& t, SpreadPrefetch& next_chunk) {
    constexpr size_t kTileRows = 4;
    size_t r = 0;
    for (; r + kTileRows <= t.row_count; r += kTileRows) {
        next_chunk.step();
        Tile at = t;
        at.rows = t.rows + r * t.stride;
        at.out = t.out + r;
        if constexpr (PB == 4) {
            if (r + 2 * kTileRows <= t.row_count) {
                score_main_tile<true>(at);
            } else {
                score_main_tile<false>(at);
            }
        } else {
            score_edge_tile<PB, kTileRows>(at);
        }
    }
    for (; r < t.row_count; ++r) {
        next_chunk.step();
        Tile at = t;
        at.rows = t.rows + r * t.stride;
        at.out = t.out + r;
        score_edge_tile<PB, 1>(at);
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
                                      float* out, const RowsAhead& ahead) {
    constexpr size_t kTilePairs = 4;
    const size_t pairs = (query_count + 1) / 2;
    const size_t whole_pairs = pairs - pairs % kTilePairs;
    const size_t groups = whole_pairs / kTilePairs + (pairs != whole_pairs ? 1 : 0);
    const size_t row_tiles = row_count / 4 + row_count % 4;
    SpreadPrefetch next_chunk(ahead, groups * row_tiles);
    const size_t pair_floats = (length / 8) * 16;
    auto tile_of = [&](size_t p) {
        return Tile{packed + p * pair_floats, queries, 2 * p, query_count, length, rows, stride, row_count,
                    out + 2 * p * row_count};
    };
    for (size_t p = 0; p < whole_pairs; p += kTilePairs) score_pairs<kTilePairs>(tile_of(p), next_chunk);
    // The one to three pairs left score together.
    switch (pairs - whole_pairs) {
        case 3:
            score_pairs<3>(tile_of(whole_pairs), next_chunk);
            break;
        case 2:
            score_pairs<2>(tile_of(whole_pairs), next_chunk);
            break;
        case 1:
            score_pairs<1>(tile_of(whole_pairs), next_chunk);
            break;
        default:
            break;
    }
}

}  // namespace tovi::vector_index::kernels
