// Snapshots of the vector index: the store's columns and its id map as
// sections of the snapshot container.
//
// Fields: 0 dimension, 1 anchor count, 2 and 3 the id map's hash seeds.
// Sections, in order:
//   0 vectors           count x dimension float32, row-major (mappable)
//   1 ids               count x int64
//   2 importances       count x float32
//   3 description ends  count x uint64 end offsets, or empty when every
//                       description is empty
//   4 description bytes the UTF-8 texts back to back
//   5 tag ends, 6 tag bytes, as 3 and 4
//   7 id map slots      slot count x (int64 id, uint64 latest row + 1 with
//                       bit 63 set when earlier rows hold the id; 0: empty)
//   8 id map links      count x uint64, the previous row of the same id in
//                       the same encoding (0: none)
#pragma once

#include <string>

#include "snapshot/image.h"
#include "snapshot/reader.h"
#include "vector_index/anchor_store.h"

namespace tovi::snapshot {

// The image of `store`: every section points into the store's own arrays.
Image index_image(const vector_index::AnchorStore& store);

// A store from a checked snapshot. With `borrow_vectors` and the snapshot
// in memory, the vectors stay where they are (their checksum unchecked) and
// the reader's memory is kept alive by the store until its first change;
// every other section is copied and checked. The id map is taken as stored
// when it is exactly the map the ids give, and rebuilt otherwise; with the
// vectors borrowed, only its shape is checked (a look-up stays in bounds
// whatever the map holds).
Result<vector_index::AnchorStore> index_from_snapshot(SnapshotReader& reader, bool borrow_vectors);

// The file operations behind save_snapshot and load_snapshot.
Status save_index_snapshot(const vector_index::AnchorStore& store, const std::string& path);
Result<vector_index::AnchorStore> load_index_snapshot(const std::string& path, bool map);

}  // namespace tovi::snapshot
