// The graph's store directory: recovery into a graph, refresh and checkpoint.
#include "store/graph_store_directory.h"

#include "snapshot/graph_snapshot.h"
#include "store/graph_records.h"

namespace tovi::store {

namespace {

using graph::GraphStore;

// Starts from an empty graph when there is no checkpoint yet. A checkpoint that fails to load is
// reported under its own message, with the loader's error as its cause. The records are then
// replayed in order, and the first failing record stops recovery with its error, dropping the
// partly built graph.
Result<GraphStore> recovered_graph(Recovery& recovery) {
    GraphStore graph;
    if (recovery.checkpoint) {
        Result<GraphStore> loaded = snapshot::graph_from_snapshot(*recovery.checkpoint);
        if (!loaded) return Error::with_cause("检查点损坏", loaded.take_error());
        graph = std::move(loaded.value());
    }
    for (const RecordView& record : recovery.records) {
        if (Status replayed = replay_graph_record(graph, record); !replayed) return replayed.take_error();
    }
    return graph;
}

}  // namespace

// The order matters: the directory opens first (a graph's parameter is 0), then the graph is
// rebuilt, and only after every record has replayed does finish_recovery let a writer cut a torn
// tail. A failed replay therefore leaves the journal untouched.
Result<OpenedGraph> open_graph_store(const std::string& path, const StoreOptions& options) {
    Recovery recovery;
    Result<StoreDirectory> directory = StoreDirectory::open(path, snapshot::Kind::Graph, 0, options, recovery);
    if (!directory) return directory.take_error();
    Result<GraphStore> graph = recovered_graph(recovery);
    if (!graph) return graph.take_error();
    if (Status finished = directory.value().finish_recovery(); !finished) return finished.take_error();
    return OpenedGraph{std::move(graph.value()), std::move(directory.value())};
}

// When the refresh did not only append, a new graph is built and moved in only on success, so a
// failure leaves the caller's graph as it was. On the appended path, records replay onto the live
// graph, and a failing record leaves the earlier ones applied.
Status refresh_graph_store(GraphStore& graph, StoreDirectory& directory) {
    Recovery recovery;
    if (Status refreshed = directory.refresh(recovery); !refreshed) return refreshed;
    if (!recovery.appended) {
        Result<GraphStore> fresh = recovered_graph(recovery);
        if (!fresh) return fresh.take_error();
        graph = std::move(fresh.value());
        return Ok{};
    }
    for (const RecordView& record : recovery.records) {
        if (Status replayed = replay_graph_record(graph, record); !replayed) return replayed;
    }
    return Ok{};
}

// The checkpoint header is given the image's own planned fields.
Status checkpoint_graph_store(const GraphStore& graph, StoreDirectory& directory) {
    snapshot::Image image = snapshot::graph_image(graph);
    return directory.checkpoint(image, snapshot::Kind::Graph, image.header.fields);
}

}  // namespace tovi::store
