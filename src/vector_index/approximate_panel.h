// A fast first pass for blocks of queries: the panel's dot products with
// fused multiply-add, which is twice the arithmetic rate of the separate
// multiply and add the exact kernels must use, but rounds differently. Each
// approximate score comes with an error bound (approximate_error below), so
// that a search can rescore with the exact kernel only the rows that may
// still reach a query's best k (rescoring_panel.h).
#pragma once

#include <cstddef>
#include <vector>

#include "vector_index/dot_product.h"

namespace tovi::vector_index {

// |approximate(x, y) - dot_product(x, y)| <= factor * |x| * |y| + floor for
// vectors of `length` floats whose every partial sum stays finite (|x| and |y|
// the L2 norms of the real values). The proof is in approximate_panel.cpp.
struct ApproximateError {
    double factor;
    double floor;
};
ApproximateError approximate_error(size_t length);

// Upper bound of the real sum of squares of a row, from the float sum that
// square_sums returned for it (+inf when that is not a number or infinite).
double square_sum_bound(float computed, size_t length);

// Whether a kernel has an approximate pass on this processor (AVX2 or
// AVX-512 with fused multiply-add; the portable kernel has none).
bool approximate_pass_available(kernels::Kernel kernel);

class ApproximatePanel {
public:
    // `kernel` must be one approximate_pass_available accepts.
    ApproximatePanel(const float* queries, size_t count, size_t length, kernels::Kernel kernel);

    size_t count() const { return count_; }
    size_t length() const { return length_; }
    kernels::Kernel kernel() const { return kernel_; }

    // out[q * row_count + r] = the approximate dot product of query q and
    // row r, within approximate_error of the exact one.
    void score(const float* rows, size_t row_count, size_t stride, float* out, const RowsAhead& ahead = {}) const;

    // out[r] = the float sum of squares of row r (for square_sum_bound).
    void square_sums(const float* rows, size_t row_count, size_t stride, float* out) const;

private:
    kernels::Kernel kernel_;
    size_t count_;
    size_t length_;
    std::vector<float> queries_;
    std::vector<float> packed_;  // AVX-512: query pairs (pack_query_pairs)
};

namespace kernels {

bool fma_supported();

// The approximate passes behind ApproximatePanel, with the layouts of the
// exact ones (score_queries_avx2 and score_queries_avx512). Only to be
// called when the processor has the instructions.
void approximate_queries_avx2(const float* queries, size_t query_count, const float* rows, size_t row_count,
                              size_t length, size_t stride, float* out, const RowsAhead& ahead);
void approximate_queries_avx512(const float* packed, const float* queries, size_t query_count, const float* rows,
                                size_t row_count, size_t length, size_t stride, float* out,
                                const RowsAhead& ahead);
// Float sums of squares: eight lanes of fused multiply-add over blocks of
// eight, lanes combined in three levels, then the tail.
void square_sums_avx2(const float* rows, size_t row_count, size_t length, size_t stride, float* out);

}  // namespace kernels

}  // namespace tovi::vector_index
