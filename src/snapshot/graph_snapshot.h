// The graph snapshot: a GraphStore in the snapshot container (Kind::Graph).
//
// Fields (the rest are zero):
//   0  max_active_nodes
//   1  max_fan_out
//   2  node count
//   3  edge count
// Sections:
//   0  node ids        int64 per node, in node-index order
//   1  list sizes      uint32 per node
//   2  targets         uint32 per edge: node indices, the lists back to back
//                      in node order, each in list order
//   3  weights         uint16 per edge (the stored 16-bit weights), parallel
//                      to the targets
// Loading gives the same nodes in the same order and every list in the same
// order, so propagation on the loaded graph gives the same bits. The hash
// seed of the node table is not stored: a loaded graph draws its own.
#pragma once

#include <string>

#include "graph/graph_store.h"
#include "snapshot/image.h"
#include "snapshot/reader.h"
#include "support/error.h"

namespace tovi::snapshot {

// The image of `graph`, header planned. The ids and every run of lists that
// lie back to back in the pools are pieces of the store's own arrays (which
// must not change until the image is written); the list sizes and short runs
// are copied into scratch. Throws std::bad_alloc.
Image graph_image(const graph::GraphStore& graph);

// The graph of a snapshot whose header `reader` has checked. Every count of
// the fields is checked against the section lengths before anything is
// allocated from it, and the contents are checked (targets, list sizes,
// repeated ids or targets), so a damaged snapshot gives a format error.
// Throws std::bad_alloc.
Result<graph::GraphStore> graph_from_snapshot(SnapshotReader& reader);

// Replaces the file at `path` with the snapshot of `graph` (save_image).
Status save_graph_snapshot(const std::string& path, const graph::GraphStore& graph);

// The graph saved at `path`; a missing file is an error. Failures come with
// the context "打开文件失败" (the file could not be opened) or kReadContext
// (its contents, or reading them).
Result<graph::GraphStore> load_graph_snapshot(const std::string& path);

}  // namespace tovi::snapshot
