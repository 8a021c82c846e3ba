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
//   9 compact codes     the compact copy's blocks (compact_rows.h), or empty
//  10, 11, 12           its per-row scales, error bounds and norm bounds,
//                       count x float32 each, or empty
//  13 created           count x float64 seconds since the epoch
//  14 last access       count x float64
//  15 access counts     count x uint64
// Files of nine sections (written before the compact copy was kept) load
// without a copy; files of nine or thirteen (written before the times were
// kept) load with every anchor created at the time of the load, never
// accessed.
#pragma once

#include <string>

#include "snapshot/image.h"
#include "snapshot/reader.h"
#include "vector_index/anchor_store.h"

namespace tovi::snapshot {

// The sections that AnchorStore::share_columns() covers (all but the texts),
// as a mask of section numbers.
inline constexpr uint64_t kSharedIndexSections = 0b1110000110000111;

// The image of `store`: every section points into the store's own arrays.
Image index_image(const vector_index::AnchorStore& store);

// How a store is made from a snapshot held in memory.
struct IndexLoad {
    // Read the vectors, ids, importances and id map in place (the reader's
    // memory kept alive by the store until its first change copies them).
    bool borrow = false;
    // Check the vectors' checksum (a mapped load skips it: it would read
    // the whole matrix).
    bool check_vectors = true;
    // Check that the stored id map is exactly the map the ids give (and
    // rebuild it when not); otherwise only its shape is checked, and a
    // look-up stays in bounds whatever the map holds.
    bool verify_id_map = true;
};

// A store from a checked snapshot: every section but the borrowed ones is
// copied, and every section checked against its checksum as `how` says.
// Borrowing needs the snapshot in memory; from a file everything is read.
Result<vector_index::AnchorStore> index_from_snapshot(SnapshotReader& reader, const IndexLoad& how);

// The file operations behind save_snapshot and load_snapshot.
Status save_index_snapshot(const vector_index::AnchorStore& store, const std::string& path);
Result<vector_index::AnchorStore> load_index_snapshot(const std::string& path, bool map);

}  // namespace tovi::snapshot
