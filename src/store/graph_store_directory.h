// A graph bound to a store directory: opening (the checkpoint read, the
// journal replayed), a reader's refresh, and checkpoints.
#pragma once

#include <string>

#include "graph/graph_store.h"
#include "store/directory.h"

namespace tovi::store {

struct OpenedGraph {
    graph::GraphStore graph;
    StoreDirectory directory;
};

Result<OpenedGraph> open_graph_store(const std::string& path, const StoreOptions& options);

// As refresh_index_store, for a graph.
Status refresh_graph_store(graph::GraphStore& graph, StoreDirectory& directory);

Status checkpoint_graph_store(const graph::GraphStore& graph, StoreDirectory& directory);

}  // namespace tovi::store
