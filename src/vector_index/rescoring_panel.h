// Several queries scored in two passes with the exact result of one: the
// approximate pass (approximate_panel.h) scores every row, and only rows
// whose approximate score, widened by its error bound, still reaches a
// query's running k-th best exact score are scored again with the exact
// kernel. The others cannot be among the query's best k (proof in
// rescoring_panel.cpp), so the selection sees the same scores for every row
// that can matter, and the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vector_index/approximate_panel.h"
#include "vector_index/dot_product.h"
#include "vector_index/top_k.h"

namespace tovi::vector_index {

// The queries' side, shared by every part of a search.
class RescoringPanel {
public:
    // Whether two passes pay for a best k among `rows` rows beside `kernel`
    // (an approximate pass pays on this processor and k is small enough that
    // few rows are rescored); `pass` receives that pass.
    static bool worthwhile(kernels::Kernel kernel, uint64_t k, size_t rows, size_t length, ApproximatePass* pass);
    // Whether k is small enough among `rows` rows (a part of a search) that
    // few rows are rescored.
    static bool few_rescored(uint64_t k, size_t rows) { return k != 0 && k <= rows / 32; }

    // `exact`: the exact panel of the same queries (scores whole chunks when
    // too many rows would be rescored one by one); `kernel` rescores single
    // rows (the same bits whatever the kernel); `pass` must be supported.
    RescoringPanel(const float* queries, size_t count, size_t length, const QueryPanel& exact,
                   kernels::Kernel kernel, ApproximatePass pass);

private:
    friend class RescoringScan;
    ApproximatePanel approximate_;
    const QueryPanel& exact_;
    kernels::Kernel kernel_;
    std::vector<float> queries_;      // row-major, for the exact rescoring
    std::vector<double> norms_;       // bound on each query's norm; +inf: scored exactly throughout
    ApproximateError error_;
};

// One scan over rows in increasing order (one part of a search), each chunk
// offered to the queries' selections as exact scores, NaN for the rows that
// cannot reach the best k.
class RescoringScan {
public:
    RescoringScan(const RescoringPanel& panel, uint64_t k, size_t chunk_rows);

    // Rows first, first + 1, ... (`count` of them, `stride` floats apart);
    // `ahead` is fetched into L2 meanwhile.
    void offer(const float* rows, size_t count, size_t stride, size_t first, std::vector<TopK>& selections,
               const RowsAhead& ahead = {});

    // (query, row) pairs scored, rescored one by one, and scored by the
    // exact panel instead of the approximate pass.
    uint64_t scored() const { return scored_; }
    uint64_t rescored() const { return rescored_; }
    uint64_t scored_exactly() const { return scored_exactly_; }

private:
    // The k-th best non-NaN exact score a query has been offered so far
    // (-inf until there are k): never above the k-th best of all its rows.
    class Floor {
    public:
        explicit Floor(size_t k) : k_(k) { heap_.reserve(k); }
        float value() const;
        bool full() const { return heap_.size() == k_; }
        bool raise(float score);  // whether value() changed

    private:
        size_t k_;
        std::vector<float> heap_;  // lowest on top
    };

    void offer_exact(const float* rows, size_t count, size_t stride, size_t first, std::vector<TopK>& selections,
                     const RowsAhead& ahead);

    const RescoringPanel& panel_;
    std::vector<Floor> floors_;
    std::vector<float> approximate_;  // [query][row] of the current chunk
    std::vector<float> exact_;        // one query's offered scores
    std::vector<float> square_sums_;
    size_t exact_chunks_left_ = 0;
    uint64_t scored_ = 0;
    uint64_t rescored_ = 0;
    uint64_t scored_exactly_ = 0;
};

}  // namespace tovi::vector_index
