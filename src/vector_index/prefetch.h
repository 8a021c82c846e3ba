// Software prefetch for the scoring kernels: single lines into L1, and a
// whole chunk of rows into L2, spread over the steps of the work before it.
#pragma once

#include <cstddef>

#include "vector_index/dot_product.h"

namespace tovi::vector_index::kernels {

inline void prefetch_to_l1(const void* address) { __builtin_prefetch(address, 0, 3); }
inline void prefetch_to_l2(const void* address) { __builtin_prefetch(address, 0, 2); }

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
