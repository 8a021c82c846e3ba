// Open addressing with linear probing over a seeded 64-bit mix of the id.
#include "graph/node_table.h"

#include <algorithm>
#include <new>

#include "support/allocation_failure.h"
#include "support/random_seed.h"

namespace tovi::graph {

uint64_t NodeTable::hash(int64_t id) const { return keyed_hash(id, seed0_, seed1_); }

std::optional<uint32_t> NodeTable::find(int64_t id) const {
    if (slots_.empty()) return std::nullopt;
    const uint64_t h = hash(id);
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    const size_t mask = slots_.size() - 1;
    // At most one probe per slot, whatever the table holds.
    size_t i = h & mask;
    for (size_t probes = slots_.size(); probes != 0; --probes, i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.index_plus_one == 0) return std::nullopt;
        if (s.tag == tag && s.index_plus_one <= ids_.size() && ids_[s.index_plus_one - 1] == id) {
            return s.index_plus_one - 1;
        }
    }
    return std::nullopt;
}

uint32_t NodeTable::intern(int64_t id) {
    if (2 * (ids_.size() + 1) > slots_.size()) grow();
    const uint64_t h = hash(id);
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.index_plus_one == 0) break;
        if (s.tag == tag && ids_[s.index_plus_one - 1] == id) return s.index_plus_one - 1;
    }
    // index + 1 must fit in 32 bits.
    if (ids_.size() >= kMaxNodes) throw AllocationFailure("the node table (2**32 - 1 nodes at most)");
    const auto index = static_cast<uint32_t>(ids_.size());
    ids_.push_back(id);
    slots_[i] = Slot{index + 1, tag};
    return index;
}

void NodeTable::fill_slots(std::vector<Slot>& slots) const {
    const size_t mask = slots.size() - 1;
    for (uint32_t index = 0; index < ids_.size(); ++index) {
        const uint64_t h = hash(ids_[index]);
        size_t i = h & mask;
        while (slots[i].index_plus_one != 0) i = (i + 1) & mask;
        slots[i] = Slot{index + 1, static_cast<uint32_t>(h >> 32)};
    }
}

void NodeTable::grow() {
    std::vector<Slot> fresh(slots_.empty() ? 16 : slots_.size() * 2, Slot{0, 0});
    fill_slots(fresh);
    slots_.swap(fresh);
}

void NodeTable::erase_slot(size_t i) {
    // Backward-shift deletion: later entries of the probe chain move up into
    // the hole unless their home lies between the hole and them, so every
    // chain stays unbroken without tombstones.
    const size_t mask = slots_.size() - 1;
    for (size_t j = (i + 1) & mask; slots_[j].index_plus_one != 0; j = (j + 1) & mask) {
        const size_t home = hash(ids_[slots_[j].index_plus_one - 1]) & mask;
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (!stays) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i] = Slot{0, 0};
}

size_t NodeTable::slot_of(uint32_t index) const {
    const size_t mask = slots_.size() - 1;
    size_t i = hash(ids_[index]) & mask;
    while (slots_[i].index_plus_one != index + 1) i = (i + 1) & mask;
    return i;
}

namespace {

// The slot count intern() would have grown to for `count` ids.
size_t slots_for(size_t count) {
    if (count == 0) return 0;
    size_t slots = 16;
    while (2 * (count + 1) > slots) slots *= 2;
    return slots;
}

}  // namespace

bool NodeTable::assign(std::vector<int64_t> ids) {
    if (ids.size() > kMaxNodes) throw AllocationFailure("the node table (2**32 - 1 nodes at most)");
    std::vector<Slot> fresh(slots_for(ids.size()), Slot{0, 0});
    const size_t mask = fresh.size() - 1;
    // The slots of a block of ids are fetched before any is entered: a large
    // table misses the cache on nearly every id, and the misses then overlap.
    constexpr size_t kBlock = 16;
    uint64_t hashes[kBlock];
    for (size_t base = 0; base < ids.size(); base += kBlock) {
        const size_t count = std::min(kBlock, ids.size() - base);
        for (size_t k = 0; k < count; ++k) {
            hashes[k] = hash(ids[base + k]);
            __builtin_prefetch(&fresh[hashes[k] & mask], 1);
        }
        for (size_t k = 0; k < count; ++k) {
            const auto index = static_cast<uint32_t>(base + k);
            const auto tag = static_cast<uint32_t>(hashes[k] >> 32);
            size_t i = hashes[k] & mask;
            for (; fresh[i].index_plus_one != 0; i = (i + 1) & mask) {
                if (fresh[i].tag == tag && ids[fresh[i].index_plus_one - 1] == ids[index]) {
                    clear();
                    return false;
                }
            }
            fresh[i] = Slot{index + 1, tag};
        }
    }
    slots_.swap(fresh);
    ids_.swap(ids);
    return true;
}

void NodeTable::drop(std::span<const uint32_t> new_index) {
    size_t remaining = 0;
    for (uint32_t n : new_index) remaining += n != kDropped;
    // The size intern() would have grown the table to for the survivors.
    const size_t fitted = slots_for(remaining);
    if (4 * fitted <= slots_.size()) {
        // Much smaller now: the survivors are entered afresh into a table and
        // a column of their size, so a graph that shrank does not keep its
        // large ones.
        std::vector<Slot> fresh(fitted, Slot{0, 0});
        std::vector<int64_t> column;
        column.reserve(remaining);
        for (size_t index = 0; index < new_index.size(); ++index) {
            if (new_index[index] != kDropped) column.push_back(ids_[index]);
        }
        ids_.swap(column);
        fill_slots(fresh);
        slots_.swap(fresh);
        return;
    }
    // Otherwise the slots are edited in place: each dropped id is deleted
    // from its chain, then one forward pass renumbers the rest. No hashing
    // of the survivors and no allocation, which is most of the cost when few
    // nodes go.
    for (size_t index = 0; index < new_index.size(); ++index) {
        if (new_index[index] == kDropped) erase_slot(slot_of(static_cast<uint32_t>(index)));
    }
    for (Slot& s : slots_) {
        if (s.index_plus_one != 0) s.index_plus_one = new_index[s.index_plus_one - 1] + 1;
    }
    close_up(new_index, remaining);
}

void NodeTable::close_up(std::span<const uint32_t> new_index, size_t remaining) {
    // Survivors only move to smaller or equal indices, so one forward pass
    // closes the gaps in place.
    for (size_t index = 0; index < new_index.size(); ++index) {
        if (new_index[index] != kDropped) ids_[new_index[index]] = ids_[index];
    }
    ids_.resize(remaining);
}

void NodeTable::clear() {
    std::fill(slots_.begin(), slots_.end(), Slot{0, 0});
    ids_.clear();
    ids_.shrink_to_fit();
}

size_t NodeTable::memory_bytes() const {
    return slots_.capacity() * sizeof(Slot) + ids_.capacity() * sizeof(int64_t);
}

}  // namespace tovi::graph
