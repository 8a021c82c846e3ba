// Writing the index file: the anchors as one compact JSON array, streamed
// into a sink.
#pragma once

#include <span>

#include "graph/worker_pool.h"
#include "support/byte_stream.h"
#include "support/error.h"
#include "vector_index/anchor_store.h"

namespace tovi::index_file {

using vector_index::AnchorStore;
using vector_index::IntentAnchor;

// Writes every anchor of the store in order. Returns the sink's first write
// failure unchanged; the text itself cannot fail. Flushes nothing: the
// caller flushes the sink. A large store is formatted in parallel on the
// process-wide worker pool while the calling thread writes; the bytes are
// the same either way.
Status serialize_anchors(const AnchorStore& store, ByteSink& sink);

// The same on `pool` whatever the store's size (serially without a pool).
Status serialize_anchors(const AnchorStore& store, ByteSink& sink, graph::WorkerPool* pool);

// The same for loose records (tests, tools).
Status serialize_anchors(std::span<const IntentAnchor> anchors, ByteSink& sink);

}  // namespace tovi::index_file
