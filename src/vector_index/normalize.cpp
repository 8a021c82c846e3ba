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

void normalize_rows(float* rows, size_t count, size_t columns) {
    size_t r = 0;
    // Rows go in groups of eight; the rest go one by one below, e.g. 19 rows give rows 0 to 15 in
    // two groups and 16 to 18 singly.
    for (; r + 8 <= count; r += 8) {
        float* base = rows + r * columns;
        float sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (size_t i = 0; i < columns; ++i) {
            // Each sums[j] still gets its row's squares in column order, the same chain
            // normalize_l2 builds, so the bits match.
            for (size_t j = 0; j < 8; ++j) {
                const float x = base[j * columns + i];
                const float square = x * x;
                sums[j] = sums[j] + square;
            }
        }
        for (size_t j = 0; j < 8; ++j) {
            const float norm = std::sqrt(sums[j]);
            if (!(norm > 1e-10f)) continue;
            const float inv = 1.0f / norm;
            float* row = base + j * columns;
            // Multiplying by the one reciprocal, as normalize_l2 does, rather than dividing, keeps
            // the rows bit for bit equal.
            for (size_t i = 0; i < columns; ++i) row[i] = row[i] * inv;
        }
    }
    for (; r < count; ++r) normalize_l2(rows + r * columns, columns);
}

}  // namespace tovi::vector_index
