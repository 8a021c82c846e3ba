// Graph store internals: node table, list order, pruning order, pool reuse.
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "check.h"
#include "graph/graph_store.h"
#include "graph/node_table.h"

namespace {

using tovi::graph::Connection;
using tovi::graph::GraphStore;
using tovi::graph::NodeTable;
using Edges = std::vector<std::pair<int64_t, uint16_t>>;

using tovi::testing::check;

// Seeds of 0 take away any help from hashing randomness, so spreading the ids rests on the table's
// own mixing and probing.
void node_table_interns_every_id_once() {
    // Ids that share their low 32 bits, extremes, and enough to grow the table
    // several times; a fixed seed of 0 must still keep them apart.
    NodeTable table(0, 0);
    std::vector<int64_t> ids = {INT64_MIN, INT64_MAX, -1, 0, 1, int64_t{1} << 32, (int64_t{1} << 32) + 1};
    std::mt19937_64 rng(3);
    // Shifting by up to 39 bits makes many ids share zeroed low bits. It can also produce repeats,
    // which must get back the index first given.
    for (int i = 0; i < 50000; ++i) ids.push_back(static_cast<int64_t>(rng()) << (i % 40));
    std::vector<uint32_t> index;
    for (int64_t id : ids) index.push_back(table.intern(id));
    bool ok = true;
    for (size_t i = 0; i < ids.size(); ++i) {
        // Each id must round-trip three ways: found at its index, recovered from the index, and
        // re-interned without getting a new one.
        ok &= table.find(ids[i]) == index[i] && table.id_of(index[i]) == ids[i] && table.intern(ids[i]) == index[i];
    }
    check(ok, "every id maps to one index and back");
    // The first seven ids are distinct and interned first, so they take indices 0 to 6 in order.
    check(index[0] == 0 && index[6] == 6, "indices in first-seen order");
    check(!table.find(12345678912345LL).has_value(), "unknown id not found");
    table.clear();
    // After clear, indices start again at 0.
    check(table.size() == 0 && !table.find(1).has_value() && table.intern(9) == 0, "clear forgets the ids");
}

void list_order_and_keep_the_stronger() {
    GraphStore g(1, 2);
    g.add_single_edge(1, 5, 0.1f);
    g.add_single_edge(1, 6, 0.2f);
    // Weights are kept as 16-bit values scaled to 65535. The repeat replaces 0.1 with 0.9, checked
    // as 58981 in the first slot.
    g.add_single_edge(1, 5, 0.9f);  // raised in place
    g.add_single_edge(1, 7, 0.0f);
    // 0.05 is below the stored 0.2 (13107), so the edge keeps both its weight and its place.
    g.add_single_edge(1, 6, 0.05f);  // weaker: ignored
    for (int t = 8; t < 20; ++t) g.add_single_edge(1, t, 0.5f);  // grows past several capacities
    Edges edges = g.edges_of(1);
    // 15 is the 3 distinct early targets plus the 12 from the loop, all in first-insertion order.
    check(edges.size() == 15 && edges[0] == Edges::value_type{5, 58981} && edges[1] == Edges::value_type{6, 13107} &&
              edges[2] == Edges::value_type{7, 0} && edges[3].first == 8 && edges[14].first == 19,
          "insertion order kept, repeat raises in place");
    // add_single_edge writes only the source's list; target 5 gets no reverse edge.
    check(g.edges_of(5).empty() && g.edge_count() == 15, "single edges go one way");
}

void pruning_is_stable_and_appends_after() {
    GraphStore g(1, 2);
    g.max_fan_out = 3;
    g.add_single_edge(1, 10, 0.2f);
    g.add_single_edge(1, 11, 0.7f);
    g.add_single_edge(1, 12, 0.2f);
    g.add_single_edge(1, 13, 0.7f);
    g.add_single_edge(1, 14, 0.2f);
    // An empty batch adds nothing, but it still prunes lists above max_fan_out. That is the only
    // pruning single edges get.
    g.batch_add_connections({});
    Edges edges = g.edges_of(1);
    // Of five edges, the two at 0.7 (11 before 13) come first, then the first of the three at 0.2
    // in list order, which is 10.
    check(edges.size() == 3 && edges[0].first == 11 && edges[1].first == 13 && edges[2].first == 10,
          "strongest first, ties in list order");
    // The pruned list now holds 3 edges. The new edge goes to its end even at weight 1.0, and the
    // list may exceed the limit until the next batch.
    g.add_single_edge(1, 15, 1.0f);
    edges = g.edges_of(1);
    check(edges.size() == 4 && edges[3].first == 15, "later edges go after the pruned list");
    g.max_fan_out = 10;
    g.batch_add_connections({});
    check(g.edges_of(1).size() == 4 && g.edges_of(1)[3].first == 15, "lists within the limit are untouched");
}

void batch_matches_single_inserts_and_compacts() {
    // A batch equals its connections inserted one by one in both directions
    // followed by pruning, and leaves little unused room behind.
    std::mt19937 rng(11);
    std::vector<Connection> batch;
    for (int i = 0; i < 20000; ++i) {
        batch.push_back(Connection{static_cast<int64_t>(rng() % 2000), static_cast<int64_t>(rng() % 2000),
                                   static_cast<float>(rng() % 1000) / 999.0f});
    }
    // Different seeds per store show that list contents do not depend on the hash seeds.
    GraphStore a(5, 6), b(7, 8);
    a.max_fan_out = b.max_fan_out = 12;
    a.batch_add_connections(batch);
    for (const Connection& c : batch) {
        b.add_single_edge(c.source, c.target, c.weight);
        // Each batch connection becomes an edge in both directions, so the single-insert copy adds
        // both.
        b.add_single_edge(c.target, c.source, c.weight);
    }
    b.batch_add_connections({});
    bool same = a.node_count() == b.node_count() && a.edge_count() == b.edge_count();
    for (int64_t n = 0; n < 2000; ++n) same &= a.edges_of(n) == b.edges_of(n);
    check(same, "batch equals single inserts plus pruning");
    // Twelve bytes per edge bounds the pool plus any room left after pruning.
    check(a.memory_bytes() < a.edge_count() * 12, "pool stays compact after pruning");
    // A second batch on top keeps the rule.
    std::vector<Connection> more(batch.begin(), batch.begin() + 5000);
    // Weight 1.0 raises repeated edges above their old weights, which changes which edges survive
    // the next pruning.
    for (Connection& c : more) c.weight = 1.0f;
    a.batch_add_connections(more);
    b.batch_add_connections(more);
    for (int64_t n = 0; n < 2000; ++n) same &= a.edges_of(n) == b.edges_of(n);
    check(same, "second batch equals single inserts plus pruning");
    a.clear_graph();
    // clear_graph drops nodes and edges but keeps the max_fan_out setting.
    check(a.node_count() == 0 && a.edge_count() == 0 && a.edges_of(1).empty() && a.max_fan_out == 12, "clear");
    a.batch_add_connections(batch);
    // A fresh store with other seeds is the reference; reusing a cleared store must give the same
    // lists.
    GraphStore c(9, 9);
    c.max_fan_out = 12;
    c.batch_add_connections(batch);
    bool refilled = a.edge_count() == c.edge_count();
    for (int64_t n = 0; n < 2000; ++n) refilled &= a.edges_of(n) == c.edges_of(n);
    check(refilled, "refill after clear equals a fresh store");
}

}  // namespace

int main() {
    node_table_interns_every_id_once();
    list_order_and_keep_the_stronger();
    pruning_is_stable_and_appends_after();
    batch_matches_single_inserts_and_compacts();
    return tovi::testing::finish("graph_store_test");
}
