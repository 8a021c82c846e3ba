// MappedChecks: the checksums of a store's rows and compact codes read in
// place from a mapped file, each checked the first time something reads it.
//
// A mapped load checks the small sections whole. The float rows and the
// compact codes are too large for that: checking them would read the whole
// file, which the mapping is there to avoid. So the rows carry one CRC-32C
// per block of rows, checked by the first read of any of the block's rows
// (once, whichever thread gets there first), and the codes one checksum,
// checked by the first search that reads them. A search of a store larger
// than memory then reads, and checks, only the blocks it uses.
//
// The first damage found is kept: every later read of the store fails with
// it (the bytes on disk do not mend themselves). Readers check before they
// use the bytes but may go on computing after a failed check; their caller
// asks damage() at the end and drops what they computed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/error.h"

namespace tovi::vector_index {

class MappedChecks {
public:
    // Rows `rows[0 .. row_count)` of `dimension` floats, in blocks of
    // `rows_per_block` rows (the last one shorter), block i's checksum
    // sums[i]. The memory stays where it is for the checks' lifetime.
    MappedChecks(const float* rows, size_t row_count, size_t dimension, size_t rows_per_block,
                 std::vector<uint32_t> sums);

    // The codes of the compact copy read in place, to be checked against
    // `sum` by the first search that asks for them.
    void expect_codes(const uint8_t* codes, size_t bytes, uint32_t sum);

    // Checks every unchecked block holding one of rows [first, end).
    // False when one of them (or anything checked before) is damaged.
    bool check_rows(size_t first, size_t end) const {
        if (unchecked_.load(std::memory_order_acquire) == 0) return !damaged_.load(std::memory_order_relaxed);
        return check_blocks(first / rows_per_block_, (end + rows_per_block_ - 1) / rows_per_block_);
    }
    bool check_row(size_t row) const { return check_rows(row, row + 1); }
    bool check_all_rows() const { return check_rows(0, row_count_); }
    // Checks the compact codes the first time; false when they are damaged.
    bool check_codes() const;

    // The first damage found, as an error naming it; Ok while none is.
    Status damage() const;

    // The block size a store of `dimension` floats per row is checked in:
    // the most rows, a power of two, of at most 32 KiB (one row at least),
    // so that checking the block of one rescored row reads little more than
    // the row and its neighbours that the disk reads anyway.
    static size_t rows_per_block(size_t dimension);
    // The checksums of the blocks of `count` rows.
    static std::vector<uint32_t> block_sums(const float* rows, size_t count, size_t dimension,
                                            size_t rows_per_block);

private:
    bool check_blocks(size_t first, size_t end) const;
    void record(std::string what) const;

    const char* rows_;
    size_t row_count_;
    size_t row_bytes_;
    size_t rows_per_block_;
    std::vector<uint32_t> sums_;
    // Per block: 0 not checked yet, 1 good, 2 damaged.
    std::unique_ptr<std::atomic<uint8_t>[]> state_;
    mutable std::atomic<size_t> unchecked_;

    const uint8_t* codes_ = nullptr;
    size_t code_bytes_ = 0;
    uint32_t code_sum_ = 0;
    mutable std::once_flag codes_once_;
    mutable std::atomic<bool> codes_good_{true};

    mutable std::atomic<bool> damaged_{false};
    mutable std::mutex damage_lock_;
    mutable std::string damage_;  // the first damage found
};

}  // namespace tovi::vector_index
