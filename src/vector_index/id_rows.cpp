// Open addressing with linear probing over a keyed 64-bit mix of the id.
#include "vector_index/id_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

bool IdRows::assign(Parts parts, const int64_t* ids, size_t count) {
    const size_t slot_count = parts.slots.size() / 2;
    if (parts.previous.size() != count || parts.slots.size() % 2 != 0) return false;
    if (slot_count == 0 ? count != 0 : (slot_count < 16 || (slot_count & (slot_count - 1)) != 0)) return false;
    std::vector<Slot> slots(slot_count);
    std::memcpy(slots.data(), parts.slots.data(), slot_count * sizeof(Slot));

    IdRows map;
    map.seed0_ = parts.seed0;
    map.seed1_ = parts.seed1;
    map.slots_ = std::move(slots);
    map.previous_ = std::move(parts.previous);
    // Every occupied slot must be where a look-up of its id stops; the probe
    // steps are bounded, so a crafted table cannot make this quadratic.
    std::vector<bool> reached(count, false);
    size_t steps = 0;
    const size_t step_limit = 8 * slot_count + 64;
    for (size_t p = 0; p < slot_count; ++p) {
        const Slot& s = map.slots_[p];
        if (s.latest == 0) continue;
        ++map.distinct_;
        for (size_t i = map.hash(s.id) & map.mask(); i != p; i = (i + 1) & map.mask()) {
            const Slot& before = map.slots_[i];
            if (before.latest == 0 || before.id == s.id || ++steps > step_limit) return false;
        }
        uint64_t link = s.latest;
        size_t last = SIZE_MAX;
        while (true) {
            const uint64_t plus_one = link & ~kRepeated;
            if (plus_one == 0 || plus_one > count) return false;
            const size_t row = static_cast<size_t>(plus_one - 1);
            if (row >= last || reached[row] || ids[row] != s.id) return false;
            reached[row] = true;
            last = row;
            if ((link & kRepeated) == 0) {
                if (map.previous_[row] != 0) return false;
                break;
            }
            link = map.previous_[row];
        }
    }
    if (2 * map.distinct_ > slot_count && slot_count != 0) return false;
    for (bool r : reached) {
        if (!r) return false;
    }
    *this = std::move(map);
    return true;
}

size_t IdRows::memory_bytes() const {
    return slots_.capacity() * sizeof(Slot) + previous_.capacity() * sizeof(uint64_t);
}

}  // namespace tovi::vector_index
