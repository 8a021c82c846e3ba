// Node removal: the store after remove_nodes equals the old one with the
// removed nodes and every edge to them struck out, node order included.
#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "check.h"
#include "graph/graph_store.h"
#include "graph/node_table.h"

namespace {

using tovi::graph::Connection;
using tovi::graph::GraphStore;
using tovi::graph::kDropped;
using tovi::graph::NodeTable;
using Edges = std::vector<std::pair<int64_t, uint16_t>>;

using tovi::testing::check;
using tovi::testing::fail;

// Every node's list, in node order.
std::vector<Edges> snapshot(const GraphStore& g) {
    std::vector<Edges> lists;
    for (int64_t id : g.ids()) lists.push_back(g.edges_of(id));
    return lists;
}

// A store whose lists were moved about by growth, pruning and compaction.
GraphStore random_store(uint32_t seed, int nodes, int connections) {
    std::mt19937 rng(seed);
    GraphStore g(seed, seed + 1);
    g.max_fan_out = 9;
    std::vector<Connection> batch;
    for (int i = 0; i < connections; ++i) {
        batch.push_back(Connection{static_cast<int64_t>(rng() % static_cast<uint32_t>(nodes)) * 7 - 100,
                                   static_cast<int64_t>(rng() % static_cast<uint32_t>(nodes)) * 7 - 100,
                                   static_cast<float>(rng() % 1000) / 999.0f});
    }
    g.batch_add_connections(std::span(batch).first(batch.size() / 2));
    for (size_t i = batch.size() / 2; i < batch.size(); ++i) g.add_single_edge(batch[i].source, batch[i].target, batch[i].weight);
    return g;
}

// Removes `ids` and compares the store with the expected one worked out from
// the snapshot taken before.
void check_removal(GraphStore& g, const std::vector<int64_t>& ids, const char* what) {
    const std::vector<int64_t> old_ids = g.ids();
    const std::vector<Edges> old_lists = snapshot(g);
    const std::set<int64_t> gone(ids.begin(), ids.end());
    std::vector<int64_t> expected_ids;
    std::vector<Edges> expected_lists;
    size_t old_edges = 0, kept_edges = 0;
    for (size_t n = 0; n < old_ids.size(); ++n) {
        old_edges += old_lists[n].size();
        if (gone.count(old_ids[n])) continue;
        expected_ids.push_back(old_ids[n]);
        Edges kept;
        for (const auto& edge : old_lists[n]) {
            if (!gone.count(edge.first)) kept.push_back(edge);
        }
        kept_edges += kept.size();
        expected_lists.push_back(kept);
    }
    const size_t removed = g.remove_nodes(ids);
    bool ok = removed == old_edges - kept_edges && g.edge_count() == kept_edges && g.ids() == expected_ids &&
              snapshot(g) == expected_lists;
    for (int64_t id : gone) ok &= !g.find(id).has_value() && g.edges_of(id).empty();
    for (size_t n = 0; n < expected_ids.size(); ++n) ok &= g.find(expected_ids[n]) == n;
    if (!ok) fail("%s: store differs from the old one with the nodes struck out", what);
}

// Drops every id for which `gone` says so and checks the table against the
// expected column: survivors findable at their new index, dropped ones gone.
bool drop_and_check(NodeTable& table, std::vector<int64_t>& column, const std::vector<bool>& gone) {
    std::vector<uint32_t> new_index(column.size());
    std::vector<int64_t> kept;
    for (size_t i = 0; i < column.size(); ++i) {
        new_index[i] = gone[i] ? kDropped : static_cast<uint32_t>(kept.size());
        if (!gone[i]) kept.push_back(column[i]);
    }
    table.drop(new_index);
    bool ok = table.ids() == kept;
    for (size_t i = 0; i < column.size(); ++i) {
        ok &= gone[i] ? !table.find(column[i]).has_value() : table.find(column[i]) == new_index[i];
    }
    column = kept;
    return ok;
}

void node_table_drops_ids_from_full_chains() {
    // A seed of 0 and ids that share low bits make long probe chains, whose
    // entries the in-place deletion must move up without losing any; the
    // last round shrinks the table and rebuilds it.
    NodeTable table(0, 0);
    std::vector<int64_t> column;
    std::mt19937_64 rng(8);
    for (int i = 0; i < 40000; ++i) column.push_back(static_cast<int64_t>(rng()) << (i % 24));
    column.push_back(INT64_MIN);
    column.push_back(INT64_MAX);
    for (int64_t id : column) table.intern(id);
    std::sort(column.begin(), column.end());
    column.erase(std::unique(column.begin(), column.end()), column.end());
    column = table.ids();
    const size_t full_slots = table.memory_bytes();
    for (int round = 0; round < 4; ++round) {
        std::vector<bool> gone(column.size());
        for (size_t i = 0; i < gone.size(); ++i) gone[i] = rng() % (round == 3 ? 10 : 4) != 0;
        if (!drop_and_check(table, column, gone)) fail("drop round %d: ids lost or misplaced", round);
        // New ids land at the end, removed ones may come back.
        const int64_t fresh = static_cast<int64_t>(rng());
        if (table.intern(fresh) != column.size() || table.intern(column[0]) != 0) fail("intern after drop %d", round);
        column.push_back(fresh);
    }
    check(table.memory_bytes() < full_slots / 8, "a table that shrank much is rebuilt smaller");
    if (!drop_and_check(table, column, std::vector<bool>(column.size(), true)) || table.size() != 0) {
        fail("dropping every id");
    }
    check(table.intern(5) == 0 && table.find(5) == 0u, "an emptied table takes new ids");
}

void removal_strikes_out_nodes_and_edges() {
    GraphStore g = random_store(3, 400, 3000);
    std::mt19937 rng(4);
    std::vector<int64_t> ids = g.ids();
    std::shuffle(ids.begin(), ids.end(), rng);
    // One node, a repeated node with unknown ids around it, then a third of
    // the rest, then everything.
    check_removal(g, {ids[0]}, "one node");
    check_removal(g, {123456789, ids[1], ids[1], -5, ids[2]}, "repeated and unknown ids");
    check_removal(g, std::vector<int64_t>(ids.begin() + 3, ids.begin() + 3 + 130), "a third");
    check(g.memory_bytes() < g.edge_count() * 12 + (size_t{1} << 16), "abandoned room reclaimed");
    const size_t before = g.edge_count();
    check(g.remove_nodes(std::vector<int64_t>{ids[0], 987654321}) == 0 && g.edge_count() == before,
          "only absent ids: nothing changes");
    check_removal(g, g.ids(), "everything");
    check(g.node_count() == 0 && g.edge_count() == 0, "empty after removing everything");
}

void removed_node_comes_back_new() {
    GraphStore g(1, 2);
    g.add_single_edge(1, 2, 0.5f);
    g.add_single_edge(2, 3, 0.5f);
    g.add_single_edge(3, 2, 0.25f);
    g.add_single_edge(2, 4, 1.0f);
    check(g.remove_nodes(std::vector<int64_t>{2}) == 4, "own list and incoming edges counted");
    check(g.ids() == std::vector<int64_t>{1, 3, 4} && g.edges_of(1).empty() && g.edges_of(3).empty(),
          "no edge points at the removed node");
    g.add_single_edge(3, 2, 1.0f);
    check(g.ids() == std::vector<int64_t>{1, 3, 4, 2} && g.edges_of(2).empty() &&
              g.edges_of(3) == Edges{{2, 65535}},
          "a re-added id is interned at the end with an empty list");
    // Lists that lost edges keep their room and grow from there.
    for (int64_t t = 10; t < 40; ++t) g.add_single_edge(3, t, 0.5f);
    g.remove_nodes(std::vector<int64_t>{11, 12});
    for (int64_t t = 40; t < 45; ++t) g.add_single_edge(3, t, 0.5f);
    const Edges list = g.edges_of(3);
    bool ordered = list.size() == 34 && list[0].first == 2 && list[1].first == 10 && list[2].first == 13;
    for (size_t i = 3; i < list.size(); ++i) ordered &= list[i].first == list[i - 1].first + 1;
    check(ordered, "a filtered list keeps its order and takes new edges at its end");
}

void records_follow_the_given_order() {
    GraphStore g(1, 2);
    g.add_single_edge(5, 6, 1.0f);
    g.add_single_edge(5, 7, 0.5f);
    g.add_single_edge(6, 5, 0.0f);
    const std::vector<tovi::graph::EdgeRecord> records = g.edge_records(std::vector<int64_t>{6, 99, 5, 6, 7});
    const auto is = [](const tovi::graph::EdgeRecord& r, int64_t s, int64_t t, uint16_t w) {
        return r.source == s && r.target == t && r.weight == w;
    };
    check(records.size() == 4 && is(records[0], 6, 5, 0) && is(records[1], 5, 6, 65535) &&
              is(records[2], 5, 7, 32767) && is(records[3], 6, 5, 0),
          "records by given node order, repeats again, unknown and edgeless nodes give none");
}

}  // namespace

int main() {
    node_table_drops_ids_from_full_chains();
    removal_strikes_out_nodes_and_edges();
    removed_node_comes_back_new();
    records_follow_the_given_order();
    return tovi::testing::finish("graph_removal_test");
}
