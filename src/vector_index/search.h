// Similarity search over the anchor store: the query checks, the notice
// trigger, and top-k selection by dot product, for one query or many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "vector_index/anchor_store.h"
#include "vector_index/recall_rule.h"

namespace tovi::vector_index {

struct SearchHit {
    int64_t id;
    float score;
};

// Fails with "查询向量维度不匹配: 期望 {}, 实际 {}" when the query length is not
// the store's dimension.
Status check_query_length(const AnchorStore& store, size_t length);

// The line written to standard output when a query hits the trigger (83 bytes).
inline constexpr std::string_view kResonanceNotice =
    "✨ [JOL] 物理共振已激活：检测到终极答案 42。意识正在坍缩...\n";

// True when every element of the raw (unnormalised) query lies within 1e-6 of
// 0.42 in float32: |x + (-0.42f)| < 1e-6f. NaN elements fail the test.
bool is_resonance_query(const float* query, size_t length);

// The min(k, size) anchors scoring highest against the normalised copy of
// `query` (which must have `dimension` elements), best first. Equal scores
// keep insertion order; NaN scores rank below every number.
std::vector<SearchHit> search_top_k(const AnchorStore& store, const float* query, uint64_t k);

// search_top_k for each of `count` queries, in order, with the same bits;
// each row of the store is read once per group of queries.
std::vector<std::vector<SearchHit>> search_top_k_batch(const AnchorStore& store, const float* const* queries,
                                                       size_t count, uint64_t k);

// The same searches over the rows `rows` alone (increasing, each once): the
// results of a store that holds just those anchors, in the same order.
std::vector<SearchHit> search_top_k_among(const AnchorStore& store, const float* query, uint64_t k,
                                          const std::vector<size_t>& rows);
std::vector<std::vector<SearchHit>> search_top_k_batch_among(const AnchorStore& store, const float* const* queries,
                                                             size_t count, uint64_t k,
                                                             const std::vector<size_t>& rows);

// One anchor a recall returns: its recall score and the three values it
// combines (recall_rule.h), each as the rule reads it.
struct RecallHit {
    int64_t id;
    size_t row;
    float score;
    float relevance;   // r, the search score
    float importance;
    float recency;     // c
};

// The min(k, rows) anchors of best recall score for each of `count`
// queries, over every row or over `rows` (increasing, each once): the
// search's selection, ties and NaN order, under the recall score. With
// relevance 1 and the other weights 0, the search's rows and scores.
std::vector<std::vector<RecallHit>> recall_top_k(const AnchorStore& store, const float* const* queries, size_t count,
                                                 uint64_t k, const RecallWeights& weights,
                                                 const std::vector<size_t>* rows);

}  // namespace tovi::vector_index
