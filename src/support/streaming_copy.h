// Moving large blocks of memory down without passing them through the
// cache: for compactions of arrays much larger than the cache, whose moved
// bytes are not read again soon.
#pragma once

#include <cstddef>

namespace tovi {

// Copies `bytes` from `from` to `to`, where `to` <= `from` (the ranges may
// overlap): front to back, each piece read before anything at or after it
// is written. The aligned middle goes with non-temporal stores, which write
// whole lines without reading them first (a third less memory traffic than
// a copy through the cache). Call streaming_copies_done() after the last
// copy of a series, before the memory is handed to other threads.
void stream_down(void* to, const void* from, size_t bytes);

// Orders the non-temporal stores of earlier stream_down calls before every
// later store (and so before a lock release that publishes them).
void streaming_copies_done();

}  // namespace tovi
