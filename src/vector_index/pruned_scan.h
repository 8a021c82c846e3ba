// Scans that read the compact copy (compact_rows.h) instead of the floats:
// every row's code score, widened by its bound, is compared with the
// query's running k-th best exact score (TopK::floor), and only the rows
// that may still reach it are scored exactly, from the float matrix. The
// others are offered as NaN, which ranks below every number: once k exact
// scores are numbers, a NaN placeholder can never displace them, and a row
// whose bound is below the k-th best of the rows already offered scores
// below k of them, so it is not among the best k of the part (nor of the
// whole search, whose parts share their floors: SharedPruning). The
// selection therefore sees every score that can matter, with its exact bits.
//
// With a recall rule (recall_rule.h) the same holds for the recall score:
// the bound of a row's search score gives a bound of its recall score, and
// the selection sees recall scores.
//
// When too many rows must be rescored for the compact pass to pay (near
// ties, duplicates), a scan stops early and returns the position it reached;
// the caller scores the rest exactly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vector_index/anchor_store.h"
#include "vector_index/compact_rows.h"
#include "vector_index/recall_rule.h"
#include "vector_index/scored_rows.h"
#include "vector_index/top_k.h"

namespace tovi::vector_index {

// The compact codes of a group of normalised queries.
class CompactQueries {
public:
    CompactQueries(const float* queries, size_t count, size_t dimension);

    // Whether every query is usable (CompactQuery::usable).
    bool usable() const { return usable_; }
    size_t count() const { return queries_.size(); }
    const CompactQuery& operator[](size_t q) const { return queries_[q]; }
    // The codes of every query, one after the other.
    const int8_t* codes() const { return codes_.data(); }

private:
    std::vector<CompactQuery> queries_;
    std::vector<int8_t> codes_;
    bool usable_ = true;
};

// Whether pruning may pay for a best k among `rows` scored rows.
inline bool prunes(uint64_t k, size_t rows) { return k != 0 && k <= rows / 32; }

// What the parts of one search share. A part that gives up sets `stop`,
// and the others stop pruning at their next chunk (data that defeats
// pruning rarely does so in one place). `floors` holds, for each query, the
// highest k-th best score any part has reached: k rows of the store score
// at least that much, so a row below it is not among the best k of all the
// rows, and the parts may prune with it. A part's own list may then miss
// rows that are not in the overall best k (or hold NaN placeholders below
// its numbers), which merging the parts' lists never takes (top_k.h).
struct SharedPruning {
    explicit SharedPruning(size_t queries);
    std::atomic<bool> stop{false};
    std::vector<std::atomic<float>> floors;
    float floor(size_t q) const { return floors[q].load(std::memory_order_relaxed); }
    void raise(size_t q, float floor);
};

// One query over the scored positions from 0 on; returns the position where
// it stopped (scored.count() when it reached the end). `query` is the
// normalised query, `code` its compact code; `rule`, when not null, turns
// the search scores into recall scores.
size_t pruned_scan_one(const AnchorStore& store, const CompactRows& copy, const CompactQuery& code,
                       const float* query, const ScoredRows& scored, TopK& selection, SharedPruning& shared,
                       const RecallRule* rule);

// The same for several queries (normalised, row-major).
size_t pruned_scan_many(const AnchorStore& store, const CompactRows& copy, const CompactQueries& codes,
                        const float* queries, const ScoredRows& scored, std::vector<TopK>& selections,
                        SharedPruning& shared, const RecallRule* rule);

// Rows scanned through the compact copy and rows rescored from it, since the
// process started (one per query and row): for benchmarks.
struct PruningCounts {
    uint64_t scanned;
    uint64_t rescored;
};
PruningCounts pruning_counts();

}  // namespace tovi::vector_index
