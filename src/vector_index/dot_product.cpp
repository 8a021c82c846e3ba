// Run-time choice between the AVX2 and the portable dot-product kernels.
#include "vector_index/dot_product.h"

namespace tovi::vector_index {

float dot_product(const float* x, const float* y, size_t length) {
    return kernels::avx2_supported() ? kernels::dot_product_avx2(x, y, length)
                                     : kernels::dot_product_portable(x, y, length);
}

void score_rows(const float* query, const float* rows, size_t count, size_t length, size_t stride,
                float* out) {
    if (kernels::avx2_supported()) {
        kernels::score_rows_avx2(query, rows, count, length, stride, out);
    } else {
        kernels::score_rows_portable(query, rows, count, length, stride, out);
    }
}

}  // namespace tovi::vector_index
