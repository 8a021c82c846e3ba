// Writing the index file: the anchors as one compact JSON array, streamed
// into a sink.
#pragma once

#include <span>

#include "support/byte_stream.h"
#include "support/error.h"
#include "vector_index/anchor_store.h"

namespace tovi::index_file {

using vector_index::AnchorStore;
using vector_index::IntentAnchor;

// Writes every anchor of the store in order. Returns the sink's first write
// failure unchanged; the text itself cannot fail. Flushes nothing: the
// caller flushes the sink.
Status serialize_anchors(const AnchorStore& store, ByteSink& sink);

// The same for loose records (tests, tools).
Status serialize_anchors(std::span<const IntentAnchor> anchors, ByteSink& sink);

}  // namespace tovi::index_file
