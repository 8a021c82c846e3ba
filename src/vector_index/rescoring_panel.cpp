// Two-pass scoring of several queries.
//
// Why the result is the exact one. Fix a query, let e_r be row r's exact
// score, a_r its approximate one, and E the k-th best exact score of all the
// rows (NaN lowest). For a chunk, |a_r - e_r| <= b with b = factor |query| R
// + floor + per_norm (|query| + R), R the largest row norm in the chunk
// (approximate_panel.cpp; the norms are upper bounds from the float sums of
// squares). Where that bound is not proven (a norm bound above 2^60, NaN or
// infinite elements), a row's approximate score is replaced by NaN, which is
// always kept, and a query keeps every row (it is scored exactly throughout).
//   * The floor F is the k-th best non-NaN exact score among the rows
//     offered with their exact score so far, or -inf while there are fewer
//     than k. Those are k rows scoring at least F, so E >= F (E is then a
//     number); F only rises.
//   * A row is dropped only when a_r < t with t <= F - b (F - b rounded
//     down, with a margin far above the double subtraction's rounding), so
//     e_r <= a_r + b < F <= E: it ranks below the k-th best. A row tied with
//     E (e_r = E >= F) is never dropped, so ties at the k-th place reach the
//     selection and are broken by row as usual.
// Every row of the exact best k thus reaches the selection with its exact
// score (the single-row kernel gives the panel's bits). A dropped row is
// offered as NaN, the lowest score, and only once k numbers have been
// offered, so it is never among the best k. The selection's order (score
// key, then row) is total, so the best k of the offered scores are the best
// k of the exact scores, with the same bits, in the same order.
#include "vector_index/rescoring_panel.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace tovi::vector_index {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Norm bounds up to 2^60 keep every partial sum finite (approximate_panel.cpp).
constexpr double kLargestSafeSquare = 0x1p120;

double norm_bound(float square_sum, size_t length) {
    const double bound = square_sum_bound(square_sum, length);
    if (!(bound <= kLargestSafeSquare)) return std::numeric_limits<double>::infinity();
    return std::sqrt(bound) * (1.0 + 0x1p-40);  // the square root's rounding
}

// The lowest approximate score that may still reach `floor` with error
// `bound`: at most floor - bound (the subtraction's own rounding is covered
// by a margin far above it, the conversion to float rounds down).
float keep_from(float floor, double bound) {
    if (floor == -kInfinity || std::isinf(bound)) return -kInfinity;
    if (floor == kInfinity) return kInfinity;
    double t = static_cast<double>(floor) - bound;
    t -= std::fabs(t) * 0x1p-45;
    float rounded = static_cast<float>(t);
    if (static_cast<double>(rounded) > t) rounded = std::nextafter(rounded, -kInfinity);
    return rounded;
}

// The first index from `i` whose score is not below `t` (NaN included),
// `count` if none; SSE2, which every x86-64 processor has.
size_t next_kept(const float* scores, size_t i, size_t count, float t) {
    const __m128 limit = _mm_set1_ps(t);
    for (; i + 8 <= count; i += 8) {
        const __m128 a = _mm_cmpnlt_ps(_mm_loadu_ps(scores + i), limit);
        const __m128 b = _mm_cmpnlt_ps(_mm_loadu_ps(scores + i + 4), limit);
        if (_mm_movemask_ps(_mm_or_ps(a, b)) != 0) break;
    }
    while (i < count && scores[i] < t) ++i;
    return i;
}

float exact_dot(kernels::Kernel kernel, const float* x, const float* y, size_t length) {
    return kernel == kernels::Kernel::Portable ? kernels::dot_product_portable(x, y, length)
                                               : kernels::dot_product_avx2(x, y, length);
}

// A chunk where more than this part of the (query, row) pairs past each
// query's first k rows had to be rescored is scored by the exact panel, and
// so are the next kExactChunks: rows that stay close to the k-th best (all
// scores equal, say) then cost the exact panel and a sixteenth more, not one
// single-row product each.
constexpr size_t kRescoredPart = 8;
constexpr size_t kExactChunks = 16;

}  // namespace

bool RescoringPanel::worthwhile(kernels::Kernel kernel, uint64_t k, size_t rows, size_t length,
                                ApproximatePass* pass) {
    return few_rescored(k, rows) && preferred_approximate_pass(kernel, pass) &&
           !std::isinf(approximate_error(*pass, length).factor);
}

RescoringPanel::RescoringPanel(const float* queries, size_t count, size_t length, const QueryPanel& exact,
                               kernels::Kernel kernel, ApproximatePass pass)
    : approximate_(queries, count, length, pass),
      exact_(exact),
      kernel_(kernel),
      queries_(queries, queries + count * length),
      norms_(count),
      error_(approximate_error(pass, length)) {
    std::vector<float> sums(count);
    approximate_.square_sums(queries, count, length, sums.data());
    for (size_t q = 0; q < count; ++q) norms_[q] = norm_bound(sums[q], length);
}

float RescoringScan::Floor::value() const { return heap_.size() == k_ ? heap_.front() : -kInfinity; }

bool RescoringScan::Floor::raise(float score) {
    if (std::isnan(score)) return false;
    if (heap_.size() < k_) {
        heap_.push_back(score);
        std::push_heap(heap_.begin(), heap_.end(), std::greater<float>());
        return heap_.size() == k_;
    }
    if (!(score > heap_.front())) return false;
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<float>());
    heap_.back() = score;
    std::push_heap(heap_.begin(), heap_.end(), std::greater<float>());
    return true;
}

RescoringScan::RescoringScan(const RescoringPanel& panel, uint64_t k, size_t chunk_rows)
    : panel_(panel),
      floors_(panel.approximate_.count(), Floor(static_cast<size_t>(k))),
      approximate_(panel.approximate_.count() * chunk_rows),
      exact_(chunk_rows),
      square_sums_(chunk_rows) {}

void RescoringScan::offer_exact(const float* rows, size_t count, size_t stride, size_t first,
                                std::vector<TopK>& selections, const RowsAhead& ahead) {
    const size_t queries = panel_.approximate_.count();
    panel_.exact_.score(rows, count, stride, approximate_.data(), ahead);
    for (size_t q = 0; q < queries; ++q) {
        const float* scores = approximate_.data() + q * count;
        for (size_t r = 0; r < count; ++r) floors_[q].raise(scores[r]);
        selections[q].offer(scores, count, first);
    }
    scored_ += queries * count;
    scored_exactly_ += queries * count;
}

void RescoringScan::offer(const float* rows, size_t count, size_t stride, size_t first,
                          std::vector<TopK>& selections, const RowsAhead& ahead) {
    if (exact_chunks_left_ > 0) {
        --exact_chunks_left_;
        offer_exact(rows, count, stride, first, selections, ahead);
        return;
    }
    const RescoringPanel& p = panel_;
    const size_t queries = p.approximate_.count();
    const size_t length = p.approximate_.length();
    p.approximate_.score(rows, count, stride, approximate_.data(), ahead);
    p.approximate_.square_sums(rows, count, stride, square_sums_.data());
    // The largest proven row norm; rows without one are kept by a NaN.
    double largest = 0.0;
    for (size_t r = 0; r < count; ++r) {
        const double norm = norm_bound(square_sums_[r], length);
        if (std::isinf(norm)) {
            for (size_t q = 0; q < queries; ++q) approximate_[q * count + r] = std::nanf("");
        } else {
            largest = std::max(largest, norm);
        }
    }
    size_t counted = 0, counted_rescored = 0;
    for (size_t q = 0; q < queries; ++q) {
        const float* query = p.queries_.data() + q * length;
        const float* approximate = approximate_.data() + q * count;
        Floor& floor = floors_[q];
        const bool proven = !std::isinf(p.norms_[q]);
        const bool counts = proven && floor.full();
        const double bound = proven ? p.error_.factor * p.norms_[q] * largest + p.error_.floor +
                                          p.error_.per_norm * (p.norms_[q] + largest)
                                    : std::numeric_limits<double>::infinity();
        float t = keep_from(floor.value(), bound);
        std::fill_n(exact_.data(), count, std::nanf(""));
        size_t rescored = 0;
        for (size_t r = next_kept(approximate, 0, count, t); r < count; r = next_kept(approximate, r + 1, count, t)) {
            exact_[r] = exact_dot(p.kernel_, query, rows + r * stride, length);
            ++rescored;
            if (floor.raise(exact_[r])) t = keep_from(floor.value(), bound);
        }
        selections[q].offer(exact_.data(), count, first);
        rescored_ += rescored;
        if (counts) {
            counted += count;
            counted_rescored += rescored;
        }
    }
    scored_ += queries * count;
    if (counted_rescored * kRescoredPart > counted) exact_chunks_left_ = kExactChunks;
}

}  // namespace tovi::vector_index
