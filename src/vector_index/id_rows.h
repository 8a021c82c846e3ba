// IdRows: for every id of a store, the rows that hold it.
//
// Ids are not unique, so each id maps to its latest row and every row links
// to the previous row of the same id. A slot keeps the id beside the row, so
// looking an id up touches one slot; a flag in the slot says whether the id
// has earlier rows, so the links are read only for repeated ids. The hash is
// keyed with a per-store random seed: callers who choose the ids cannot steer
// them into one probe chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "support/copy_on_write_array.h"
#include "support/random_seed.h"

namespace tovi::vector_index {

class IdRows {
public:
    IdRows();

    // Records that `row` holds `id`; rows are added in increasing order.
    // Cannot fail after reserve(rows() + 1, ...) has succeeded.
    void add(int64_t id, size_t row);

    // Makes room for `rows` rows holding at most `distinct` ids in all, so
    // that the adds up to there cannot fail. Throws std::bad_alloc.
    void reserve(size_t rows, size_t distinct);

    // Forgets every row and records `ids[0..count)` as rows 0, 1, ...
    void rebuild(const int64_t* ids, size_t count);

    // Calls f(row) for every row holding `id`, latest first, until f
    // returns false.
    template <class F>
    void for_each_row(int64_t id, F&& f) const {
        if (!slots_.empty()) visit(id, hash(id), f);
    }

    // for_each_row for each of `count` ids. The slot of each id is asked
    // for kAhead ids before it is read, so the cache misses of a large set
    // overlap instead of following one another.
    template <class F>
    void for_each_row_of(const int64_t* ids, size_t count, F&& f) const {
        if (slots_.empty()) return;
        uint64_t hashes[kAhead];
        const size_t lead = count < kAhead ? count : kAhead;
        for (size_t i = 0; i < lead; ++i) {
            hashes[i] = hash(ids[i]);
            __builtin_prefetch(&slots_[hashes[i] & mask()]);
        }
        for (size_t i = 0; i < count; ++i) {
            const uint64_t id_hash = hashes[i % kAhead];
            if (i + kAhead < count) {
                hashes[i % kAhead] = hash(ids[i + kAhead]);
                __builtin_prefetch(&slots_[hashes[i % kAhead] & mask()]);
            }
            visit(ids[i], id_hash, f);
        }
    }

    size_t rows() const { return previous_.size(); }
    size_t memory_bytes() const;

    // The map as stored, for snapshots: the hash seeds, the slots (id, then
    // the latest row + 1 with the repeat flag in bit 63; 0 in an empty
    // slot) and the links between the rows of one id.
    // Without an owner, assign() copies the slots and links; with one, they
    // are read in place (aligned for 64-bit words) until the first change.
    struct Parts {
        uint64_t seed0 = 0;
        uint64_t seed1 = 0;
        std::string_view slots;  // 16 bytes per slot
        std::string_view links;  // 8 bytes per row
        std::shared_ptr<const void> owner;
    };
    uint64_t seed0() const { return seed0_; }
    uint64_t seed1() const { return seed1_; }
    size_t slot_count() const { return slots_.size(); }
    const void* slot_data() const { return slots_.data(); }
    const CopyOnWriteArray<uint64_t>& links() const { return previous_; }
    // Owners of the current slots and links (see CopyOnWriteArray::share).
    std::shared_ptr<const void> share_slots() { return slots_.share(); }
    std::shared_ptr<const void> share_links() { return previous_.share(); }
    // Makes borrowed slots and links the map's own (throws std::bad_alloc).
    void own() {
        slots_.own();
        previous_.own();
    }
    // Takes a stored map over `ids`. With `verify`, only if it is exactly
    // the map these ids give (every id found from its home slot at the slot
    // that holds it, every row reached once, in the order the links
    // promise); without, only its shape is checked (look-ups stay in bounds
    // whatever it holds). False when it is not taken.
    bool assign(const Parts& parts, const int64_t* ids, size_t count, bool verify);

private:
    // `latest` is 0 in an empty slot, otherwise row + 1 of the id's latest
    // row, with kRepeated set when earlier rows hold the id too; previous_
    // links in the same encoding.
    struct Slot {
        int64_t id;
        uint64_t latest;
    };
    static constexpr uint64_t kRepeated = uint64_t{1} << 63;
    // How many ids ahead a pass over many ids asks for their slots.
    static constexpr size_t kAhead = 32;

    uint64_t hash(int64_t id) const { return keyed_hash(id, seed0_, seed1_); }
    size_t mask() const { return slots_.size() - 1; }

    template <class F>
    void visit(int64_t id, uint64_t id_hash, F& f) const {
        // At most one probe per slot: a map read in place from memory that
        // someone else changes (a file rewritten under its mapping) may
        // hold no empty slot at all, and a look-up must still end.
        size_t i = id_hash & mask();
        for (size_t probes = slots_.size(); probes != 0; --probes, i = (i + 1) & mask()) {
            const Slot& s = slots_[i];
            if (s.latest == 0) return;
            if (s.id != id) continue;
            // Rows are checked against the row count and links must go to
            // earlier rows: a map taken from a file unchecked can then give
            // wrong rows at worst, never a read out of bounds or a loop.
            uint64_t link = s.latest;
            size_t bound = previous_.size();
            while (true) {
                const uint64_t plus_one = link & ~kRepeated;
                if (plus_one == 0 || plus_one > bound) return;
                const size_t row = static_cast<size_t>(plus_one - 1);
                if (!f(row) || (link & kRepeated) == 0) return;
                link = previous_[row];
                bound = row;
            }
        }
    }
    void resize_slots(size_t count);

    uint64_t seed0_, seed1_;
    CopyOnWriteArray<Slot> slots_;       // power-of-two size, at most half full
    CopyOnWriteArray<uint64_t> previous_;  // by row
    size_t distinct_ = 0;
};

}  // namespace tovi::vector_index
