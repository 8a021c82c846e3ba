// The repeat check with AVX-512 conflict detection: VPCONFLICTD gives each
// lane the lanes before it that hold the same value, so a list of up to 16
// targets has a repeat exactly when a lane inside the list has one. Longer
// lists, and a list found to repeat (to name its first repeat), are read by
// the scalar pass over just that list.
#include <immintrin.h>

#include <vector>

#include "snapshot/repeated_targets.h"

#define TOVI_AVX512_CD __attribute__((target("avx2,avx512f,avx512cd")))

namespace tovi::snapshot::kernels {

TOVI_AVX512_CD std::optional<RepeatedTarget> find_repeated_target_avx512(std::span<const uint32_t> sizes,
                                                                         std::span<const uint32_t> targets) {
    std::vector<uint64_t> named;  // for the lists read by the scalar pass
    size_t e = 0;
    for (size_t n = 0; n < sizes.size(); ++n) {
        const uint32_t size = sizes[n];
        if (size > 1) {
            bool scalar = size > 16;
            if (!scalar) {
                const auto lanes = static_cast<__mmask16>((1u << size) - 1);
                const __m512i list = _mm512_maskz_loadu_epi32(lanes, targets.data() + e);
                const __m512i earlier = _mm512_maskz_conflict_epi32(lanes, list);
                // Lanes outside the list are zero in `list` but masked out of
                // `earlier`, and a lane's conflicts only name earlier lanes.
                scalar = _mm512_mask_test_epi32_mask(lanes, earlier, earlier) != 0;
            }
            if (scalar) {
                if (named.empty()) named.assign((sizes.size() + 63) / 64, 0);
                const uint32_t repeated = repeated_in_list(targets.data() + e, size, named.data());
                if (repeated != UINT32_MAX) return RepeatedTarget{n, repeated};
            }
        }
        e += size;
    }
    return std::nullopt;
}

}  // namespace tovi::snapshot::kernels
