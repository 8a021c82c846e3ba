// The journal records of the vector index: one kind per change a write
// method makes, built before the change and replayed by the same store
// calls, so that a replayed journal gives the same bits as the writes did.
//
// A new write method adds a kind here, its builder, and its case in
// replay_index_record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/record.h"
#include "support/error.h"
#include "vector_index/anchor_store.h"

namespace tovi::store {

enum class IndexRecord : uint32_t {
    // Anchors appended: count, dimension, ids, the vectors as given (the
    // store normalises them again, to the same bits), importances, creation
    // times, then each description and each tags text.
    Insert = 1,
    // remove_ids: count, ids.
    Remove = 2,
    // touch: time, count, rows (increasing).
    Touch = 3,
};

// The anchors of NewAnchors as one Insert record (null columns as the store
// fills them: "", 1.0, anchors.time); every vector must have the store's
// dimension. Throws std::bad_alloc.
JournalRecord insert_record(const vector_index::AnchorStore::NewAnchors& anchors, uint64_t dimension);
JournalRecord remove_record(const int64_t* ids, size_t count);
JournalRecord touch_record(const std::vector<size_t>& rows, double now);

// Applies one record to `store`; a record that does not describe a change
// the store can take fails ("日志记录无效: 序号 {}") and changes nothing.
Status replay_index_record(vector_index::AnchorStore& store, const RecordView& record);

}  // namespace tovi::store
