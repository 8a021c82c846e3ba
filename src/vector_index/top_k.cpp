// Top-k selection: a bounded heap for small k, one partition otherwise.
#include "vector_index/top_k.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tovi::vector_index {

namespace {

using Candidate = TopK::Candidate;

// Monotone in the float order for numbers, with -0 and +0 equal; NaN of
// either sign maps to 0, below every number (-inf maps to 0x007FFFFF).
inline uint32_t rank_key(float score) {
    if (std::isnan(score)) return 0;
    const uint32_t bits = score == 0.0f ? 0u : std::bit_cast<uint32_t>(score);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// a ranks before b: higher key, or the same key and an earlier row.
inline bool better(const Candidate& a, const Candidate& b) {
    return a.key > b.key || (a.key == b.key && a.row < b.row);
}

// The first index from `i` whose score exceeds `threshold` (count if none),
// sixteen scores per test with SSE2 compares (every x86-64 processor has
// them). NaN compares false, as in the scalar loop.
size_t next_above(const float* scores, size_t i, size_t count, float threshold) {
    const __m128 limit = _mm_set1_ps(threshold);
    for (; i + 16 <= count; i += 16) {
        const __m128 a = _mm_cmpgt_ps(_mm_loadu_ps(scores + i), limit);
        const __m128 b = _mm_cmpgt_ps(_mm_loadu_ps(scores + i + 4), limit);
        const __m128 c = _mm_cmpgt_ps(_mm_loadu_ps(scores + i + 8), limit);
        const __m128 d = _mm_cmpgt_ps(_mm_loadu_ps(scores + i + 12), limit);
        if (_mm_movemask_ps(_mm_or_ps(_mm_or_ps(a, b), _mm_or_ps(c, d))) != 0) break;
    }
    while (i < count && !(scores[i] > threshold)) ++i;
    return i;
}

}  // namespace

// A heap pays while it stays small against the number of rows; otherwise
// every score is kept and partitioned once.
bool TopK::keeps_every_score(uint64_t k, size_t rows) { return k != 0 && k >= rows / 8; }

TopK::TopK(uint64_t k, size_t rows) {
    if (k == 0 || rows == 0) {
        mode_ = Mode::Nothing;
        k_ = 0;
    } else if (!keeps_every_score(k, rows)) {
        mode_ = Mode::Heap;
        k_ = static_cast<size_t>(k);
        heap_.reserve(k_);
    } else {
        mode_ = Mode::All;
        k_ = static_cast<size_t>(std::min<uint64_t>(k, rows));
        all_.reserve(rows);
    }
}

void TopK::offer(const float* scores, size_t count, size_t first_row) {
    switch (mode_) {
        case Mode::Nothing:
            return;
        case Mode::Heap:
            offer_to_heap(scores, count, first_row);
            return;
        case Mode::All:
            all_.insert(all_.end(), scores, scores + count);
            return;
    }
}

void TopK::offer_to_heap(const float* scores, size_t count, size_t first_row) {
    size_t i = 0;
    for (; i < count && heap_.size() < k_; ++i) push(scores[i], first_row + i);
    while (i < count) {
        // Most scores fall below the worst kept one: skip them with a plain
        // float comparison. Rows arrive in increasing order, so a score equal
        // to the worst ranks after it and is not taken either.
        if (threshold_is_number_) {
            i = next_above(scores, i, count, threshold_);
            if (i == count) return;
        } else if (rank_key(scores[i]) <= heap_.front().key) {
            ++i;
            continue;
        }
        replace_worst(scores[i], first_row + i);
        ++i;
    }
}

void TopK::push(float score, size_t row) {
    heap_.push_back(Candidate{rank_key(score), score, row});
    std::push_heap(heap_.begin(), heap_.end(), better);
    if (heap_.size() == k_) {
        threshold_ = heap_.front().score;
        threshold_is_number_ = !std::isnan(threshold_);
    }
}

void TopK::replace_worst(float score, size_t row) {
    std::pop_heap(heap_.begin(), heap_.end(), better);
    heap_.back() = Candidate{rank_key(score), score, row};
    std::push_heap(heap_.begin(), heap_.end(), better);
    threshold_ = heap_.front().score;
    threshold_is_number_ = !std::isnan(threshold_);
}

float TopK::floor() const {
    if (mode_ == Mode::Heap && heap_.size() == k_ && threshold_is_number_) return threshold_;
    return -std::numeric_limits<float>::infinity();
}

std::vector<RankedRow> TopK::take_best() {
    std::vector<Candidate> best;
    if (mode_ == Mode::Heap) {
        std::sort_heap(heap_.begin(), heap_.end(), better);
        best = std::move(heap_);
    } else if (mode_ == Mode::All) {
        best.resize(all_.size());
        for (size_t i = 0; i < all_.size(); ++i) best[i] = Candidate{rank_key(all_[i]), all_[i], i};
        std::vector<float>().swap(all_);
        if (k_ < best.size()) {
            std::nth_element(best.begin(), best.begin() + static_cast<ptrdiff_t>(k_), best.end(), better);
            best.resize(k_);
        }
        std::sort(best.begin(), best.end(), better);
    }
    std::vector<RankedRow> rows(best.size());
    for (size_t i = 0; i < best.size(); ++i) rows[i] = RankedRow{best[i].row, best[i].score};
    return rows;
}

// Why the result is that of one TopK over all the rows: the order (key, then
// row) is total, because rows differ, so the best min(k, n) of all the rows
// form one sequence S. A row of S has fewer than k rows ranked before it
// among all the rows, so fewer than k within its own part: its part kept it.
// The candidates are thus rows holding all of S, and the best k of them
// under the same order are S, in S's order: that is what merging the sorted
// lists and cutting at k yields. Each score travels with its row, so its
// bits are the ones its part computed, which the kernels make the same for a
// row whatever thread, chunk or pass scores it.
std::vector<RankedRow> merge_best(std::vector<std::vector<RankedRow>>& parts, uint64_t k) {
    const auto ranks_before = [](const RankedRow& a, const RankedRow& b) {
        return better(Candidate{rank_key(a.score), a.score, a.row}, Candidate{rank_key(b.score), b.score, b.row});
    };
    if (parts.empty()) return {};
    // Pairs of lists merged round by round: log2(parts) passes over at most
    // k rows each.
    while (parts.size() > 1) {
        std::vector<std::vector<RankedRow>> next;
        next.reserve((parts.size() + 1) / 2);
        for (size_t i = 0; i + 1 < parts.size(); i += 2) {
            std::vector<RankedRow>& a = parts[i];
            std::vector<RankedRow>& b = parts[i + 1];
            const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, a.size() + b.size()));
            std::vector<RankedRow> merged(keep);
            size_t x = 0, y = 0;
            for (size_t out = 0; out < keep; ++out) {
                const bool take_b = x == a.size() || (y < b.size() && ranks_before(b[y], a[x]));
                merged[out] = take_b ? b[y++] : a[x++];
            }
            std::vector<RankedRow>().swap(a);
            std::vector<RankedRow>().swap(b);
            next.push_back(std::move(merged));
        }
        if (parts.size() % 2 != 0) next.push_back(std::move(parts.back()));
        parts = std::move(next);
    }
    std::vector<RankedRow> best = std::move(parts.front());
    parts.clear();
    if (best.size() > k) best.resize(static_cast<size_t>(k));
    return best;
}

std::vector<size_t> select_top_k(const float* scores, size_t count, uint64_t k) {
    TopK selector(k, count);
    // Uneven chunks, as a scan hands them over.
    for (size_t start = 0, chunk = 1; start < count; start += chunk, chunk = chunk * 2 + 1) {
        selector.offer(scores + start, std::min(chunk, count - start), start);
    }
    std::vector<size_t> rows;
    for (const RankedRow& r : selector.take_best()) rows.push_back(r.row);
    return rows;
}

}  // namespace tovi::vector_index
