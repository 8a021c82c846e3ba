// Software prefetch for the scoring kernels: single lines into L1, and a
// whole chunk of rows into L2, spread over the steps of the work before it.
#pragma once

#include <cstddef>

#include "vector_index/dot_product.h"

namespace tovi::vector_index::kernels {

inline void prefetch_to_l1(const void* address) { __builtin_prefetch(address, 0, 3); }
inline void prefetch_to_l2(const void* address) { __builtin_prefetch(address, 0, 2); }

// Every line of one row of `length` floats into L1: a row read where it
// lies, asked for a few rows before it is scored.
inline void prefetch_row(const float* row, size_t length) {
    const char* bytes = reinterpret_cast<const char*>(row);
    for (size_t line = 0; line < length * sizeof(float); line += 64) prefetch_to_l1(bytes + line);
}

// Asks for the cache lines of `ahead` a few at a time, so that the whole
// chunk is on its way to L2 after `steps` calls of step(), while the current
// chunk keeps the core busy.
class SpreadPrefetch {
public:
    SpreadPrefetch(const RowsAhead& ahead, size_t steps)
        : next_(reinterpret_cast<const char*>(ahead.rows)),
          lines_left_(ahead.rows == nullptr ? 0 : (ahead.bytes + kLine - 1) / kLine),
          per_step_(steps == 0 ? lines_left_ : (lines_left_ + steps - 1) / steps) {}

    void step() {
        for (size_t i = 0; i < per_step_ && lines_left_ != 0; ++i, --lines_left_, next_ += kLine) {
            prefetch_to_l2(next_);
        }
    }

private:
    static constexpr size_t kLine = 64;
    const char* next_;
    size_t lines_left_;
    size_t per_step_;
};

}  // namespace tovi::vector_index::kernels
