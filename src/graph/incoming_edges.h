// The graph's edges grouped by target, for iterations that pull each
// target's sum over its incoming edges (PageRank).
//
// Built from a GraphStore by the first reader that asks after a change and
// kept by the store until its edges change again (IncomingCache), so
// repeated calls on an unchanged graph skip the regrouping.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace tovi::graph {

class GraphStore;

struct IncomingEdges {
    // For each target b, its incoming edges are entries offsets[b] ..
    // offsets[b + 1] - 1: the sources in increasing index order with the
    // stored weights. Edges of weight 0 are left out.
    std::vector<uint32_t> offsets;  // node count + 1
    std::vector<uint32_t> sources;
    std::vector<uint16_t> weights;
    // Per source, the sum of the stored weights of its edges (an integer,
    // exact in double).
    std::vector<double> totals;

    // Bytes held.
    size_t memory_bytes() const;
};

// Throws std::bad_alloc.
std::unique_ptr<IncomingEdges> build_incoming_edges(const GraphStore& graph);

// At most one IncomingEdges, owned. Readers holding the store shared may
// race to build it: the first to publish wins and the others drop theirs,
// so no lock is held (none can be left held across fork). Only writers,
// which hold the store exclusively, clear it. A copied store builds its own.
class IncomingCache {
public:
    IncomingCache() = default;
    IncomingCache(const IncomingCache&) noexcept {}
    IncomingCache(IncomingCache&& other) noexcept : edges_(other.edges_.exchange(nullptr)) {}
    IncomingCache& operator=(const IncomingCache& other) noexcept {
        if (this != &other) clear();
        return *this;
    }
    IncomingCache& operator=(IncomingCache&& other) noexcept {
        if (this != &other) {
            clear();
            edges_.store(other.edges_.exchange(nullptr));
        }
        return *this;
    }
    ~IncomingCache() { clear(); }

    // The cached lists of `graph`, built now when there are none.
    const IncomingEdges& get(const GraphStore& graph) const;
    // Drops the lists: every change of the edges calls it.
    void clear() noexcept { delete edges_.exchange(nullptr); }
    size_t memory_bytes() const;

private:
    mutable std::atomic<IncomingEdges*> edges_{nullptr};
};

}  // namespace tovi::graph
