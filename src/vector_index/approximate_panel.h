// A fast first pass for blocks of queries: the panel's dot products with
// fused multiply-add, which is twice the arithmetic rate of the separate
// multiply and add the exact kernels must use, but rounds differently. Each
// approximate score comes with an error bound (approximate_error below), so
// that a search can rescore with the exact kernel only the rows that may
// still reach a query's best k (rescoring_panel.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vector_index/dot_product.h"

namespace tovi::vector_index {

// The approximate passes: the float panels with fused multiply-add (AVX2 or
// AVX-512 with FMA), and a panel over bfloat16 copies (AVX-512 BF16).
enum class ApproximatePass { Avx2Fused, Avx512Fused, Avx512Bf16 };

bool approximate_pass_supported(ApproximatePass pass);

// The pass that pays beside an exact kernel on this processor, if any
// (false when none does; the portable kernel has none).
bool preferred_approximate_pass(kernels::Kernel kernel, ApproximatePass* pass);

// |approximate(x, y) - dot_product(x, y)|
//     <= factor * |x| * |y| + floor + per_norm * (|x| + |y|)
// for vectors of `length` floats with |x|^2 and |y|^2 at most 2^120 (|x|,
// |y| the L2 norms of the real values). The proof is in
// approximate_panel.cpp. An infinite factor: no bound (every row is kept).
struct ApproximateError {
    double factor;
    double floor;
    double per_norm;
};
ApproximateError approximate_error(ApproximatePass pass, size_t length);

// Upper bound of the real sum of squares of a vector of `length` floats, from
// the float sum square_sums returned for it (+inf when that is not finite).
double square_sum_bound(float computed, size_t length);

class ApproximatePanel {
public:
    // `pass` must be supported.
    ApproximatePanel(const float* queries, size_t count, size_t length, ApproximatePass pass);

    size_t count() const { return count_; }
    size_t length() const { return length_; }
    ApproximatePass pass() const { return pass_; }

    // out[q * row_count + r] = the approximate dot product of query q and
    // row r, within approximate_error of the exact one.
    void score(const float* rows, size_t row_count, size_t stride, float* out, const RowsAhead& ahead = {}) const;

    // out[r] = the float sum of squares of row r (for square_sum_bound).
    void square_sums(const float* rows, size_t row_count, size_t stride, float* out) const;

private:
    ApproximatePass pass_;
    size_t count_;
    size_t length_;
    std::vector<float> queries_;
    std::vector<float> packed_;            // AVX-512 fused: query pairs (pack_query_pairs)
    std::vector<uint32_t> packed_bf16_;  // BF16: pack_query_blocks_bf16
};

namespace kernels {

bool fma_supported();
bool fma_pays();  // fused multiply-add runs where separate multiply and add compete

// The approximate passes behind ApproximatePanel, with the layouts of the
// exact ones (score_queries_avx2 and score_queries_avx512). Only to be
// called when the processor has the instructions.
void approximate_queries_avx2(const float* queries, size_t query_count, const float* rows, size_t row_count,
                              size_t length, size_t stride, float* out, const RowsAhead& ahead);
void approximate_queries_avx512(const float* packed, const float* queries, size_t query_count, const float* rows,
                                size_t row_count, size_t length, size_t stride, float* out,
                                const RowsAhead& ahead);
// Queries for the BF16 pass: for block b of sixteen queries and pair i,
// sixteen words (query 16 b + j's elements 2i and 2i + 1 as bfloat16, the
// first in the low half), zeros past the last query or element.
std::vector<uint32_t> pack_query_blocks_bf16(const float* queries, size_t query_count, size_t length);
void approximate_queries_bf16(const uint32_t* blocks, size_t query_count, const float* rows, size_t row_count,
                              size_t length, size_t stride, float* out, const RowsAhead& ahead);
bool bf16_supported();
// Float sums of squares: eight lanes of fused multiply-add over blocks of
// eight, lanes combined in three levels, then the tail.
void square_sums_avx2(const float* rows, size_t row_count, size_t length, size_t stride, float* out);

}  // namespace kernels

}  // namespace tovi::vector_index
