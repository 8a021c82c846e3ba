// Open addressing with linear probing over a seeded 64-bit mix of the id.
#include "graph/node_table.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "support/allocation_failure.h"

namespace tovi::graph {

uint64_t random_seed() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
    // No entropy available yet (very early boot): a clock and an address
    // still differ between tables and runs.
    static uint64_t counter = 0;
    value = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    value ^= reinterpret_cast<uintptr_t>(&value) + (++counter) * 0x9E3779B97F4A7C15ULL;
    return value;
}

uint64_t NodeTable::hash(int64_t id) const {
    // The splitmix64 finaliser is a bijection with full avalanche; keying its
    // input and output with secret values hides where an id lands.
    uint64_t x = static_cast<uint64_t>(id) ^ seed0_;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x + seed1_;
}

std::optional<uint32_t> NodeTable::find(int64_t id) const {
    if (slots_.empty()) return std::nullopt;
    const uint64_t h = hash(id);
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.index_plus_one == 0) return std::nullopt;
        if (s.tag == tag && ids_[s.index_plus_one - 1] == id) return s.index_plus_one - 1;
    }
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
    if (ids_.size() >= UINT32_MAX - 1) throw AllocationFailure("the node table (2**32 - 1 nodes at most)");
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

void NodeTable::drop(std::span<const uint32_t> new_index) {
    size_t remaining = 0;
    for (uint32_t n : new_index) remaining += n != kDropped;
    // Linear probing cannot simply empty a slot (later ids of its chain would
    // be lost), so the survivors are entered afresh into a table sized as
    // intern() would have grown it for them: a graph that shrinks a lot does
    // not keep its large table.
    size_t capacity = 0;
    if (remaining != 0) {
        capacity = 16;
        while (2 * (remaining + 1) > capacity) capacity *= 2;
    }
    std::vector<Slot> fresh(capacity, Slot{0, 0});
    // Survivors only move to smaller or equal indices, so one forward pass
    // closes the gaps in place.
    for (size_t index = 0; index < new_index.size(); ++index) {
        if (new_index[index] != kDropped) ids_[new_index[index]] = ids_[index];
    }
    ids_.resize(remaining);
    fill_slots(fresh);
    slots_.swap(fresh);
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
