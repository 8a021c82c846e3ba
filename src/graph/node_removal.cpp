// Removing nodes: the node table closes up around them and every list drops
// the edges that point at them, in one pass over the edges.
#include <new>
#include <vector>

#include "graph/graph_store.h"

namespace tovi::graph {

size_t GraphStore::remove_nodes(std::span<const int64_t> ids) {
    incoming_.clear();
    // new_index maps every present index to the one it has afterwards; it is
    // only built once some id is known, so unknown ids cost a lookup each.
    std::vector<uint32_t> new_index;
    for (int64_t id : ids) {
        const std::optional<uint32_t> index = nodes_.find(id);
        if (!index) continue;
        if (new_index.empty()) new_index.assign(nodes_.size(), 0);
        new_index[*index] = kDropped;
    }
    if (new_index.empty()) return 0;
    uint32_t next = 0;
    for (uint32_t& n : new_index) n = n == kDropped ? kDropped : next++;

    // The last step that may fail; the rest only moves data in place (the
    // compaction at the end is optional).
    nodes_.drop(new_index);

    // Survivors' lists are filtered in place and renumbered in the same pass;
    // a removed node's list is abandoned room for the compaction below.
    size_t kept_edges = 0;
    size_t kept_lists = 0;
    for (size_t n = 0; n < lists_.size(); ++n) {
        if (new_index[n] == kDropped) continue;
        ListHeader h = lists_[n];
        uint32_t* targets = targets_.data() + h.offset;
        uint16_t* weights = weights_.data() + h.offset;
        // Up to the first edge that goes, only targets change; weights are
        // read and written only behind it, which spares most of that traffic
        // when few nodes go.
        uint32_t i = 0;
        for (; i < h.size; ++i) {
            const uint32_t target = new_index[targets[i]];
            if (target == kDropped) break;
            targets[i] = target;
        }
        uint32_t kept = i;
        for (; i < h.size; ++i) {
            // Written unconditionally and kept by advancing the cursor, so the
            // loop has no branch on which edges go.
            const uint32_t target = new_index[targets[i]];
            const uint16_t weight = weights[i];
            targets[kept] = target;
            weights[kept] = weight;
            kept += target != kDropped ? 1u : 0u;
        }
        h.size = kept;
        lists_[kept_lists++] = h;
        kept_edges += kept;
    }
    lists_.resize(kept_lists);

    const size_t removed = live_edges_ - kept_edges;
    live_edges_ = kept_edges;
    try {
        compact_if_wasteful();
        if (lists_.capacity() / 4 >= lists_.size()) lists_.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        // The removal is complete either way; the unused room is reclaimed
        // by a later compaction.
    }
    return removed;
}

}  // namespace tovi::graph
