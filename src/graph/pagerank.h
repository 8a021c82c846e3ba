// Personalized PageRank over a GraphStore, in float64.
//
// With s the known seeds' weights normalised to sum 1, Q[a] the sum of the
// stored 16-bit weights of a's edges and P[a][b] = q_ab / Q[a], each
// iteration computes
//     p'[b] = (1 - damping) * s[b] + damping * (sum_a P[a][b] p[a] + D * s[b])
// where D is the mass of the nodes whose Q is 0 (no edges, or only edges of
// weight 0), starting from p = s, until `iterations` iterations have run or
// the L1 change of an iteration is below `tolerance`.
//
// Bit-identical on every run and thread count: every sum has a fixed order.
// Each target sums its incoming contributions (p[a] / Q[a]) * q_ab from 0.0
// in the order of the sources' indices; sums over all nodes (the dangling
// mass D and the L1 change) add nodes in index order within blocks of
// kPageRankBlock nodes, then the block sums in block order. Blocks are the
// tasks a parallel iteration hands to the pool, so threads never change how
// a sum is grouped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "graph/graph_store.h"
#include "graph/propagation.h"

namespace tovi::graph {

inline constexpr size_t kPageRankBlock = 4096;

struct PageRankParams {
    double damping = 0.85;
    uint64_t iterations = 30;
    double tolerance = 1e-10;
};

// Scores of the nodes whose score is above 0, in the graph's node order.
struct PageRankScores {
    std::vector<int64_t> ids;
    std::vector<double> scores;
};

// `seeds` are (id, weight) with finite weights >= 0, checked by the caller;
// ids unknown to the graph are ignored and a repeated id keeps its last
// weight. Empty scores when no known seed has a weight above 0. Iterations
// of a graph with at least `parallelism.min_edges` edges run on the pool;
// `gate` is asked before every iteration but the first, and a false answer
// ends the call without a result (nullopt). Throws std::bad_alloc when
// memory runs out.
std::optional<PageRankScores> personalized_pagerank(const GraphStore& graph,
                                                    std::span<const std::pair<int64_t, double>> seeds,
                                                    const PageRankParams& params, const Parallelism& parallelism,
                                                    const StepGate& gate);

}  // namespace tovi::graph
