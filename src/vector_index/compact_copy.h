// The compact copy that a store keeps beside its float matrix while search
// pruning is on, and the process-wide switch.
//
// The copy is made by the first search that can use it and brought up to
// date by the next search after inserts (only the new rows are encoded); a
// removal moves its rows as the store's. Searches of one store may ask for
// it at once: the first builds it under the copy's lock, the others wait
// for it. Turning pruning off frees every store's copy (a search still
// reading one keeps it until it ends); turning it on again lets the next
// search of each store build a new one.
#pragma once

#include <cstddef>
#include <memory>

#include "vector_index/compact_rows.h"
#include "vector_index/row_set.h"

namespace tovi::vector_index {

// Stores of fewer rows keep no copy: their matrix is small enough that
// reading it whole costs little.
inline constexpr size_t kCompactFromRows = 65536;

bool search_pruning_enabled();
// Off frees every store's compact copy before it returns.
void set_search_pruning(bool enabled);

class CompactCopy {
public:
    CompactCopy();
    ~CompactCopy();
    CompactCopy(CompactCopy&& other) noexcept;
    CompactCopy& operator=(CompactCopy&& other) noexcept;
    CompactCopy(const CompactCopy&) = delete;
    CompactCopy& operator=(const CompactCopy&) = delete;

    // The copy of the `rows` rows of `vectors` (row-major, `dimension`
    // floats each), built or brought up to date first. nullptr when pruning
    // is off, the store is too small, its dimension is not supported, or
    // memory for the copy runs out (the search then reads the floats).
    std::shared_ptr<const CompactRows> current(const float* vectors, size_t rows, size_t dimension) const;

    // The store dropped the rows in `removed` (none before `first`).
    void remove(const RowSet& removed, size_t first);

    // Takes `rows`, a copy of the store's rows (a snapshot's), unless
    // pruning is off.
    void adopt(std::shared_ptr<CompactRows> rows);

    // Whether the copy holds `rows` rows now (a stored copy, or one built).
    bool holds(size_t rows) const;

    // Bytes the copy holds now (0 when there is none).
    size_t memory_bytes() const;

    struct State;

private:

    std::unique_ptr<State> state_;
};

}  // namespace tovi::vector_index
