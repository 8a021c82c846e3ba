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
#include <vector>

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
        const Slot* slot = find(id);
        if (slot == nullptr) return;
        uint64_t link = slot->latest;
        while (true) {
            const size_t row = static_cast<size_t>((link & ~kRepeated) - 1);
            if (!f(row) || (link & kRepeated) == 0) return;
            link = previous_[row];
        }
    }

    // for_each_row for each of `count` ids, fetching the slots of the ids a
    // few places ahead while the current ones are read.
    template <class F>
    void for_each_row_of(const int64_t* ids, size_t count, F&& f) const {
        if (slots_.empty()) return;
        constexpr size_t kAhead = 8;
        for (size_t i = 0; i < count; ++i) {
            if (i + kAhead < count) __builtin_prefetch(&slots_[hash(ids[i + kAhead]) & mask()]);
            for_each_row(ids[i], f);
        }
    }

    size_t rows() const { return previous_.size(); }
    size_t memory_bytes() const;

private:
    // `latest` is 0 in an empty slot, otherwise row + 1 of the id's latest
    // row, with kRepeated set when earlier rows hold the id too; previous_
    // links in the same encoding.
    struct Slot {
        int64_t id;
        uint64_t latest;
    };
    static constexpr uint64_t kRepeated = uint64_t{1} << 63;

    uint64_t hash(int64_t id) const;
    size_t mask() const { return slots_.size() - 1; }
    const Slot* find(int64_t id) const;
    void resize_slots(size_t count);

    uint64_t seed0_, seed1_;
    std::vector<Slot> slots_;       // power-of-two size, at most half full
    std::vector<uint64_t> previous_;  // by row
    size_t distinct_ = 0;
};

}  // namespace tovi::vector_index
