// The check that no edge list of a loaded graph names a node twice.
//
// A scalar pass with a bit per node, and with AVX-512 (conflict detection)
// a pass that settles each list of up to 16 targets in one instruction,
// chosen at run time; both find the same first repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tovi::snapshot {

// A node's list and the target it names twice.
struct RepeatedTarget {
    uint64_t list;
    uint32_t target;
};

// The first list (in node order) that names a target twice, with the first
// target found repeated when its list is read in order. `sizes` are the
// lists' lengths, summing to targets.size(); every target is below
// sizes.size() (the caller checks). Throws std::bad_alloc.
std::optional<RepeatedTarget> find_repeated_target(std::span<const uint32_t> sizes,
                                                   std::span<const uint32_t> targets);

namespace kernels {

// The first target that `list` names twice, read in order, or UINT32_MAX
// (never a node index). `named` holds a bit per node, all clear, and is
// left clear: the bits are set while the list is read and cleared after
// it. A bit per node fits a large graph in the first-level caches where a
// word per node would not, and the list is still cached when cleared.
inline uint32_t repeated_in_list(const uint32_t* list, size_t size, uint64_t* named) {
    uint32_t repeated = UINT32_MAX;
    size_t i = 0;
    for (; i < size; ++i) {
        const uint32_t t = list[i];
        const uint64_t bit = uint64_t{1} << (t & 63);
        if ((named[t >> 6] & bit) != 0) {
            repeated = t;
            break;
        }
        named[t >> 6] |= bit;
    }
    for (size_t j = 0; j < i; ++j) named[list[j] >> 6] = 0;
    return repeated;
}

std::optional<RepeatedTarget> find_repeated_target_portable(std::span<const uint32_t> sizes,
                                                            std::span<const uint32_t> targets);
bool conflict_detection_supported();
std::optional<RepeatedTarget> find_repeated_target_avx512(std::span<const uint32_t> sizes,
                                                          std::span<const uint32_t> targets);
}  // namespace kernels

}  // namespace tovi::snapshot
