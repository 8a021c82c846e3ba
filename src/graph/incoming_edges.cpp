// Regrouping the edges by target: a counting pass, then a filling pass over
// the sources in index order.
#include "graph/incoming_edges.h"

#include "graph/graph_store.h"

namespace tovi::graph {

// Counts land one slot ahead, at offsets[target + 1], so the prefix sum below turns them straight
// into start positions. The totals add every weight, zero ones too, though those edges get no
// entry.
std::unique_ptr<IncomingEdges> build_incoming_edges(const GraphStore& graph) {
    const size_t nodes = graph.node_count();
    auto in = std::make_unique<IncomingEdges>();
    in->offsets.assign(nodes + 1, 0);
    in->totals.assign(nodes, 0.0);
    for (size_t a = 0; a < nodes; ++a) {
        const EdgeSpan edges = graph.edges(static_cast<uint32_t>(a));
        uint64_t total = 0;
        for (uint32_t i = 0; i < edges.size; ++i) {
            total += edges.weights[i];
            if (edges.weights[i] != 0) ++in->offsets[edges.targets[i] + 1];
        }
        in->totals[a] = static_cast<double>(total);
    }
    // Running sum: with two nodes, two edges into 0 and one into 1, the counts [0, 2, 1] become
    // [0, 2, 3].
    for (size_t b = 0; b < nodes; ++b) in->offsets[b + 1] += in->offsets[b];
    in->sources.resize(in->offsets[nodes]);
    in->weights.resize(in->offsets[nodes]);
    // Each target's next free slot. Sources are visited in increasing index, so each target's
    // entries come out in that order with no sort.
    std::vector<uint32_t> cursor(in->offsets.begin(), in->offsets.end() - 1);
    for (size_t a = 0; a < nodes; ++a) {
        const EdgeSpan edges = graph.edges(static_cast<uint32_t>(a));
        for (uint32_t i = 0; i < edges.size; ++i) {
            if (edges.weights[i] == 0) continue;
            const uint32_t slot = cursor[edges.targets[i]]++;
            in->sources[slot] = static_cast<uint32_t>(a);
            in->weights[slot] = edges.weights[i];
        }
    }
    return in;
}

size_t IncomingEdges::memory_bytes() const {
    return offsets.capacity() * sizeof(uint32_t) + sources.capacity() * sizeof(uint32_t) +
           weights.capacity() * sizeof(uint16_t) + totals.capacity() * sizeof(double);
}

const IncomingEdges& IncomingCache::get(const GraphStore& graph) const {
    // Acquire pairs with the publishing exchange, so a reader that sees the pointer also sees the
    // finished lists.
    if (const IncomingEdges* present = edges_.load(std::memory_order_acquire)) return *present;
    std::unique_ptr<IncomingEdges> built = build_incoming_edges(graph);
    IncomingEdges* expected = nullptr;
    // On success the cache owns the lists; clear() deletes them.
    if (edges_.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) return *built.release();
    // A failed exchange leaves the winner's pointer in `expected`.
    return *expected;  // another reader published first; ours is dropped
}

size_t IncomingCache::memory_bytes() const {
    const IncomingEdges* present = edges_.load(std::memory_order_acquire);
    return present != nullptr ? present->memory_bytes() : 0;
}

}  // namespace tovi::graph
