// Reading the index file: a JSON array of anchors, streamed from a source.
//
// Accepts each anchor as an object with the members "id", "vector",
// "description", "importance" and "tags" (any order, unknown members skipped)
// or as an array of those five values. Failures are Errors whose message ends
// with " at line {} column {}"; a failed read of the source carries the
// operating system's text (with the position only inside the array).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "support/byte_stream.h"
#include "support/error.h"
#include "vector_index/anchor_store.h"

namespace tovi::index_file {

using vector_index::IntentAnchor;

// Called once per anchor in file order with the number of elements its
// vector has in the file. The record is reused for the next anchor: move
// out of it or copy what must be kept.
using AnchorVisitor = std::function<void(IntentAnchor&, uint64_t vector_length)>;

// Reads the whole input, handing each anchor to `visit` as soon as it is
// complete. On failure some anchors may already have been visited.
//
// A vector keeps at most its first `kept_vector_elements` elements; the
// rest are read and checked like the others but only counted, so that a
// vector longer than the caller can take costs no memory.
Status read_anchors(ByteSource& source, const AnchorVisitor& visit, uint64_t kept_vector_elements = UINT64_MAX);

// Reads the whole input into a list of anchors.
Result<std::vector<IntentAnchor>> deserialize_anchors(ByteSource& source);

}  // namespace tovi::index_file
