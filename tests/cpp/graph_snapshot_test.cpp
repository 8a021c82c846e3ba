// Graph images: which bytes are written from the store's own arrays and
// which are copied, and the way back through a reader over memory (the path
// pickling takes), whole or in parts.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "graph/graph_store.h"
#include "snapshot/graph_snapshot.h"
#include "snapshot/image.h"
#include "snapshot/reader.h"

namespace {

using tovi::graph::Connection;
using tovi::graph::GraphStore;
using tovi::snapshot::Image;
using tovi::snapshot::Kind;
using tovi::snapshot::SnapshotReader;
using Edges = std::vector<std::pair<int64_t, uint16_t>>;

using tovi::testing::check;

// Collects every node's edge list in node order, so comparing two results compares ids' order,
// targets' order and the 16-bit weights, but not where the lists lie in the pools.
std::vector<Edges> lists_of(const GraphStore& g) {
    std::vector<Edges> lists;
    for (int64_t id : g.ids()) lists.push_back(g.edges_of(id));
    return lists;
}

// Equal stores must agree on node order, every list, the edge count and both settings. Pool layout
// is not compared, so a compacted store still equals a scattered one.
bool same_graph(const GraphStore& a, const GraphStore& b) {
    return a.ids() == b.ids() && lists_of(a) == lists_of(b) && a.edge_count() == b.edge_count() &&
           a.max_active_nodes == b.max_active_nodes && a.max_fan_out == b.max_fan_out;
}

// Pruned batches and single edges scattered over many lists: the pools are
// full of holes, lists of every length lie apart.
GraphStore scattered_store() {
    // A fixed seed gives the same scattered layout on every run, so the copy bounds below are
    // checked against a repeatable store.
    std::mt19937 rng(7);
    GraphStore g(1, 2);
    // An unusual value shows that the setting itself travels through the image, and not some
    // default.
    g.max_active_nodes = 123;
    // With 4000 connections over 900 ids and a limit of 5, the batch prunes most lists and leaves
    // holes in the pools.
    g.max_fan_out = 5;
    std::vector<Connection> batch;
    for (int i = 0; i < 4000; ++i) {
        batch.push_back(Connection{static_cast<int64_t>(rng() % 900), static_cast<int64_t>(rng() % 900),
                                   static_cast<float>(rng() % 1000) / 1000.0f});
    }
    g.batch_add_connections(batch);
    // Single edges are not pruned. They add sources up to 1199 that the batch never saw, and
    // targets from 0 down to -49. Many short lists grow apart from their first room.
    for (int i = 0; i < 3000; ++i) {
        g.add_single_edge(static_cast<int64_t>(rng() % 1200), -static_cast<int64_t>(rng() % 50), 0.5f);
    }
    // Node 5000's 40 targets make one list long enough to be written as its own piece; the last
    // test below looks for it.
    for (int64_t t = 0; t < 40; ++t) g.add_single_edge(5000, t, 0.25f);
    return g;
}

std::string file_bytes(const Image& image) {
    // The buffer is sized from the header's file length, and copy_image fills all of it with the
    // header and the sections.
    std::string bytes(image.header.file_length, '\0');
    tovi::snapshot::copy_image(image, bytes.data());
    return bytes;
}

GraphStore load_whole(const std::string& bytes) {
    // The whole file goes in as one view with no parts. On failure an empty store comes back, so
    // any same_graph check after it fails.
    auto reader = SnapshotReader::from_memory(bytes, {}, Kind::Graph, nullptr);
    if (!check(reader.ok(), "whole image opens")) return GraphStore();
    auto graph = tovi::snapshot::graph_from_snapshot(reader.value());
    if (!check(graph.ok(), "whole image loads")) return GraphStore();
    return std::move(graph.value());
}

// Counts the bytes the image had to copy into its own strings, as opposed to pieces that point
// into the store.
size_t scratch_bytes(const Image& image) {
    size_t total = 0;
    for (const std::string& s : image.scratch) total += s.size();
    return total;
}

void scattered_lists_round_trip_with_bounded_copies() {
    const GraphStore g = scattered_store();
    const Image image = tovi::snapshot::graph_image(g);
    const std::string bytes = file_bytes(image);
    check(same_graph(load_whole(bytes), g), "scattered store round trip");

    // A single piece whose data pointer is the node table's column proves the ids were not copied.
    check(image.sections[0].pieces.size() == 1 && image.sections[0].pieces[0].data() ==
                                                      reinterpret_cast<const char*>(g.ids().data()),
          "the ids are written from the node table's column");
    // Copies: the sizes, and runs of lists too short for a piece (each run
    // costs under 32 bytes, as a copy or as a piece entry of 16 bytes).
    size_t piece_count = 0;
    for (const auto& section : image.sections) piece_count += section.pieces.size();
    // Subtracting 4 bytes per node for the copied sizes leaves only the bytes copied for runs of
    // short lists.
    const size_t copied_lists = scratch_bytes(image) - 4 * g.node_count();
    check(copied_lists + 16 * piece_count <= 64 * g.node_count() + 32, "under 32 bytes per run and pool");
    // edges() gives a view of the list's targets inside the pool; its address range is what a
    // piece must cover.
    const auto long_list = g.edges(*g.find(5000));
    bool in_place = false;
    // Section 2 holds the target pool. The list is in place if some piece's byte range contains
    // all of its targets.
    for (std::string_view piece : image.sections[2].pieces) {
        in_place |= piece.data() <= reinterpret_cast<const char*>(long_list.targets) &&
                    reinterpret_cast<const char*>(long_list.targets + long_list.size) <= piece.data() + piece.size();
    }
    check(in_place, "a long list is written from the pool");
}

void loaded_store_is_compacted_and_written_in_one_piece() {
    // A loaded store has its lists laid end to end, so writing it again needs no gaps skipped and
    // no lists copied.
    const GraphStore loaded = load_whole(file_bytes(tovi::snapshot::graph_image(scattered_store())));
    const Image image = tovi::snapshot::graph_image(loaded);
    check(image.sections[2].pieces.size() == 1 && image.sections[3].pieces.size() == 1,
          "a compacted pool is one piece per section");
    check(scratch_bytes(image) == 4 * loaded.node_count(), "only the sizes are copied");
}

void parts_load_like_the_whole() {
    const GraphStore g = scattered_store();
    const std::string bytes = file_bytes(tovi::snapshot::graph_image(g));
    // The header is taken from a second image of the same store. Its offsets must match the bytes
    // of the first, as they do for an unchanged store.
    const tovi::snapshot::Header& header = tovi::snapshot::graph_image(g).header;
    std::vector<std::string_view> parts;
    // Each section is handed over as its own view at the header's offset and length, apart from
    // the header bytes.
    for (const auto& entry : header.sections) parts.push_back(std::string_view(bytes).substr(entry.offset, entry.length));
    auto reader = SnapshotReader::from_memory(std::string_view(bytes).substr(0, header.header_length), parts,
                                              Kind::Graph, nullptr);
    check(reader.ok(), "parts open");
    if (!reader.ok()) return;
    auto graph = tovi::snapshot::graph_from_snapshot(reader.value());
    check(graph.ok() && same_graph(graph.value(), g), "parts load the same graph");
}

void empty_store_round_trip() {
    GraphStore g;
    // Zero and UINT64_MAX are the ends of the settings' range, so neither may be clipped or
    // replaced on the way through.
    g.max_active_nodes = 0;
    g.max_fan_out = UINT64_MAX;
    GraphStore loaded = load_whole(file_bytes(tovi::snapshot::graph_image(g)));
    check(same_graph(loaded, g), "empty store with extreme settings");
    // The extreme ids show that a loaded empty store can intern ids again. A weight of 1.0 is
    // stored as 65535.
    loaded.add_single_edge(INT64_MIN, INT64_MAX, 1.0f);
    check(loaded.edges_of(INT64_MIN) == Edges{{INT64_MAX, 65535}}, "a loaded empty store takes edges");
}

}  // namespace

int main() {
    scattered_lists_round_trip_with_bounded_copies();
    loaded_store_is_compacted_and_written_in_one_piece();
    parts_load_like_the_whole();
    empty_store_round_trip();
    return tovi::testing::finish("graph_snapshot_test");
}
