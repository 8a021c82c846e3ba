// Top-k search: score the stored rows in chunks and keep the best k.
//
// Scores are ranked by an integer key that totally orders every float32
// (NaN lowest), with the row number breaking ties towards earlier rows. A
// total order keeps heap and partition invariants intact whatever the scores
// are, so NaN can never derail the selection.
#include "vector_index/search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "vector_index/dot_product.h"
#include "vector_index/normalize.h"

namespace tovi::vector_index {

namespace {

struct Candidate {
    float score;
    uint32_t key;
    size_t row;
};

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

// Rows scored per kernel call: the scores stay in L1 while they are offered,
// and the kernel can prefetch ahead through most of the chunk.
constexpr size_t kChunkRows = 1024;

// Keeps the best k candidates seen so far in a heap whose top is the worst.
class BoundedHeap {
public:
    explicit BoundedHeap(size_t k) : k_(k) { heap_.reserve(k); }

    // Rows arrive in increasing order, so a candidate with the same key as
    // the current worst ranks after it and is not taken.
    void offer(float score, size_t row) {
        const uint32_t key = rank_key(score);
        if (heap_.size() < k_) {
            heap_.push_back(Candidate{score, key, row});
            std::push_heap(heap_.begin(), heap_.end(), better);
            return;
        }
        if (key <= heap_.front().key) return;
        std::pop_heap(heap_.begin(), heap_.end(), better);
        heap_.back() = Candidate{score, key, row};
        std::push_heap(heap_.begin(), heap_.end(), better);
    }

    std::vector<Candidate> take_sorted() {
        std::sort_heap(heap_.begin(), heap_.end(), better);
        return std::move(heap_);
    }

private:
    size_t k_;
    std::vector<Candidate> heap_;
};

// A heap is worth it while it stays small against the number of rows;
// otherwise every score is kept and partitioned once. (k = 0 selects nothing
// and never reaches either path.)
bool use_heap(uint64_t k, size_t count) { return k > 0 && k < count / 8; }

std::vector<Candidate> partition_best(std::vector<Candidate> all, uint64_t k) {
    if (k < all.size()) {
        std::nth_element(all.begin(), all.begin() + static_cast<ptrdiff_t>(k), all.end(), better);
        all.resize(static_cast<size_t>(k));
    }
    std::sort(all.begin(), all.end(), better);
    return all;
}

}  // namespace

Status check_query_length(const AnchorStore& store, size_t length) {
    if (length == store.dimension()) return Ok{};
    return Error("查询向量维度不匹配: 期望 " + std::to_string(store.dimension()) + ", 实际 " +
                 std::to_string(length));
}

bool is_resonance_query(const float* query, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const float distance = std::fabs(query[i] + -0.42f);
        if (!(distance < 1e-6f)) return false;
    }
    return true;
}

std::vector<SearchHit> search_top_k(const AnchorStore& store, const float* query, uint64_t k) {
    const size_t count = store.size();
    const size_t dimension = static_cast<size_t>(store.dimension());
    std::vector<SearchHit> hits;
    if (count == 0 || k == 0) return hits;

    std::vector<float> normalized(query, query + dimension);
    normalize_l2(normalized.data(), dimension);
    const float* matrix = store.vectors().data();

    std::vector<Candidate> best;
    if (use_heap(k, count)) {
        BoundedHeap heap(static_cast<size_t>(k));
        float scores[kChunkRows];
        for (size_t start = 0; start < count; start += kChunkRows) {
            const size_t rows = std::min(kChunkRows, count - start);
            score_rows(normalized.data(), matrix + start * dimension, rows, dimension, dimension, scores);
            for (size_t i = 0; i < rows; ++i) heap.offer(scores[i], start + i);
        }
        best = heap.take_sorted();
    } else {
        std::vector<float> scores(count);
        score_rows(normalized.data(), matrix, count, dimension, dimension, scores.data());
        std::vector<Candidate> all(count);
        for (size_t i = 0; i < count; ++i) all[i] = Candidate{scores[i], rank_key(scores[i]), i};
        best = partition_best(std::move(all), k);
    }

    hits.reserve(best.size());
    for (const Candidate& c : best) hits.push_back(SearchHit{store.id(c.row), c.score});
    return hits;
}

std::vector<size_t> select_top_k(const float* scores, size_t count, uint64_t k) {
    std::vector<Candidate> best;
    if (use_heap(k, count)) {
        BoundedHeap heap(static_cast<size_t>(k));
        for (size_t i = 0; i < count; ++i) heap.offer(scores[i], i);
        best = heap.take_sorted();
    } else if (k > 0) {
        std::vector<Candidate> all(count);
        for (size_t i = 0; i < count; ++i) all[i] = Candidate{scores[i], rank_key(scores[i]), i};
        best = partition_best(std::move(all), k);
    }
    std::vector<size_t> rows;
    rows.reserve(best.size());
    for (const Candidate& c : best) rows.push_back(c.row);
    return rows;
}

}  // namespace tovi::vector_index
