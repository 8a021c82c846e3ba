// L2 normalisation of float32 vectors, fixed to the bit.
#pragma once

#include <cstddef>

namespace tovi::vector_index {

// Rescales `values` in place to unit length. The sum of squares runs strictly
// in index order in float32; the scale is one reciprocal applied by
// multiplication. Vectors whose norm is not above 1e-10 (zero, tiny or NaN)
// stay as they are.
void normalize_l2(float* values, size_t count);

}  // namespace tovi::vector_index
