// The approximate passes' dispatch and their error bounds.
//
// Why the bounds hold. Let t_i = x_i * y_i (real numbers), p = sum t_i,
// S = sum |t_i| <= |x| |y| (Cauchy-Schwarz), u = 2^-24, and
// g_m = m u / (1 - m u). Every float operation, as long as nothing
// overflows, returns (exact result)(1 + e) + h with |e| <= u and |h| <= 2^-150
// (h = 0 for additions, whose subnormal results are exact; h covers a product
// or fused multiply-add that lands below the normal range). Expanding the
// roundings of a sum computed along chains in which a term meets at most m
// of them gives sum t_i P_i + sum h_j Q_j with |P_i - 1| <= g_m (Higham,
// Accuracy and Stability, lemma 3.1), so |computed - p| <= g_m S + (1 + g_m)
// (number of h) 2^-150.
//   * The exact kernel (dot_product.h) rounds each product once, adds it
//     into a lane sum (at most d/8 additions), combines the lanes (three
//     additions on every path) and adds the tail (at most d%8 additions):
//     m <= n = d/8 + 4 + d%8, at most d products carry an h.
//   * The fused passes keep eight lanes per dot product, add each product by
//     a fused multiply-add (one rounding for product and sum), combine the
//     lanes in three levels and add the tail by fused multiply-add: m <= n,
//     at most d fused operations carry an h.
//   Together |fused - exact| <= 2 g_n S + 4 d 2^-150. With n u <= 1/200,
//   g_n <= 1.01 n u, so factor 4 n u and floor d 2^-146 hold with room for
//   the double arithmetic that applies them.
//   * The BF16 pass rounds every element to bfloat16 (8 significant bits,
//     nearest even): x'_i = x_i (1 + a_i) + c_i with |a_i| <= 2^-8 and
//     |c_i| <= 2^-126 (inputs below the normal range may be read as zero).
//     Then x'_i y'_i - t_i = t_i (a_i + b_i + a_i b_i) + x_i (1 + a_i) e_i
//     + y_i (1 + b_i) c_i + c_i e_i (b_i, e_i those of y_i), so
//     |x'_i y'_i - t_i| <= (2^-7 + 2^-16) |t_i| + 2^-125 (|x_i| + |y_i|),
//     and over all elements, with |x|_1 <= sqrt(d) |x|, the rounded vectors'
//     real product p' is within (2^-7 + 2^-16) S + 2^-125 sqrt(d) (|x| + |y|)
//     of p. VDPBF16PS adds two bfloat16 products (exact in float) into a
//     float lane per instruction, at most two roundings, and flushes results
//     and products below the normal range (an error under 2^-126 each). Each
//     lane here holds one query's whole sum (no lanes are combined), over
//     d/2 + 1 instructions: m <= d + 2, at most 2 d + 4 flushes, and
//     S' = sum |x'_i y'_i| <= 1.01 S + 2^-124 sqrt(d) (|x| + |y|). Adding the
//     exact kernel's g_n S + d 2^-150:
//         |bf16 - exact| <= (2^-7 + 2^-16 + 1.02 g_(d+2) + g_n) S
//                           + (2 d + 4) 2^-126 + 2^-123 sqrt(d) (|x| + |y|),
//     below the factor 2^-7 + 2^-14 + 4 (d + 2 + n) u, the floor
//     (d + 2) 2^-122 and the per-norm term (d + 1) 2^-120 used.
// Nothing overflows when |x|^2 and |y|^2 are at most 2^120: every partial
// sum stays below 2 |x| |y| <= 2^121, and no element rounds to an infinite
// bfloat16. The caller scores other rows and queries exactly.
//
// The sums of squares follow the fused chains with t_i = y_i^2 >= 0, so the
// real sum s and the computed c satisfy c >= s (1 - g_n) - 2 d 2^-150, i.e.
// s <= (c + d 2^-146) (1 + 4 n u) (as 1 / (1 - g) <= 1 + 2 g for g <= 1/2),
// rounded up once more for the double product.
#include "vector_index/approximate_panel.h"

#include <cmath>
#include <limits>

namespace tovi::vector_index {

namespace {

constexpr double kUnit = 0x1p-24;
constexpr double kInfinite = std::numeric_limits<double>::infinity();

double chain_roundings(size_t length) { return static_cast<double>(length / 8 + 4 + length % 8); }

}  // namespace

namespace kernels {

bool fma_supported() {
    static const bool supported = __builtin_cpu_supports("fma");
    return supported;
}

// On AMD's cores floating additions run on pipes of their own beside the
// multiply and fused pipes, so separate multiply and add already issue at
// the fused rate and the fused pass would only add the rescoring (measured
// on Zen 4, 100 queries x 100k rows x 384: exact panel 153 ms, fused 150 ms).
// Intel's cores run additions, multiplies and fused operations on the same
// two pipes, where fusing halves the instructions.
bool fma_pays() {
    static const bool pays = fma_supported() && __builtin_cpu_is("intel");
    return pays;
}

bool bf16_supported() {
    static const bool supported = avx512_supported() && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512bf16") && fma_supported();
    return supported;
}

}  // namespace kernels

bool approximate_pass_supported(ApproximatePass pass) {
    switch (pass) {
        case ApproximatePass::Avx2Fused:
            return kernels::avx2_supported() && kernels::fma_supported();
        case ApproximatePass::Avx512Fused:
            return kernels::avx512_supported() && kernels::avx2_supported() && kernels::fma_supported();
        case ApproximatePass::Avx512Bf16:
            return kernels::bf16_supported();
    }
    return false;
}

bool preferred_approximate_pass(kernels::Kernel kernel, ApproximatePass* pass) {
    if (kernel == kernels::Kernel::Avx512 && kernels::bf16_supported()) {
        *pass = ApproximatePass::Avx512Bf16;
        return true;
    }
    if (kernel == kernels::Kernel::Portable || !kernels::fma_pays()) return false;
    *pass = kernel == kernels::Kernel::Avx512 ? ApproximatePass::Avx512Fused : ApproximatePass::Avx2Fused;
    return approximate_pass_supported(*pass);
}

ApproximateError approximate_error(ApproximatePass pass, size_t length) {
    const double n = chain_roundings(length);
    const double d = static_cast<double>(length);
    // Longer chains would break g_m <= 1.01 m u; no search has them, but the
    // bound must not lie.
    if ((d + 2 + n) * kUnit > 1.0 / 200) return {kInfinite, 0.0, 0.0};
    if (pass == ApproximatePass::Avx512Bf16) {
        return {0x1p-7 + 0x1p-14 + 4.0 * (d + 2 + n) * kUnit, (d + 2) * 0x1p-122, (d + 1) * 0x1p-120};
    }
    return {4.0 * n * kUnit, d * 0x1p-146, 0.0};
}

double square_sum_bound(float computed, size_t length) {
    if (!std::isfinite(computed)) return kInfinite;
    const double n = chain_roundings(length);
    const double d = static_cast<double>(length);
    if (n * kUnit > 1.0 / 200) return kInfinite;
    return (static_cast<double>(computed) + d * 0x1p-146) * (1.0 + 4.0 * n * kUnit) * (1.0 + 0x1p-40);
}

ApproximatePanel::ApproximatePanel(const float* queries, size_t count, size_t length, ApproximatePass pass)
    : pass_(pass), count_(count), length_(length), queries_(queries, queries + count * length) {
    if (pass_ == ApproximatePass::Avx512Fused) packed_ = kernels::pack_query_pairs(queries, count, length);
    if (pass_ == ApproximatePass::Avx512Bf16) packed_bf16_ = kernels::pack_query_blocks_bf16(queries, count, length);
}

void ApproximatePanel::score(const float* rows, size_t row_count, size_t stride, float* out,
                             const RowsAhead& ahead) const {
    switch (pass_) {
        case ApproximatePass::Avx512Bf16:
            kernels::approximate_queries_bf16(packed_bf16_.data(), count_, rows, row_count, length_, stride, out,
                                              ahead);
            return;
        case ApproximatePass::Avx512Fused:
            kernels::approximate_queries_avx512(packed_.data(), queries_.data(), count_, rows, row_count, length_,
                                                stride, out, ahead);
            return;
        case ApproximatePass::Avx2Fused:
            kernels::approximate_queries_avx2(queries_.data(), count_, rows, row_count, length_, stride, out,
                                              ahead);
            return;
    }
}

void ApproximatePanel::square_sums(const float* rows, size_t row_count, size_t stride, float* out) const {
    kernels::square_sums_avx2(rows, row_count, length_, stride, out);
}

}  // namespace tovi::vector_index
