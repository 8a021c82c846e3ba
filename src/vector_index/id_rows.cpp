// Open addressing with linear probing over a keyed 64-bit mix of the id.
#include "vector_index/id_rows.h"

#include <algorithm>

#include "support/random_seed.h"
#include "support/reserve.h"

namespace tovi::vector_index {

IdRows::IdRows() : seed0_(random_seed()), seed1_(random_seed()) {}

void IdRows::resize_slots(size_t count) {
    std::vector<Slot> fresh(count, Slot{0, 0});
    const size_t fresh_mask = count - 1;
    for (const Slot& s : slots_) {
        if (s.latest == 0) continue;
        size_t i = hash(s.id) & fresh_mask;
        while (fresh[i].latest != 0) i = (i + 1) & fresh_mask;
        fresh[i] = s;
    }
    slots_.swap(fresh);
}

void IdRows::reserve(size_t rows, size_t distinct) {
    reserve_at_least(previous_, rows);
    size_t count = slots_.empty() ? 16 : slots_.size();
    while (2 * distinct > count) count *= 2;
    if (count != slots_.size()) resize_slots(count);
}

void IdRows::add(int64_t id, size_t row) {
    if (2 * (distinct_ + 1) > slots_.size()) reserve(row + 1, distinct_ + 1);
    const uint64_t latest = static_cast<uint64_t>(row) + 1;
    size_t i = hash(id) & mask();
    for (;; i = (i + 1) & mask()) {
        Slot& s = slots_[i];
        if (s.latest == 0) break;
        if (s.id == id) {
            previous_.push_back(s.latest);
            s.latest = latest | kRepeated;
            return;
        }
    }
    previous_.push_back(0);
    slots_[i] = Slot{id, latest};
    ++distinct_;
}

void IdRows::rebuild(const int64_t* ids, size_t count) {
    std::fill(slots_.begin(), slots_.end(), Slot{0, 0});
    previous_.clear();
    distinct_ = 0;
    // The slots of a block of ids are asked for before the first is written,
    // so the misses of a large store overlap.
    constexpr size_t kBlock = 16;
    for (size_t first = 0; first < count; first += kBlock) {
        const size_t block = count - first < kBlock ? count - first : kBlock;
        if (!slots_.empty()) {
            for (size_t i = 0; i < block; ++i) __builtin_prefetch(&slots_[hash(ids[first + i]) & mask()], 1);
        }
        for (size_t i = 0; i < block; ++i) add(ids[first + i], first + i);
    }
}

size_t IdRows::memory_bytes() const {
    return slots_.capacity() * sizeof(Slot) + previous_.capacity() * sizeof(uint64_t);
}

}  // namespace tovi::vector_index
