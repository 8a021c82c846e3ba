// NodeTable: interns signed 64-bit node ids to dense 32-bit indices.
//
// Indices are handed out in the order ids are first seen, so every per-node
// array of the graph is a flat vector and an edge names its target by index
// (4 bytes) without ever losing bits of the id. The hash is keyed with a
// per-table random seed so that callers who choose the ids cannot steer them
// into one probe chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/random_seed.h"

namespace tovi::graph {

// The most nodes a table holds: every index + 1 fits in 32 bits, and
// UINT32_MAX stays free to mark a dropped node.
inline constexpr size_t kMaxNodes = UINT32_MAX - 1;

// The new index of a node that is being dropped (see NodeTable::drop).
inline constexpr uint32_t kDropped = UINT32_MAX;

class NodeTable {
public:
    NodeTable() : NodeTable(random_seed(), random_seed()) {}
    NodeTable(uint64_t seed0, uint64_t seed1) : seed0_(seed0), seed1_(seed1) {}

    // The index of `id`, adding it at the end when it is new. Throws
    // std::bad_alloc when memory (or the 32-bit index space) runs out.
    uint32_t intern(int64_t id);
    std::optional<uint32_t> find(int64_t id) const;

    int64_t id_of(uint32_t index) const { return ids_[index]; }
    const std::vector<int64_t>& ids() const { return ids_; }
    size_t size() const { return ids_.size(); }

    // Forgets every id but keeps the slot array for the next fill.
    void clear();
    // Replaces the contents with `ids`, at indices 0, 1, 2, ... (a loaded
    // graph): the slots are sized once for them. Returns false, leaving the
    // table empty, when an id repeats. Throws std::bad_alloc before changing
    // anything.
    bool assign(std::vector<int64_t> ids);
    // Forgets the ids whose entry of `new_index` (one per index) is kDropped
    // and moves every other id to its entry, which must number the survivors
    // 0, 1, 2, ... in their present order. Throws std::bad_alloc before
    // changing anything.
    void drop(std::span<const uint32_t> new_index);
    size_t memory_bytes() const;

private:
    // A slot holds index + 1 (0 is empty) and the high half of the hash, which
    // settles most mismatches without reading the id column.
    struct Slot {
        uint32_t index_plus_one;
        uint32_t tag;
    };

    uint64_t hash(int64_t id) const;
    void grow();
    // Enters every id into `slots` (empty, power-of-two size) at its index.
    void fill_slots(std::vector<Slot>& slots) const;
    // The slot holding `index` (which must be present).
    size_t slot_of(uint32_t index) const;
    // Empties slot `i`, keeping every other id findable.
    void erase_slot(size_t i);
    // Moves the ids to their new indices and cuts the column to `remaining`.
    void close_up(std::span<const uint32_t> new_index, size_t remaining);

    uint64_t seed0_, seed1_;
    std::vector<Slot> slots_;  // power-of-two size, at most half full
    std::vector<int64_t> ids_;
};

}  // namespace tovi::graph
