// The graph's journal records.
#include "store/graph_records.h"

#include <string>
#include <vector>

#include "store/payload.h"

namespace tovi::store {

namespace {

// Every parse failure in replay_graph_record ends here, so the error names the sequence number of
// the record that could not be read.
Error invalid_record(const RecordView& record) {
    return Error("日志记录无效: 序号 " + std::to_string(record.sequence));
}

// Pairs the record kind's numeric value with the bytes the writer holds, as returned by take();
// each builder below ends through it.
JournalRecord make(GraphRecord kind, PayloadWriter& out) { return {static_cast<uint32_t>(kind), out.take()}; }

}  // namespace

// The payload is the two ids, then the weight, in the order replay_graph_record reads them back.
JournalRecord add_edge_record(int64_t source, int64_t target, float weight) {
    PayloadWriter out;
    out.put(source);
    out.put(target);
    out.put(weight);
    return make(GraphRecord::AddEdge, out);
}

JournalRecord add_connections_record(std::span<const graph::Connection> connections) {
    PayloadWriter out;
    // The reservation counts 8 bytes for the count and 20 per connection (two int64 ids and a
    // float weight), the same 20 the replay uses to bound the count.
    out.reserve(8 + connections.size() * 20);
    out.put<uint64_t>(connections.size());
    for (const graph::Connection& c : connections) {
        out.put(c.source);
        out.put(c.target);
        out.put(c.weight);
    }
    return make(GraphRecord::AddConnections, out);
}

// The count goes first so that replay can ask get_array for exactly that many ids.
JournalRecord remove_nodes_record(std::span<const int64_t> ids) {
    PayloadWriter out;
    out.put<uint64_t>(ids.size());
    out.put_array(ids.data(), ids.size());
    return make(GraphRecord::RemoveNodes, out);
}

// A Clear record has an empty payload; its replay needs in.done() at once, so any byte at all
// makes the record invalid.
JournalRecord clear_record() {
    PayloadWriter out;
    return make(GraphRecord::Clear, out);
}

JournalRecord configure_record(uint64_t max_active_nodes, uint64_t max_fan_out) {
    PayloadWriter out;
    out.put(max_active_nodes);
    out.put(max_fan_out);
    return make(GraphRecord::Configure, out);
}

// Reserves 12 bytes for the count and the trailing float amount, plus 16 per pair; the amount is
// written after every pair, so replay must read all pairs before it.
JournalRecord reinforce_record(std::span<const std::pair<int64_t, int64_t>> pairs, float amount) {
    PayloadWriter out;
    out.reserve(12 + pairs.size() * 16);
    out.put<uint64_t>(pairs.size());
    for (const auto& [a, b] : pairs) {
        out.put(a);
        out.put(b);
    }
    out.put(amount);
    return make(GraphRecord::Reinforce, out);
}

// The factor goes in as a float and the floor as a double, read back in that order.
JournalRecord decay_edges_record(float factor, double floor) {
    PayloadWriter out;
    out.put(factor);
    out.put(floor);
    return make(GraphRecord::DecayEdges, out);
}

// Each case reads the whole payload and needs in.done(), so trailing bytes also reject the record;
// the graph is called only after parsing succeeds, which is why a bad record changes nothing. A
// break leaves the switch for the error at the end.
Status replay_graph_record(graph::GraphStore& graph, const RecordView& record) {
    PayloadReader in(record.payload);
    switch (static_cast<GraphRecord>(record.kind)) {
        case GraphRecord::AddEdge: {
            int64_t source = 0, target = 0;
            float weight = 0.0f;
            if (!in.get(source) || !in.get(target) || !in.get(weight) || !in.done()) break;
            graph.add_single_edge(source, target, weight);
            return Ok{};
        }
        case GraphRecord::AddConnections: {
            uint64_t count = 0;
            // Each connection takes 20 bytes, so a count above payload/20 cannot be filled; it is
            // refused before the vector is sized, so a damaged count never sets the allocation.
            // Example: a 48-byte payload allows 48/20 = 2, and a count of 3 fails here.
            if (!in.get(count) || count > record.payload.size() / 20) break;
            std::vector<graph::Connection> connections(static_cast<size_t>(count));
            bool whole = true;
            // `whole` short-circuits, so once one read fails no later read is tried, and the
            // failure is caught after the loop.
            for (graph::Connection& c : connections) whole = whole && in.get(c.source) && in.get(c.target) && in.get(c.weight);
            if (!whole || !in.done()) break;
            graph.batch_add_connections(connections);
            return Ok{};
        }
        case GraphRecord::RemoveNodes: {
            uint64_t count = 0;
            std::vector<int64_t> ids;
            if (!in.get(count) || !in.get_array(count, ids) || !in.done()) break;
            graph.remove_nodes(ids);
            return Ok{};
        }
        case GraphRecord::Clear:
            if (!in.done()) break;
            graph.clear_graph();
            return Ok{};
        case GraphRecord::Configure: {
            uint64_t max_active_nodes = 0, max_fan_out = 0;
            if (!in.get(max_active_nodes) || !in.get(max_fan_out) || !in.done()) break;
            // Configure sets the two limits as fields directly, with no graph call.
            graph.max_active_nodes = max_active_nodes;
            graph.max_fan_out = max_fan_out;
            return Ok{};
        }
        case GraphRecord::Reinforce: {
            uint64_t count = 0;
            // The same bound as for connections, with 16 bytes per (a, b) pair.
            if (!in.get(count) || count > record.payload.size() / 16) break;
            std::vector<std::pair<int64_t, int64_t>> pairs(static_cast<size_t>(count));
            bool whole = true;
            for (auto& [a, b] : pairs) whole = whole && in.get(a) && in.get(b);
            float amount = 0.0f;
            // The amount must lie in [0, 1]; written as !(x >= 0 && x <= 1), a NaN amount is
            // refused too, because both comparisons with NaN are false.
            if (!whole || !in.get(amount) || !in.done() || !(amount >= 0.0f && amount <= 1.0f)) break;
            graph.reinforce(pairs, amount);
            return Ok{};
        }
        case GraphRecord::DecayEdges: {
            float factor = 0.0f;
            double floor = 0.0;
            // The factor must be in [0, 1] and the floor at least 0; the negated form also refuses
            // NaN in either value.
            if (!in.get(factor) || !in.get(floor) || !in.done() || !(factor >= 0.0f && factor <= 1.0f) ||
                !(floor >= 0.0)) {
                break;
            }
            graph.decay_edges(factor, floor);
            return Ok{};
        }
    }
    // Reached by every break above, and by a kind value that matches no enumerator.
    return invalid_record(record);
}

}  // namespace tovi::store
