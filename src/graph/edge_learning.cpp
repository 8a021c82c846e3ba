// Edges that learn: reinforcement of pairs used together and decay of every
// stored weight, both through the store's 16-bit quantisation.
#include <algorithm>
#include <vector>

#include "graph/graph_store.h"

namespace tovi::graph {

namespace {

// w + amount * (1 - w), each step rounded to float32.
float reinforced(float w, float amount) {
    const float room = 1.0f - w;
    const float gain = amount * room;
    return w + gain;
}

}  // namespace

void GraphStore::reinforce(std::span<const std::pair<int64_t, int64_t>> pairs, float amount) {
    incoming_.clear();
    std::vector<uint32_t> ends(pairs.size() * 2);
    for (size_t i = 0; i < pairs.size(); ++i) {
        ends[2 * i] = node(pairs[i].first);
        ends[2 * i + 1] = node(pairs[i].second);
    }
    // Room for every edge that may be new, so no list moves (and nothing
    // can fail) once weights start to change.
    make_room(ends);

    const uint16_t created = quantize_weight(amount);
    const auto strengthen = [&](uint32_t source, uint32_t target) {
        if (uint16_t* stored = find_edge(source, target)) {
            *stored = quantize_weight(reinforced(dequantize_weight(*stored), amount));
        } else {
            append_edge(source, target, created);
        }
    };
    for (size_t i = 0; i < ends.size(); i += 2) {
        strengthen(ends[i], ends[i + 1]);
        if (ends[i + 1] != ends[i]) strengthen(ends[i + 1], ends[i]);
    }

    // Only the lists of the pairs' nodes changed; each is cut once.
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    std::vector<PruneEdge> scratch;
    for (const uint32_t n : ends) prune_list(lists_[n], scratch);
    compact_if_wasteful();
}

size_t GraphStore::decay_edges(float factor, double floor) {
    incoming_.clear();
    // The new weight depends only on the old one: one table of the 65,536
    // outcomes, then a lookup per edge. An edge stays when its new weight
    // reaches `floor`; q / 65535 grows with q, so that is a smallest q.
    std::vector<uint16_t> decayed(65536);
    for (uint32_t q = 0; q < 65536; ++q) {
        const float w = dequantize_weight(static_cast<uint16_t>(q));
        decayed[q] = quantize_weight(w * factor);
    }
    uint32_t lowest_kept = 0;
    while (lowest_kept < 65536 && static_cast<double>(dequantize_weight(static_cast<uint16_t>(lowest_kept))) < floor) {
        ++lowest_kept;
    }

    size_t removed = 0;
    for (ListHeader& h : lists_) {
        uint32_t* targets = targets_.data() + h.offset;
        uint16_t* weights = weights_.data() + h.offset;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < h.size; ++i) {
            const uint16_t q = decayed[weights[i]];
            targets[kept] = targets[i];
            weights[kept] = q;
            kept += q >= lowest_kept ? 1u : 0u;
        }
        removed += h.size - kept;
        h.size = kept;
    }
    live_edges_ -= removed;
    compact_if_wasteful();
    return removed;
}

}  // namespace tovi::graph
