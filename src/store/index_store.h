// A vector index bound to a store directory: opening (the checkpoint mapped,
// the journal replayed), a reader's refresh, and checkpoints.
#pragma once

#include <cstdint>
#include <string>

#include "store/directory.h"
#include "vector_index/anchor_store.h"

namespace tovi::store {

struct OpenedIndex {
    vector_index::AnchorStore store;
    StoreDirectory directory;
};

// Opens the index store at `path` of dimension `dimension` (a checkpoint of
// another dimension fails, changing no file).
Result<OpenedIndex> open_index_store(const std::string& path, uint64_t dimension, const StoreOptions& options);

// Brings a reader's `store` up to what the directory holds now: new records
// applied, or the store replaced by a new recovery (a failed one leaves
// `store` as it was; a damaged new record stops after the records before it).
Status refresh_index_store(vector_index::AnchorStore& store, StoreDirectory& directory);

// Writes `store` as the directory's new checkpoint and starts an empty journal.
Status checkpoint_index_store(const vector_index::AnchorStore& store, StoreDirectory& directory);

}  // namespace tovi::store
