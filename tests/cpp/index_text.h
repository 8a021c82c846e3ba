// Index file text in and out of memory, for the reader's tests.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "index_file/index_reader.h"
#include "index_file/index_writer.h"
#include "support/byte_stream.h"

namespace tovi::testing {

inline float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

// The writer's text of `anchors`.
inline std::string write(const std::vector<vector_index::IntentAnchor>& anchors) {
    StringSink sink;
    check(index_file::serialize_anchors(anchors, sink).ok() && sink.flush().ok(), "write");
    return sink.text();
}

// What reading `text` handed out `chunk` bytes at a time gives: the anchors
// written again, or the error.
inline std::string outcome(const std::string& text, size_t chunk) {
    MemorySource source(text, chunk);
    Result<std::vector<vector_index::IntentAnchor>> r = index_file::deserialize_anchors(source);
    return r ? write(r.value()) : "error: " + r.error().message();
}

}  // namespace tovi::testing
