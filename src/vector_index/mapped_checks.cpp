// Checking mapped rows block by block, each block once.
#include "vector_index/mapped_checks.h"

#include <algorithm>

#include "support/crc32c.h"

namespace tovi::vector_index {

// Each checksum gets one state byte and counts once in unchecked_, so the number of blocks is
// sums.size(), not derived from row_count.
MappedChecks::MappedChecks(const float* rows, size_t row_count, size_t dimension, size_t rows_per_block,
                           std::vector<uint32_t> sums)
    : rows_(reinterpret_cast<const char*>(rows)),
      row_count_(row_count),
      row_bytes_(dimension * sizeof(float)),
      rows_per_block_(rows_per_block),
      sums_(std::move(sums)),
      state_(new std::atomic<uint8_t>[sums_.size()]),
      unchecked_(sums_.size()) {
    // Array new leaves the atomics without a value, so each is set to 0 here to mark every block
    // unchecked.
    for (size_t i = 0; i < sums_.size(); ++i) state_[i].store(0, std::memory_order_relaxed);
}

// Until this is called codes_ stays null and check_codes reports the codes as good.
void MappedChecks::expect_codes(const uint8_t* codes, size_t bytes, uint32_t sum) {
    codes_ = codes;
    code_bytes_ = bytes;
    code_sum_ = sum;
}

size_t MappedChecks::rows_per_block(size_t dimension) {
    constexpr size_t kBlockBytes = size_t{32} << 10;
    const size_t row_bytes = dimension * sizeof(float);
    size_t rows = 1;
    while (2 * rows * row_bytes <= kBlockBytes) rows *= 2;
    return rows;
}

std::vector<uint32_t> MappedChecks::block_sums(const float* rows, size_t count, size_t dimension,
                                               size_t rows_per_block) {
    const size_t row_bytes = dimension * sizeof(float);
    // Rounds up, so 10 rows in blocks of 4 give 3 sums, the last over 2 rows; no rows give none.
    std::vector<uint32_t> sums((count + rows_per_block - 1) / rows_per_block);
    const char* bytes = reinterpret_cast<const char*>(rows);
    for (size_t block = 0; block < sums.size(); ++block) {
        const size_t first = block * rows_per_block;
        const size_t block_rows = std::min(rows_per_block, count - first);
        sums[block] = crc32c(0, bytes + first * row_bytes, block_rows * row_bytes);
    }
    return sums;
}

bool MappedChecks::check_blocks(size_t first, size_t end) const {
    // check_rows rounds the end up to whole blocks, which can pass the last block.
    end = std::min(end, sums_.size());
    bool good = true;
    for (size_t block = first; block < end; ++block) {
        uint8_t state = state_[block].load(std::memory_order_acquire);
        if (state == 0) {
            // Two threads may check the same block at once; the first to
            // record the outcome counts it.
            const size_t first_row = block * rows_per_block_;
            const size_t block_rows = std::min(rows_per_block_, row_count_ - first_row);
            const bool matches = crc32c(0, rows_ + first_row * row_bytes_, block_rows * row_bytes_) == sums_[block];
            const uint8_t outcome = matches ? 1 : 2;
            uint8_t expected = 0;
            // Only a 0 state is replaced, so each block is counted off unchecked_ and reported at
            // most once; a losing thread gets the winner's outcome in expected.
            if (state_[block].compare_exchange_strong(expected, outcome, std::memory_order_acq_rel)) {
                if (!matches) {
                    record("第 " + std::to_string(block) + " 块向量 (第 " + std::to_string(first_row) + " 至 " +
                           std::to_string(first_row + block_rows - 1) + " 行) 校验和不符");
                }
                // At zero, check_rows stops calling here and only reads damaged_.
                unchecked_.fetch_sub(1, std::memory_order_acq_rel);
                state = outcome;
            } else {
                state = expected;
            }
        }
        // A bad block does not end the loop: the rest of the range is still checked and recorded.
        good = good && state == 1;
    }
    // Damage found earlier in another block or in the codes fails this range too.
    return good && !damaged_.load(std::memory_order_acquire);
}

bool MappedChecks::check_codes() const {
    if (codes_ == nullptr) return true;
    // Concurrent callers wait for the one running check, so the load below sees its outcome.
    std::call_once(codes_once_, [&] {
        if (crc32c(0, codes_, code_bytes_) != code_sum_) {
            codes_good_.store(false, std::memory_order_release);
            record("压缩副本校验和不符");
        }
    });
    return codes_good_.load(std::memory_order_acquire);
}

void MappedChecks::record(std::string what) const {
    std::lock_guard<std::mutex> lock(damage_lock_);
    // Only the first message is kept; later damage just sets the flag again.
    if (damage_.empty()) damage_ = std::move(what);
    damaged_.store(true, std::memory_order_release);
}

Status MappedChecks::damage() const {
    // The common no-damage case returns without taking the lock.
    if (!damaged_.load(std::memory_order_acquire)) return Ok{};
    std::lock_guard<std::mutex> lock(damage_lock_);
    return Error("映射文件已损坏: " + damage_);
}

}  // namespace tovi::vector_index
