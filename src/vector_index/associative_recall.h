// Associative recall: a recall whose best anchors seed a spreading
// activation over the graph, and whose final ranking adds each anchor's
// activation, weighted, to its recall score.
//
// For one query:
//   1. seeds: the seed_count best anchors by the recall score (recall_rule.h);
//   2. a = propagate_activation(graph, {id: score of each seed}), an id
//      given by several seed anchors seeding the best of their scores;
//   3. final = float32(score + float32(association * a[id])), a[id] = 0 for
//      an anchor the activation did not reach; the min(k, matching) best by
//      final, with the recall's order (final descending, equal finals in
//      row order, NaN last).
//
// Exact without scoring every anchor twice: an anchor the activation did
// not reach has final == score (up to the sign of a zero), so the order of
// such anchors by final is their order by score. The k best unreached
// anchors are therefore the first k unreached ones of the recall's own
// order, and a prefix of that order holding k unreached anchors (or every
// matching anchor) contains them; every other unreached anchor has k
// unreached anchors ahead of it by final and cannot be among the k best.
// Reached anchors are scored explicitly (their exact recall scores, by the
// same pass restricted to their rows). The first pass asks for
// seed_count + k anchors, which serves both stage 1 (its prefix) and, in
// the usual case, stage 3; when that prefix holds fewer than k unreached
// anchors a second pass asks for k + (number of reached anchors), which
// always holds k unreached ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "graph/graph_store.h"
#include "graph/propagation.h"
#include "vector_index/anchor_store.h"
#include "vector_index/search.h"

namespace tovi::vector_index {

struct AssociationParams {
    uint64_t seed_count = 10;
    graph::PropagationParams spread{};
    float association = 0.5f;
};

// One anchor an associative recall returns: its final score, its recall
// hit and its activation (0 when the activation did not reach it).
struct AssociativeHit {
    float final_score;
    RecallHit recall;
    float activation;
};

// The min(k, rows) best anchors by final score for each of `count` queries,
// over every row or over `rows` (increasing, each once). `gate` is asked
// before every propagation step but the first (propagation.h); empty when it
// stopped the work. Throws std::bad_alloc when memory runs out.
std::optional<std::vector<std::vector<AssociativeHit>>> associative_recall_top_k(
    const AnchorStore& store, const graph::GraphStore& graph, const float* const* queries, size_t count, uint64_t k,
    const RecallWeights& weights, const AssociationParams& params, const std::vector<size_t>* rows,
    const graph::Parallelism& parallelism, const graph::StepGate& gate);

}  // namespace tovi::vector_index
