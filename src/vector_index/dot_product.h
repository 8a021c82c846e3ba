// The 8-lane float32 dot product that scores a query against stored vectors.
//
// The result is fixed to the bit: lane sums s0..s7 over blocks of eight,
// combined as ((s0+s4)+(s1+s5))+((s2+s6)+(s3+s7)), then the tail elements
// added one by one; every product is rounded before it is added (no fused
// multiply-add). An AVX2 kernel and a portable kernel produce identical bits;
// the AVX2 one is used when the processor has it.
#pragma once

#include <cstddef>

namespace tovi::vector_index {

float dot_product(const float* x, const float* y, size_t length);

// Scores `count` rows of a row-major matrix (`stride` floats from one row to
// the next, `length` used per row) against `query`: out[r] = dot_product(query,
// row r). Several rows are scored per pass so their additions overlap.
void score_rows(const float* query, const float* rows, size_t count, size_t length, size_t stride,
                float* out);

// The two kernels behind the dispatch, exposed so both can be checked against
// each other. The AVX2 ones must only be called when avx2_supported().
namespace kernels {

bool avx2_supported();

float dot_product_portable(const float* x, const float* y, size_t length);
void score_rows_portable(const float* query, const float* rows, size_t count, size_t length, size_t stride,
                         float* out);

float dot_product_avx2(const float* x, const float* y, size_t length);
void score_rows_avx2(const float* query, const float* rows, size_t count, size_t length, size_t stride,
                     float* out);

}  // namespace kernels

}  // namespace tovi::vector_index
