// The native state of SemanticVectorIndex and CognitiveGraphEngine: the
// store, and the store directory when the object was opened from one.
#pragma once

#include <memory>
#include <utility>

#include "graph/graph_store.h"
#include "store/directory.h"
#include "vector_index/anchor_store.h"

namespace tovi::bindings {

struct IndexObject : vector_index::AnchorStore {
    explicit IndexObject(vector_index::AnchorStore&& store) : AnchorStore(std::move(store)) {}
    std::unique_ptr<store::StoreDirectory> directory;  // null: an index in memory only
};

struct GraphObject : graph::GraphStore {
    explicit GraphObject(graph::GraphStore&& graph) : GraphStore(std::move(graph)) {}
    std::unique_ptr<store::StoreDirectory> directory;
};

}  // namespace tovi::bindings
