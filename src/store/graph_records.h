// The journal records of the graph: one kind per write method, holding its
// arguments as converted, replayed by the same graph calls (which are
// deterministic: the same calls in the same order give the same graph).
//
// A new write method adds a kind here, its builder, and its case in
// replay_graph_record.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "graph/graph_store.h"
#include "store/record.h"
#include "support/error.h"

namespace tovi::store {

enum class GraphRecord : uint32_t {
    AddEdge = 1,         // source, target, weight (float32)
    AddConnections = 2,  // count, then (source, target, weight) each
    RemoveNodes = 3,     // count, ids
    Clear = 4,           // nothing
    Configure = 5,       // max_active_nodes, max_fan_out
    Reinforce = 6,       // count, then (a, b) pairs, then the amount (float32)
    DecayEdges = 7,      // factor (float32), floor (float64)
};

JournalRecord add_edge_record(int64_t source, int64_t target, float weight);
JournalRecord add_connections_record(std::span<const graph::Connection> connections);
JournalRecord remove_nodes_record(std::span<const int64_t> ids);
JournalRecord clear_record();
JournalRecord configure_record(uint64_t max_active_nodes, uint64_t max_fan_out);
JournalRecord reinforce_record(std::span<const std::pair<int64_t, int64_t>> pairs, float amount);
JournalRecord decay_edges_record(float factor, double floor);

// Applies one record to `graph`; a record that does not parse fails
// ("日志记录无效: 序号 {}") and changes nothing.
Status replay_graph_record(graph::GraphStore& graph, const RecordView& record);

}  // namespace tovi::store
