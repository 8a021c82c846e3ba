// GraphStore: the weighted directed graph behind CognitiveGraphEngine.
//
// Node ids are interned to dense indices (NodeTable). Each node's outgoing
// edges form one list inside two shared pools, targets (4-byte indices) and
// quantised weights (2 bytes), so a stored edge costs 6 bytes plus the slack
// the pools carry; a list that outgrows its room moves to the end of the
// pools, and the pools are compacted once the abandoned room gets large.
// Propagation reads the lists in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "graph/incoming_edges.h"
#include "graph/node_table.h"

namespace tovi::graph {

// The most edges the pools hold: list offsets are 32-bit.
inline constexpr size_t kMaxEdges = UINT32_MAX;

// Weight in [0, 1] to a 16-bit fraction of 65535, truncating; NaN gives 0.
uint16_t quantize_weight(float w);
inline float dequantize_weight(uint16_t q) { return static_cast<float>(q) / 65535.0f; }

// One connection of a batch: an edge each way between `source` and `target`.
struct Connection {
    int64_t source;
    int64_t target;
    float weight;
};

// One stored edge, named by ids, with its stored (quantised) weight.
struct EdgeRecord {
    int64_t source;
    int64_t target;
    uint16_t weight;
};

// The outgoing edges of one node, in list order.
struct EdgeSpan {
    const uint32_t* targets;
    const uint16_t* weights;
    uint32_t size;
};

class GraphStore {
public:
    GraphStore() = default;
    // A store with a fixed hash seed, for reproducible tests.
    GraphStore(uint64_t seed0, uint64_t seed1) : nodes_(seed0, seed1) {}

    // Settings: max_active_nodes is kept for the caller but read by nothing;
    // max_fan_out is the limit of prune_fan_out.
    uint64_t max_active_nodes = 10000;
    uint64_t max_fan_out = 20;

    // One directed edge; a repeated edge keeps the stronger weight, in place.
    void add_single_edge(int64_t source, int64_t target, float weight);
    // Every connection both ways, in order, then prune_fan_out().
    void batch_add_connections(std::span<const Connection> connections);
    // Cuts every list longer than max_fan_out to its strongest edges (stable:
    // equal weights keep their order), leaving it sorted strongest first.
    void prune_fan_out();
    // Drops every node and edge; the settings stay.
    void clear_graph();
    // Removes the nodes `ids` (unknown and repeated ids are ignored): their
    // own lists and every edge whose target is one of them. The other nodes
    // keep their order (and so their place in propagation) and every list
    // its order; a removed id that comes back is a new node at the end with
    // an empty list. Returns the number of edges removed. Costs one pass over
    // the edges and O(nodes); throws std::bad_alloc before changing anything.
    size_t remove_nodes(std::span<const int64_t> ids);

    // Strengthens both edges of each pair (a, b), in order: a stored weight
    // w = q / 65535 becomes the quantisation of w + amount * (1 - w) (each
    // step rounded to float32), replacing it; a missing edge is created
    // with the quantisation of `amount`. A pair (a, a) updates its one edge
    // once. Afterwards every list of a pair's node that is longer than
    // max_fan_out is cut as prune_fan_out() cuts it. `amount` is in [0, 1]
    // (checked by the caller). Room is made before the first change, so
    // running out of memory (std::bad_alloc) leaves the edges as they were.
    void reinforce(std::span<const std::pair<int64_t, int64_t>> pairs, float amount);
    // Replaces every stored weight w = q / 65535 by the quantisation of
    // w * factor (rounded to float32) and removes every edge whose new
    // weight q / 65535 is below `floor`; lists keep their order and nodes
    // stay. Returns the number of edges removed. `factor` in [0, 1] and
    // `floor` >= 0 are checked by the caller.
    size_t decay_edges(float factor, double floor);

    // Replaces every node and edge (a loaded graph): `ids` become the nodes
    // in this order, node i owning the next `sizes[i]` entries of `targets`
    // and `weights`, which become the pools as they are (compacted, no
    // room to spare). The caller has checked the lists: sizes summing to
    // targets.size() == weights.size() <= kMaxEdges, every target below
    // ids.size(), none twice in one list. Returns false, leaving the store
    // empty, when an id repeats. The settings stay. Throws std::bad_alloc
    // before changing anything.
    bool restore(std::vector<int64_t> ids, std::span<const uint32_t> sizes, std::vector<uint32_t> targets,
                 std::vector<uint16_t> weights);

    // Reading.
    size_t node_count() const { return nodes_.size(); }
    size_t edge_count() const { return live_edges_; }
    std::optional<uint32_t> find(int64_t id) const { return nodes_.find(id); }
    int64_t id_of(uint32_t index) const { return nodes_.id_of(index); }
    const std::vector<int64_t>& ids() const { return nodes_.ids(); }
    EdgeSpan edges(uint32_t index) const {
        const ListHeader& h = lists_[index];
        return EdgeSpan{targets_.data() + h.offset, weights_.data() + h.offset, h.size};
    }
    // (target id, stored weight) of `id`'s edges in list order; empty when
    // the node has none.
    std::vector<std::pair<int64_t, uint16_t>> edges_of(int64_t id) const;
    // The edges of each of `ids` in the order given (a repeated id again,
    // an unknown one has none), each node's in list order.
    std::vector<EdgeRecord> edge_records(std::span<const int64_t> ids) const;
    // The edges grouped by target, built by the first call after a change
    // of the edges (safe from several readers at once) and kept until the
    // next change.
    const IncomingEdges& incoming_edges() const { return incoming_.get(*this); }
    // Bytes held by the store's arrays (the incoming edges included).
    size_t memory_bytes() const;

private:
    struct ListHeader {
        uint32_t offset;
        uint32_t size;
        uint32_t capacity;
    };

    uint32_t node(int64_t id);
    // Gives every list room for the edges of `ends` (pairs of node indices,
    // an edge each way, none twice for a pair (a, a)) in one move.
    void make_room(std::span<const uint32_t> ends);
    // The stored weight of the edge source -> target, nullptr when absent.
    uint16_t* find_edge(uint32_t source, uint32_t target);
    // Adds an edge known to be absent, moving the list when it is full.
    void append_edge(uint32_t source, uint32_t target, uint16_t weight);
    void insert_edge(uint32_t source, uint32_t target, uint16_t weight);
    // Cuts one list to its max_fan_out strongest edges (see prune_fan_out);
    // `scratch` is reused from list to list.
    struct PruneEdge {
        uint16_t weight;
        uint32_t target;
    };
    void prune_list(ListHeader& list, std::vector<PruneEdge>& scratch);
    // Moves the list of `index` to fresh room for `capacity` edges at the end
    // of the pools.
    void relocate(uint32_t index, uint64_t capacity);
    void compact_if_wasteful();

    NodeTable nodes_;
    std::vector<ListHeader> lists_;  // by node index
    std::vector<uint32_t> targets_;  // pool of target indices
    std::vector<uint16_t> weights_;  // pool of quantised weights, parallel to targets_
    size_t live_edges_ = 0;
    IncomingCache incoming_;  // cleared by every method that changes edges or nodes
};

}  // namespace tovi::graph
