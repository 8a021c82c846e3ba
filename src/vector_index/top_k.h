// Top-k selection over a stream of scores, shared by every search path.
//
// Scores are ranked by an integer key that totally orders every float32
// (NaN lowest, -0 equal to +0), with the row number breaking ties towards
// earlier rows. A total order keeps heap and partition invariants intact
// whatever the scores are, so NaN can never derail the selection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovi::vector_index {

struct RankedRow {
    size_t row;
    float score;
};

// Keeps the best min(k, rows) of `rows` scores offered in increasing row
// order, in chunks of any size. A small k keeps a bounded heap; a k that is
// a large part of the rows keeps every score and partitions them once.
class TopK {
public:
    TopK(uint64_t k, size_t rows);

    // Whether a selection of k among `rows` keeps every score until the end
    // (4 bytes per row) rather than a heap of k entries.
    static bool keeps_every_score(uint64_t k, size_t rows);

    // Scores of rows first_row, first_row + 1, ...: the chunks cover rows
    // 0, 1, 2, ... in order, without gaps.
    void offer(const float* scores, size_t count, size_t first_row);

    // The k-th best score offered so far, when k scores have been offered
    // and it is a number; -inf otherwise (and always when every score is
    // kept). k offered rows score at least this much.
    float floor() const;
    uint64_t k() const { return k_; }

    // The selected rows, best first; the selector is spent afterwards.
    std::vector<RankedRow> take_best();

    struct Candidate {
        uint32_t key;
        float score;
        size_t row;
    };

private:
    void offer_to_heap(const float* scores, size_t count, size_t first_row);
    void push(float score, size_t row);
    void replace_worst(float score, size_t row);

    enum class Mode { Nothing, Heap, All };
    Mode mode_;
    size_t k_;
    std::vector<Candidate> heap_;  // worst on top
    std::vector<float> all_;       // every score, in row order
    // Once the heap is full: a score that ranks above the worst must exceed
    // `threshold_` as a float (valid while the worst is a number).
    float threshold_ = 0.0f;
    bool threshold_is_number_ = false;
};

// The best min(k, total) of several selections, best first, under the same
// order: `parts` are TopK results over disjoint rows (each best first, rows
// already numbered among all the rows). Taken apart by the merge.
std::vector<RankedRow> merge_best(std::vector<std::vector<RankedRow>>& parts, uint64_t k);

// Selection on its own, over precomputed scores: the rows of the min(k, n)
// best scores, best first, under the order above.
std::vector<size_t> select_top_k(const float* scores, size_t count, uint64_t k);

}  // namespace tovi::vector_index
