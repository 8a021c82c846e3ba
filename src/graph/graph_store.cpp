// Edge insertion (keep the stronger weight), fan-out pruning and the pools.
#include "graph/graph_store.h"

#include <algorithm>
#include <new>

#include "support/allocation_failure.h"

namespace tovi::graph {

// GraphStore keeps each node's outgoing edges in two parallel pools, targets_ and weights_, where
// a ListHeader gives a list's offset, size and capacity within them. node() turns ids into dense
// indices and keeps lists_ one header per index. A list that outgrows its slice is copied by
// relocate() to the end of the pools, leaving the old slice as waste until compact_if_wasteful()
// rewrites everything back to back. Batch insertion reserves room once, inserts both directions
// while keeping the stronger weight, then prunes each list to its max_fan_out strongest edges.
// Each mutating entry clears incoming_ before touching edges.
uint16_t quantize_weight(float w) {
    // Comparisons with NaN are false, so NaN passes both clamps and is caught
    // by the final test.
    if (w < 0.0f) w = 0.0f;
    if (w > 1.0f) w = 1.0f;
    float scaled = w * 65535.0f;
    if (scaled < 0.0f) scaled = 0.0f;
    if (scaled > 65535.0f) scaled = 65535.0f;
    if (!(scaled >= 0.0f)) return 0;
    // Examples: 1.0 gives 65535, 0.5 gives 32767 (32767.5 truncated), and negative or NaN input
    // gives 0.
    return static_cast<uint16_t>(scaled);  // truncation toward zero
}

uint32_t GraphStore::node(int64_t id) {
    const uint32_t index = nodes_.intern(id);
    // A new id receives index lists_.size(), so appending an empty header here keeps lists_
    // indexed by node.
    if (index == lists_.size()) lists_.push_back(ListHeader{0, 0, 0});
    return index;
}

void GraphStore::relocate(uint32_t index, uint64_t capacity) {
    // The new slice starts at the current pool end; the list's old slice stays behind as waste.
    const size_t offset = targets_.size();
    // Offsets are 32-bit: beyond that the pools would hold over 24 GB anyway.
    if (capacity > UINT32_MAX || offset + capacity > UINT32_MAX) {
        throw AllocationFailure("the edge pools (2**32 edges at most)");
    }
    targets_.resize(offset + capacity);
    weights_.resize(offset + capacity);
    ListHeader& h = lists_[index];
    // The header is looked up only after the resizes, and the copies run within the grown vectors.
    std::copy_n(targets_.begin() + h.offset, h.size, targets_.begin() + static_cast<ptrdiff_t>(offset));
    std::copy_n(weights_.begin() + h.offset, h.size, weights_.begin() + static_cast<ptrdiff_t>(offset));
    h.offset = static_cast<uint32_t>(offset);
    h.capacity = static_cast<uint32_t>(capacity);
}

uint16_t* GraphStore::find_edge(uint32_t source, uint32_t target) {
    const ListHeader& h = lists_[source];
    const uint32_t* begin = targets_.data() + h.offset;
    const uint32_t* found = std::find(begin, begin + h.size, target);
    if (found == begin + h.size) return nullptr;
    return &weights_[h.offset + static_cast<size_t>(found - begin)];
}

void GraphStore::append_edge(uint32_t source, uint32_t target, uint16_t weight) {
    // This is a copy of the header; it is re-read after relocate(), which rewrites lists_[source].
    ListHeader h = lists_[source];
    if (h.size == h.capacity) {
        // Capacity 0 or 1 becomes 4; after that it doubles: 4, 8, 16.
        relocate(source, h.capacity < 2 ? 4 : uint64_t{h.capacity} * 2);
        h = lists_[source];
    }
    targets_[h.offset + h.size] = target;
    weights_[h.offset + h.size] = weight;
    // The stored header is incremented, not the local copy.
    ++lists_[source].size;
    ++live_edges_;
}

void GraphStore::insert_edge(uint32_t source, uint32_t target, uint16_t weight) {
    if (uint16_t* stored = find_edge(source, target)) {
        // A duplicate pair never adds a second edge; only a stronger weight replaces the stored
        // one.
        if (weight > *stored) *stored = weight;
        return;
    }
    append_edge(source, target, weight);
}

void GraphStore::add_single_edge(int64_t source, int64_t target, float weight) {
    incoming_.clear();
    const uint32_t s = node(source);
    const uint32_t t = node(target);
    insert_edge(s, t, quantize_weight(weight));
}

void GraphStore::make_room(std::span<const uint32_t> ends) {
    // This counts edges each list may gain. A self-loop counts once, because its reverse insertion
    // is the same edge.
    std::vector<uint32_t> incoming(lists_.size(), 0);
    for (size_t i = 0; i + 1 < ends.size(); i += 2) {
        ++incoming[ends[i]];
        if (ends[i + 1] != ends[i]) ++incoming[ends[i + 1]];
    }
    size_t growth = 0;
    for (size_t n = 0; n < lists_.size(); ++n) {
        const uint64_t need = uint64_t{lists_[n].size} + incoming[n];
        // Each list that must move needs its whole new size, since relocate() copies the entire
        // list to the pool end.
        if (need > lists_[n].capacity) growth += need;
    }
    // Reserving the total once keeps the pools from reallocating during the relocations below.
    targets_.reserve(targets_.size() + growth);
    weights_.reserve(weights_.size() + growth);
    for (size_t n = 0; n < lists_.size(); ++n) {
        const uint64_t need = uint64_t{lists_[n].size} + incoming[n];
        // The list moves to its exact need rather than doubling.
        if (need > lists_[n].capacity) relocate(static_cast<uint32_t>(n), need);
    }
}

void GraphStore::batch_add_connections(std::span<const Connection> connections) {
    incoming_.clear();
    // Intern both ends first so every list can be given its room in one move
    // instead of doubling its way up.
    std::vector<uint32_t> ends(connections.size() * 2);
    for (size_t i = 0; i < connections.size(); ++i) {
        ends[2 * i] = node(connections[i].source);
        ends[2 * i + 1] = node(connections[i].target);
    }
    make_room(ends);
    for (size_t i = 0; i < connections.size(); ++i) {
        const uint16_t q = quantize_weight(connections[i].weight);
        insert_edge(ends[2 * i], ends[2 * i + 1], q);
        // For a self-loop, this second call finds the edge the first call made.
        insert_edge(ends[2 * i + 1], ends[2 * i], q);
    }
    // Pruning runs after every insertion, so it compares the final weights.
    prune_fan_out();
    compact_if_wasteful();
}

void GraphStore::prune_fan_out() {
    incoming_.clear();
    std::vector<PruneEdge> scratch;
    for (ListHeader& h : lists_) prune_list(h, scratch);
}

void GraphStore::prune_list(ListHeader& h, std::vector<PruneEdge>& scratch) {
    if (h.size <= max_fan_out) return;
    scratch.resize(h.size);
    for (uint32_t i = 0; i < h.size; ++i) scratch[i] = PruneEdge{weights_[h.offset + i], targets_[h.offset + i]};
    // Sorting is by descending weight; stable order keeps earlier positions first among equal
    // weights.
    std::stable_sort(scratch.begin(), scratch.end(), [](const PruneEdge& a, const PruneEdge& b) { return a.weight > b.weight; });
    const auto kept = static_cast<uint32_t>(max_fan_out);  // < h.size, so it fits
    for (uint32_t i = 0; i < kept; ++i) {
        weights_[h.offset + i] = scratch[i].weight;
        targets_[h.offset + i] = scratch[i].target;
    }
    // The freed slots stay in the list's capacity; they count as waste because waste is pool size
    // minus live edges.
    live_edges_ -= h.size - kept;
    h.size = kept;
}

void GraphStore::compact_if_wasteful() {
    const size_t waste = targets_.size() - live_edges_;
    // With 100,000 live edges, compaction starts once waste exceeds 29,096 slots.
    if (waste <= live_edges_ / 4 + 4096) return;
    // Rewrite the lists back to back in node order with no spare room; the
    // next edge a list receives moves it again, doubling.
    std::vector<uint32_t> targets;
    std::vector<uint16_t> weights;
    targets.reserve(live_edges_);
    weights.reserve(live_edges_);
    for (ListHeader& h : lists_) {
        const auto offset = static_cast<uint32_t>(targets.size());
        targets.insert(targets.end(), targets_.begin() + h.offset, targets_.begin() + h.offset + h.size);
        weights.insert(weights.end(), weights_.begin() + h.offset, weights_.begin() + h.offset + h.size);
        h.offset = offset;
        h.capacity = h.size;
    }
    targets_.swap(targets);
    weights_.swap(weights);
}

void GraphStore::clear_graph() {
    incoming_.clear();
    nodes_.clear();
    lists_.clear();
    lists_.shrink_to_fit();
    targets_.clear();
    targets_.shrink_to_fit();
    weights_.clear();
    weights_.shrink_to_fit();
    live_edges_ = 0;
}

bool GraphStore::restore(std::vector<int64_t> ids, std::span<const uint32_t> sizes, std::vector<uint32_t> targets,
                         std::vector<uint16_t> weights) {
    incoming_.clear();
    // Lists are laid out back to back with no spare room, so targets and weights must hold the sum
    // of sizes.
    std::vector<ListHeader> lists(sizes.size());
    uint32_t offset = 0;
    for (size_t n = 0; n < sizes.size(); ++n) {
        lists[n] = ListHeader{offset, sizes[n], sizes[n]};
        offset += sizes[n];
    }
    if (!nodes_.assign(std::move(ids))) {
        // A failed id assignment leaves an empty graph rather than a partial one.
        clear_graph();
        return false;
    }
    lists_.swap(lists);
    targets_.swap(targets);
    weights_.swap(weights);
    live_edges_ = targets_.size();
    return true;
}

std::vector<std::pair<int64_t, uint16_t>> GraphStore::edges_of(int64_t id) const {
    std::vector<std::pair<int64_t, uint16_t>> out;
    const std::optional<uint32_t> index = nodes_.find(id);
    if (!index) return out;
    const EdgeSpan span = edges(*index);
    for (uint32_t i = 0; i < span.size; ++i) out.emplace_back(nodes_.id_of(span.targets[i]), span.weights[i]);
    return out;
}

std::vector<EdgeRecord> GraphStore::edge_records(std::span<const int64_t> ids) const {
    // Counted first so the records take one allocation of their exact size.
    constexpr uint32_t kUnknown = UINT32_MAX;  // never an index (see NodeTable::intern)
    // kUnknown marks ids with no node; those ids produce no records.
    std::vector<uint32_t> found(ids.size(), kUnknown);
    size_t total = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (const std::optional<uint32_t> index = nodes_.find(ids[i])) {
            found[i] = *index;
            total += lists_[*index].size;
        }
    }
    std::vector<EdgeRecord> out;
    out.reserve(total);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (found[i] == kUnknown) continue;
        const EdgeSpan span = edges(found[i]);
        for (uint32_t e = 0; e < span.size; ++e) {
            out.push_back(EdgeRecord{ids[i], nodes_.id_of(span.targets[e]), span.weights[e]});
        }
    }
    return out;
}

size_t GraphStore::memory_bytes() const {
    // Capacities are summed, not sizes, so reserved spare room counts toward memory.
    return nodes_.memory_bytes() + lists_.capacity() * sizeof(ListHeader) + targets_.capacity() * sizeof(uint32_t) +
           weights_.capacity() * sizeof(uint16_t) + incoming_.memory_bytes();
}

}  // namespace tovi::graph
