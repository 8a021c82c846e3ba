// Open addressing with linear probing over a keyed 64-bit mix of the id.
#include "vector_index/id_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "support/huge_pages.h"
#include "support/random_seed.h"
#include "support/reserve.h"

namespace tovi::vector_index {

// Both seeds are drawn separately for each map, and assign() replaces them with the stored ones.
// The slot table starts empty, so look-ups return at once until the first add().
IdRows::IdRows() : seed0_(random_seed()), seed1_(random_seed()) {}

// `count` must be a power of two, because the new mask is count - 1. The links in previous_ are
// indexed by row and do not change, so only the slots are placed again.
void IdRows::resize_slots(size_t count) {
    std::vector<Slot> fresh;
    fresh.reserve(count);
    // The advice is given on storage that has been reserved but not yet written, before resize()
    // fills it.
    advise_huge_pages(fresh.data(), count * sizeof(Slot));
    fresh.resize(count, Slot{0, 0});
    const size_t fresh_mask = count - 1;
    for (const Slot& s : slots_) {
        if (s.latest == 0) continue;
        // Ids already in the table are distinct, so placing one again only looks for an empty slot
        // and never compares ids.
        size_t i = hash(s.id) & fresh_mask;
        while (fresh[i].latest != 0) i = (i + 1) & fresh_mask;
        fresh[i] = s;
    }
    slots_ = CopyOnWriteArray<Slot>(std::move(fresh));
}

// own() runs first so that borrowed arrays become copies before they grow. The table starts at 16
// slots or its current size and doubles until `distinct` fills at most half of it. For example, 9
// ids in 16 slots gives 18 > 16, so the table grows to 32. It never shrinks.
void IdRows::reserve(size_t rows, size_t distinct) {
    own();
    reserve_at_least(previous_.own(), rows);
    size_t count = slots_.empty() ? 16 : slots_.size();
    while (2 * distinct > count) count *= 2;
    if (count != slots_.size()) resize_slots(count);
}

void IdRows::add(int64_t id, size_t row) {
    // Grows when one more new id would make the table more than half full, even if `id` turns out
    // to be repeated. For example, 8 ids in 16 slots gives 2 * 9 = 18 > 16, so the table grows to
    // 32 before probing.
    if (2 * (distinct_ + 1) > slots_.size()) reserve(row + 1, distinct_ + 1);
    const uint64_t latest = static_cast<uint64_t>(row) + 1;
    // The slot table has at least 16 slots at this point, so mask() does not wrap.
    std::vector<Slot>& slots = slots_.own();
    std::vector<uint64_t>& previous = previous_.own();
    size_t i = hash(id) & mask();
    for (;; i = (i + 1) & mask()) {
        Slot& s = slots[i];
        if (s.latest == 0) break;
        // The slot's old value, flag included, becomes this row's link, so a walk from the new
        // latest row reaches every earlier row. The link goes to index previous.size(), which is
        // `row` only when rows arrive one by one from 0.
        if (s.id == id) {
            previous.push_back(s.latest);
            s.latest = latest | kRepeated;
            return;
        }
    }
    // A first row gets link 0 and no flag, which is where a walk stops.
    previous.push_back(0);
    slots[i] = Slot{id, latest};
    ++distinct_;
}

void IdRows::rebuild(const int64_t* ids, size_t count) {
    // Borrowed contents are not needed: fresh arrays of the same sizes.
    if (slots_.borrowed()) slots_ = CopyOnWriteArray<Slot>(std::vector<Slot>(slots_.size()));
    // A borrowed link array is replaced by an empty owned one, since every link is pushed again.
    if (previous_.borrowed()) previous_ = CopyOnWriteArray<uint64_t>();
    std::vector<Slot>& slots = slots_.own();
    // The table keeps its size, and add() grows it as needed.
    std::fill(slots.begin(), slots.end(), Slot{0, 0});
    previous_.own().clear();
    distinct_ = 0;
    // The slot of each id is asked for kAhead ids before it is written, so
    // the misses of a large store overlap.
    for (size_t i = 0; i < count; ++i) {
        // This is only a hint and takes no effect on results. It is skipped while the table is
        // empty, where mask() would wrap. If add() grows the table during the pass, hints made
        // before that point at the old table.
        if (i + kAhead < count && !slots_.empty()) __builtin_prefetch(&slots_[hash(ids[i + kAhead]) & mask()], 1);
        add(ids[i], i);
    }
}

// The map is built locally and moved into *this only when every check passes, so a false return
// leaves this map as it was.
bool IdRows::assign(const Parts& parts, const int64_t* ids, size_t count, bool verify) {
    const size_t slot_count = parts.slots.size() / sizeof(Slot);
    if (parts.links.size() != count * sizeof(uint64_t) || parts.slots.size() % sizeof(Slot) != 0) return false;
    // No slots is allowed only with no rows. Otherwise the table must be a power of two of at
    // least 16, the sizes reserve() produces, so mask() is valid.
    if (slot_count == 0 ? count != 0 : (slot_count < 16 || (slot_count & (slot_count - 1)) != 0)) return false;

    IdRows map;
    map.seed0_ = parts.seed0;
    map.seed1_ = parts.seed1;
    // Storage is borrowed in place only when an owner keeps it alive and both arrays are aligned
    // for their word types. Otherwise both are copied.
    const bool aligned = reinterpret_cast<uintptr_t>(parts.slots.data()) % alignof(Slot) == 0 &&
                         reinterpret_cast<uintptr_t>(parts.links.data()) % alignof(uint64_t) == 0;
    if (parts.owner != nullptr && aligned) {
        map.slots_.borrow(reinterpret_cast<const Slot*>(parts.slots.data()), slot_count, parts.owner);
        map.previous_.borrow(reinterpret_cast<const uint64_t*>(parts.links.data()), count, parts.owner);
    } else {
        std::vector<Slot> slots(slot_count);
        if (slot_count != 0) std::memcpy(slots.data(), parts.slots.data(), parts.slots.size());
        std::vector<uint64_t> links(count);
        if (count != 0) std::memcpy(links.data(), parts.links.data(), parts.links.size());
        map.slots_ = CopyOnWriteArray<Slot>(std::move(slots));
        map.previous_ = CopyOnWriteArray<uint64_t>(std::move(links));
    }
    if (!verify) {
        // distinct_ is rebuilt from the occupied slots, and a table more than half full is
        // refused. For example, 9 occupied slots out of 16 gives 18 > 16.
        for (const Slot& s : map.slots_) map.distinct_ += s.latest != 0 ? 1 : 0;
        if (2 * map.distinct_ > slot_count && slot_count != 0) return false;
        *this = std::move(map);
        return true;
    }
    // Every occupied slot must be where a look-up of its id stops; the probe
    // steps are bounded, so a crafted table cannot make this quadratic.
    std::vector<bool> reached(count, false);
    size_t steps = 0;
    // This caps the probe steps summed over all slots. For example, 16 slots allow 8 * 16 + 64 =
    // 192 steps.
    const size_t step_limit = 8 * slot_count + 64;
    for (size_t p = 0; p < slot_count; ++p) {
        const Slot& s = map.slots_[p];
        if (s.latest == 0) continue;
        ++map.distinct_;
        // Every slot passed from the id's home slot must be occupied and hold another id. An empty
        // slot would end a look-up before reaching p, and the same id would be found at that slot
        // first.
        for (size_t i = map.hash(s.id) & map.mask(); i != p; i = (i + 1) & map.mask()) {
            const Slot& before = map.slots_[i];
            if (before.latest == 0 || before.id == s.id || ++steps > step_limit) return false;
        }
        // Each chain must visit strictly decreasing rows, unvisited so far and holding this id, so
        // a walk takes at most `count` steps. Its last row has no flag and a zero link.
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
    // Every row must lie on some slot's chain, and the reached flags already ensured no row lies
    // on two.
    for (bool r : reached) {
        if (!r) return false;
    }
    *this = std::move(map);
    return true;
}

size_t IdRows::memory_bytes() const {
    return slots_.owned_bytes() + previous_.owned_bytes();
}

}  // namespace tovi::vector_index
