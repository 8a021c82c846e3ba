// L2 normalisation. The summation order is part of the result's bits: no
// partial sums, no fused multiply-add (the build sets -ffp-contract=off).
#include "vector_index/normalize.h"

#include <cmath>

namespace tovi::vector_index {

void normalize_l2(float* values, size_t count) {
    float sum = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        float square = values[i] * values[i];
        sum = sum + square;
    }
    const float norm = std::sqrt(sum);
    if (!(norm > 1e-10f)) return;
    const float inv = 1.0f / norm;
    for (size_t i = 0; i < count; ++i) values[i] = values[i] * inv;
}

}  // namespace tovi::vector_index
