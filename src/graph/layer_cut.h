// The layer limit of a propagation step: of the active nodes, only the
// `limit` with the highest scores stay; equal scores (+0.0 and -0.0 count as
// equal) go to the smaller node id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tovi::graph {

// A node taking part in a step: its dense index and its score.
struct ActiveNode {
    uint32_t index;
    float score;
};

// Keeps the `limit` best entries of `active` in place, in their order.
// Scores must not be NaN. `id_of(index)` gives a node's id; it is asked only
// for the entries whose scores sit near the cut.
void cut_to_layer_limit(std::vector<ActiveNode>& active, uint64_t limit,
                        const std::function<int64_t(uint32_t)>& id_of);

}  // namespace tovi::graph
