// The portable dot-product kernel: eight scalar accumulators that follow the
// AVX2 register lane for lane, so both kernels give the same bits.
#include "vector_index/dot_product.h"

namespace tovi::vector_index::kernels {

namespace {

// Lanes combined in the fixed grouping, then the tail in index order.
inline float finish(const float* s, const float* x, const float* y, size_t blocks_end, size_t length) {
    float r = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
    for (size_t i = blocks_end; i < length; ++i) {
        const float product = x[i] * y[i];
        r = r + product;
    }
    return r;
}

}  // namespace

float dot_product_portable(const float* x, const float* y, size_t length) {
    const size_t blocks_end = length - length % 8;
    float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < blocks_end; i += 8) {
        for (size_t j = 0; j < 8; ++j) {
            const float product = x[i + j] * y[i + j];
            s[j] = s[j] + product;
        }
    }
    return finish(s, x, y, blocks_end, length);
}

void score_rows_portable(const float* query, const float* rows, size_t count, size_t length, size_t stride,
                         float* out) {
    const size_t blocks_end = length - length % 8;
    size_t r = 0;
    // Two rows per pass: sixteen independent accumulators.
    for (; r + 2 <= count; r += 2) {
        const float* a = rows + r * stride;
        const float* b = a + stride;
        float sa[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        float sb[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (size_t i = 0; i < blocks_end; i += 8) {
            for (size_t j = 0; j < 8; ++j) {
                const float pa = query[i + j] * a[i + j];
                const float pb = query[i + j] * b[i + j];
                sa[j] = sa[j] + pa;
                sb[j] = sb[j] + pb;
            }
        }
        out[r] = finish(sa, query, a, blocks_end, length);
        out[r + 1] = finish(sb, query, b, blocks_end, length);
    }
    for (; r < count; ++r) out[r] = dot_product_portable(query, rows + r * stride, length);
}

}  // namespace tovi::vector_index::kernels
