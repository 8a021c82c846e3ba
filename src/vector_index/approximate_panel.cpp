// The approximate pass's dispatch and its error bound.
//
// Why the bound holds. Let t_i = x_i * y_i (real numbers), p = sum t_i,
// u = 2^-24, and n = d/8 + 4 + d%8 for vectors of d floats. Every float
// operation, as long as nothing overflows, returns (exact result)(1 + e) + h
// with |e| <= u, |h| <= 2^-150 (h = 0 for additions, whose subnormal results
// are exact; h covers a product or fused multiply-add that lands below the
// normal range).
//   * The exact kernel (dot_product.h) rounds each product once, then adds
//     it into a lane sum (at most d/8 additions), combines the lanes (three
//     additions on every path) and adds the tail (at most d%8 additions): a
//     term meets at most n roundings.
//   * The approximate pass keeps the same eight lanes but adds each product
//     with a fused multiply-add (one rounding for product and sum, at most
//     d/8 of them), combines the lanes in three levels and adds the tail by
//     fused multiply-add: at most n - 1 roundings.
// Expanding the roundings, each computation is sum t_i * P_i + sum h_j * Q_j
// with products P_i, Q_j of at most n factors (1 + e), so |P_i - 1| <= g_n =
// n u / (1 - n u) (Higham, Accuracy and Stability, lemma 3.1) and
//     |computed - p| <= g_n * sum |t_i| + (1 + g_n) * d * 2^-150
// (at most d products or fused operations carry an h). By the triangle
// inequality the two computations differ by at most twice that, and
// sum |t_i| <= |x| |y| (Cauchy-Schwarz). With n u <= 1/200, g_n <= 1.01 n u,
// so the factor 4 n u and the floor d * 2^-146 below hold with room to
// spare for the double arithmetic that applies them. Nothing overflows
// when |x|^2 and |y|^2 are at most 2^120: every partial sum is then below
// (1 + g_n) |x| |y| < 2^128; the caller scores other rows and queries
// exactly.
//
// The sums of squares follow the same chains with t_i = y_i^2 >= 0, so the
// real sum s and the computed one c satisfy c >= s (1 - g_n) - 2 d 2^-150,
// i.e. s <= (c + d 2^-146) (1 + 4 n u) (as 1 / (1 - g) <= 1 + 2 g for g <=
// 1/2), rounded up once more for the double product.
#include "vector_index/approximate_panel.h"

#include <cmath>
#include <limits>

namespace tovi::vector_index {

namespace {

constexpr double kUnit = 0x1p-24;

double chain_roundings(size_t length) { return static_cast<double>(length / 8 + 4 + length % 8); }

}  // namespace

namespace kernels {

bool fma_supported() {
    static const bool supported = __builtin_cpu_supports("fma");
    return supported;
}

}  // namespace kernels

ApproximateError approximate_error(size_t length) {
    const double n = chain_roundings(length);
    // Longer chains would break g_n <= 1.01 n u; no search has them, but the
    // bound must not lie: an infinite factor keeps every row.
    if (n * kUnit > 1.0 / 200) return {std::numeric_limits<double>::infinity(), 0.0};
    return {4.0 * n * kUnit, static_cast<double>(length) * 0x1p-146};
}

double square_sum_bound(float computed, size_t length) {
    if (!std::isfinite(computed)) return std::numeric_limits<double>::infinity();
    const ApproximateError e = approximate_error(length);
    return (static_cast<double>(computed) + e.floor) * (1.0 + e.factor) * (1.0 + 0x1p-40);
}

bool approximate_pass_available(kernels::Kernel kernel) {
    switch (kernel) {
        case kernels::Kernel::Avx512:
            return kernels::avx512_supported() && kernels::fma_supported();
        case kernels::Kernel::Avx2:
            return kernels::avx2_supported() && kernels::fma_supported();
        case kernels::Kernel::Portable:
            return false;
    }
    return false;
}

ApproximatePanel::ApproximatePanel(const float* queries, size_t count, size_t length, kernels::Kernel kernel)
    : kernel_(kernel), count_(count), length_(length), queries_(queries, queries + count * length) {
    if (kernel_ == kernels::Kernel::Avx512) packed_ = kernels::pack_query_pairs(queries, count, length);
}

void ApproximatePanel::score(const float* rows, size_t row_count, size_t stride, float* out,
                             const RowsAhead& ahead) const {
    if (kernel_ == kernels::Kernel::Avx512) {
        kernels::approximate_queries_avx512(packed_.data(), queries_.data(), count_, rows, row_count, length_, stride,
                                            out, ahead);
    } else {
        kernels::approximate_queries_avx2(queries_.data(), count_, rows, row_count, length_, stride, out, ahead);
    }
}

void ApproximatePanel::square_sums(const float* rows, size_t row_count, size_t stride, float* out) const {
    kernels::square_sums_avx2(rows, row_count, length_, stride, out);
}

}  // namespace tovi::vector_index
