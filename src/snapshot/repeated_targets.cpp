// The scalar repeat check and the run-time choice.
#include "snapshot/repeated_targets.h"

#include <vector>

namespace tovi::snapshot {

namespace kernels {

// Walks the lists in node order with one shared bit array; e is the offset of list n's first
// target in targets, the running sum of the earlier sizes.
std::optional<RepeatedTarget> find_repeated_target_portable(std::span<const uint32_t> sizes,
                                                            std::span<const uint32_t> targets) {
    // One bit per node, rounded up to whole words: 100 nodes take two words.
    std::vector<uint64_t> named((sizes.size() + 63) / 64, 0);
    size_t e = 0;
    for (size_t n = 0; n < sizes.size(); ++n) {
        const uint32_t repeated = repeated_in_list(targets.data() + e, sizes[n], named.data());
        // The first list with a repeat ends the search, so later lists are never read.
        if (repeated != UINT32_MAX) return RepeatedTarget{n, repeated};
        e += sizes[n];
    }
    return std::nullopt;
}

bool conflict_detection_supported() {
    // Worked out once, on the first call; the conflict instruction needs both features.
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd");
    return supported;
}

}  // namespace kernels

std::optional<RepeatedTarget> find_repeated_target(std::span<const uint32_t> sizes,
                                                   std::span<const uint32_t> targets) {
    return kernels::conflict_detection_supported() ? kernels::find_repeated_target_avx512(sizes, targets)
                                                   : kernels::find_repeated_target_portable(sizes, targets);
}

}  // namespace tovi::snapshot
