// Spreading activation over a GraphStore.
//
// Every step, the nodes whose score reaches the threshold (at most
// layer_limit of them, the highest scores, ties to the smaller id) send
// (score * weight) * decay along each edge; contributions of at least half
// the threshold are summed per target and added to its score, capped at 2.0.
//
// The result does not depend on threads: active nodes are taken in a fixed
// order (the order their ids entered the graph, then seed ids unknown to the
// graph in seed order) and each target's contributions are added, starting
// from 0.0, in that order (a node's edges in list order). A parallel step
// groups contributions by target range so the same additions happen in the
// same order whichever thread runs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "graph/graph_store.h"
#include "graph/worker_pool.h"

namespace tovi::graph {

struct PropagationParams {
    uint64_t steps = 1;
    float decay = 0.5f;
    float min_threshold = 0.01f;
    uint64_t layer_limit = 10000;
};

// Where a step may run: steps whose active nodes carry at least `min_edges`
// edges are spread on `pool`, or on the process-wide pool (created then, and
// only used when it has more than one thread) with `use_shared_pool`; other
// steps run on the calling thread. Results are the same either way.
struct Parallelism {
    WorkerPool* pool = nullptr;
    bool use_shared_pool = false;
    size_t min_edges = 32768;
};

// The final scores, ordered as the active list orders nodes.
struct ScoreList {
    std::vector<int64_t> ids;
    std::vector<float> scores;
};

// Asked on the calling thread before every step but the first, never while
// a step runs on the pool. A long propagation (steps are not bounded, and
// scores that keep changing never end the loop early) uses it to let its
// caller's other work go on and to stop on request: a false return ends the
// propagation at once, without a result.
struct StepGate {
    bool (*proceed)(void* context) = nullptr;
    void* context = nullptr;
};

// Seeds are copied as given (a repeated id keeps its last score). Throws
// std::bad_alloc when memory runs out. Empty only when `gate` stopped it.
std::optional<ScoreList> propagate_activation(const GraphStore& graph,
                                              std::span<const std::pair<int64_t, float>> seeds,
                                              const PropagationParams& params, const Parallelism& parallelism,
                                              const StepGate& gate);

// The same without a gate: always runs to the end.
ScoreList propagate_activation(const GraphStore& graph, std::span<const std::pair<int64_t, float>> seeds,
                               const PropagationParams& params, const Parallelism& parallelism);

}  // namespace tovi::graph
