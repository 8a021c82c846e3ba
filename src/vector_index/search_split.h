// How a search is cut into parts for the worker pool: how many, and where.
//
// A part is a run of consecutive scored positions; its rows are read by one
// thread with a selection of its own, and the parts' selections are merged
// (merge_best). Where the cuts fall changes nothing in the result, only the
// time: parts are sized so that each is worth waking a thread for.
#pragma once

#include <cstddef>
#include <vector>

namespace tovi::vector_index {

// Parts for a search that reads `rows` rows of `dimension` floats for each of
// `queries` queries, on at most `threads` threads: 1 when the work is too
// small to pay for a second thread, else enough parts of at least the
// smallest paying size to share out unevenly loaded threads (at most a few
// per thread, never more than `rows`). With `warm` workers (still there from
// an earlier run) smaller parts pay than when threads must be started.
size_t search_parts(size_t threads, size_t rows, size_t dimension, size_t queries, bool warm);

// The first position of each of `parts` parts of `count` positions, evenly
// sized, then `count`: parts + 1 increasing values from 0.
std::vector<size_t> even_cuts(size_t count, size_t parts);

// The same for positions naming the increasing rows `selection[0 ..
// count)`: the rows they span are cut evenly, and each cut falls on the
// first position at or after its row (a part may then be empty).
std::vector<size_t> row_cuts(const size_t* selection, size_t count, size_t parts);

}  // namespace tovi::vector_index
