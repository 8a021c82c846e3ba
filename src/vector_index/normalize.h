// L2 normalisation of float32 vectors, fixed to the bit.
#pragma once

#include <cstddef>

namespace tovi::vector_index {

// Rescales `values` in place to unit length. The sum of squares runs strictly
// in index order in float32; the scale is one reciprocal applied by
// multiplication. Vectors whose norm is not above 1e-10 (zero, tiny or NaN)
// stay as they are.
void normalize_l2(float* values, size_t count);

// normalize_l2 over `count` consecutive rows of `columns` values, with the
// same bits row by row. Each row's sum of squares stays a strictly
// sequential float32 chain, but the chains of eight rows advance side by
// side, so the additions overlap instead of waiting on each other.
void normalize_rows(float* rows, size_t count, size_t columns);

}  // namespace tovi::vector_index
