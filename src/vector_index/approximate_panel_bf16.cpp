// The bfloat16 approximate pass (AVX-512 BF16): queries and rows rounded to
// bfloat16, products of pairs summed into float lanes by VDPBF16PS, 32
// products per instruction where the float kernels do 16. Only reached after
// a run-time check. Its error (proof in approximate_panel.cpp) is about 1% of
// |query| |row|: wide, but the rows that score within it of a query's k-th
// best are still few.
//
// Layout: lane j of a register is query 16 b + j (queries packed once, block
// by block, each pair of elements one 32-bit word), and one row's pair is
// broadcast into every lane. A tile of up to three query blocks x eight rows
// keeps 24 accumulators, needs no horizontal sums, and converts each row to
// bfloat16 once for all the query blocks.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vector_index/approximate_panel.h"
#include "vector_index/prefetch.h"

#define TOVI_BF16 __attribute__((target("avx2,fma,avx512f,avx512dq,avx512vl,avx512bw,avx512bf16")))

namespace tovi::vector_index::kernels {

namespace {

constexpr size_t kLanes = 16;
constexpr size_t kTileRows = 8;

// One row's `length` floats as `pairs` words of two bfloat16 (element 2i in
// the low half of word i), zeros past the end. Rounded to nearest even.
TOVI_BF16 void convert_row(const float* row, size_t length, size_t pairs, uint32_t* out) {
    size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        const __m512bh both = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(row + i + 16), _mm512_loadu_ps(row + i));
        _mm512_storeu_si512(out + i / 2, (__m512i)both);
    }
    if (i < length) {
        const size_t left = length - i;
        const __mmask16 low = static_cast<__mmask16>(left >= 16 ? 0xFFFF : (1u << left) - 1);
        const __mmask16 high = static_cast<__mmask16>(left <= 16 ? 0 : (1u << (left - 16)) - 1);
        const __m512bh both = _mm512_cvtne2ps_pbh(_mm512_maskz_loadu_ps(high, row + i + 16),
                                                  _mm512_maskz_loadu_ps(low, row + i));
        const size_t words = pairs - i / 2;
        _mm512_mask_storeu_epi32(out + i / 2, static_cast<__mmask16>((1u << words) - 1), (__m512i)both);
    }
}

// QB query blocks x RB rows (converted, `pairs` words apart): scores into
// out[q * row_count + r] for the queries below query_count.
template <size_t QB, size_t RB>
TOVI_BF16 void bf16_tile(const uint32_t* blocks, size_t first_block, size_t query_count, const uint32_t* rows,
                         size_t pairs, size_t row_count, float* out) {
    __m512 s[QB][RB];
    for (auto& line : s)
        for (__m512& v : line) v = _mm512_setzero_ps();
    const uint32_t* query = blocks + first_block * pairs * kLanes;
    for (size_t i = 0; i < pairs; ++i) {
        __m512i q[QB];
        for (size_t b = 0; b < QB; ++b) q[b] = _mm512_loadu_si512(query + (b * pairs + i) * kLanes);
        for (size_t r = 0; r < RB; ++r) {
            const __m512i pair = _mm512_set1_epi32(static_cast<int>(rows[r * pairs + i]));
            for (size_t b = 0; b < QB; ++b) s[b][r] = _mm512_dpbf16_ps(s[b][r], (__m512bh)q[b], (__m512bh)pair);
        }
    }
    for (size_t b = 0; b < QB; ++b) {
        alignas(64) float lanes[RB][kLanes];
        for (size_t r = 0; r < RB; ++r) _mm512_store_ps(lanes[r], s[b][r]);
        const size_t first = (first_block + b) * kLanes;
        const size_t valid = std::min(kLanes, query_count - std::min(query_count, first));
        for (size_t j = 0; j < valid; ++j) {
            float* to = out + (first + j) * row_count;
            for (size_t r = 0; r < RB; ++r) to[r] = lanes[r][j];
        }
    }
}

template <size_t RB>
TOVI_BF16 void bf16_rows(const uint32_t* blocks, size_t block_count, size_t query_count, const uint32_t* rows,
                         size_t pairs, size_t row_count, float* out) {
    size_t b = 0;
    for (; b + 3 <= block_count; b += 3) bf16_tile<3, RB>(blocks, b, query_count, rows, pairs, row_count, out);
    if (block_count - b == 2) bf16_tile<2, RB>(blocks, b, query_count, rows, pairs, row_count, out);
    if (block_count - b == 1) bf16_tile<1, RB>(blocks, b, query_count, rows, pairs, row_count, out);
}

}  // namespace

std::vector<uint32_t> pack_query_blocks_bf16(const float* queries, size_t query_count, size_t length) {
    const size_t pairs = (length + 1) / 2;
    const size_t blocks = (query_count + kLanes - 1) / kLanes;
    std::vector<uint32_t> packed(blocks * pairs * kLanes, 0);
    std::vector<uint32_t> row(pairs + kLanes);
    for (size_t q = 0; q < query_count; ++q) {
        convert_row(queries + q * length, length, pairs, row.data());
        for (size_t i = 0; i < pairs; ++i) packed[((q / kLanes) * pairs + i) * kLanes + q % kLanes] = row[i];
    }
    return packed;
}

TOVI_BF16 void approximate_queries_bf16(const uint32_t* blocks, size_t query_count, const float* rows,
                                        size_t row_count, size_t length, size_t stride, float* out,
                                        const RowsAhead& ahead) {
    const size_t pairs = (length + 1) / 2;
    const size_t block_count = (query_count + kLanes - 1) / kLanes;
    thread_local std::vector<uint32_t> converted;
    // Room for one full 64-byte store past the last word of a row.
    converted.resize(kTileRows * pairs + kLanes);
    SpreadPrefetch next_chunk(ahead, (row_count + kTileRows - 1) / kTileRows);
    size_t r = 0;
    for (; r + kTileRows <= row_count; r += kTileRows) {
        next_chunk.step();
        for (size_t i = 0; i < kTileRows; ++i) convert_row(rows + (r + i) * stride, length, pairs, converted.data() + i * pairs);
        bf16_rows<kTileRows>(blocks, block_count, query_count, converted.data(), pairs, row_count, out + r);
    }
    for (; r < row_count; ++r) {
        next_chunk.step();
        convert_row(rows + r * stride, length, pairs, converted.data());
        bf16_rows<1>(blocks, block_count, query_count, converted.data(), pairs, row_count, out + r);
    }
}

}  // namespace tovi::vector_index::kernels
