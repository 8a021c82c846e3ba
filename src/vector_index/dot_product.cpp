// Run-time choice between the dot-product kernels.
#include "vector_index/dot_product.h"

namespace tovi::vector_index {

namespace kernels {

bool avx2_supported() {
    // The feature query runs once, on the first call; the function-local static keeps the answer
    // for every later call.
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

bool avx512_supported() {
    // All three extensions must be present, since the AVX-512 kernel uses instructions from each.
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                                  __builtin_cpu_supports("avx512vl");
    return supported;
}

Kernel widest_kernel() {
    if (avx512_supported()) return Kernel::Avx512;
    if (avx2_supported()) return Kernel::Avx2;
    return Kernel::Portable;
}

}  // namespace kernels

// No single-product AVX-512 kernel exists, so AVX2 serves whenever present; all kernels give the
// same bits.
float dot_product(const float* x, const float* y, size_t length) {
    return kernels::avx2_supported() ? kernels::dot_product_avx2(x, y, length)
                                     : kernels::dot_product_portable(x, y, length);
}

void score_rows(const float* query, const float* rows, size_t count, size_t length, size_t stride, float* out,
                RowSource source) {
    // Without AVX2 the row source is ignored and the portable two-rows-per-pass tiles run.
    if (!kernels::avx2_supported()) {
        kernels::score_rows_portable(query, rows, count, length, stride, out);
    } else if (source == RowSource::Memory) {
        kernels::stream_rows_avx2(query, rows, count, length, stride, out);
    } else {
        kernels::score_rows_avx2(query, rows, count, length, stride, out);
    }
}

// The kernel is fixed here, so a kernel passed explicitly must be one the processor supports.
QueryPanel::QueryPanel(const float* queries, size_t count, size_t length, kernels::Kernel kernel)
    : kernel_(kernel), count_(count), length_(length), queries_(queries, queries + count * length) {
    // Only AVX-512 gets the interleaved copy. For count 3 and length 20 it holds 2 pairs × 2
    // blocks × 16 = 64 floats; the last 4 floats of each query are read from queries_.
    if (kernel_ == kernels::Kernel::Avx512) packed_ = kernels::pack_query_pairs(queries, count, length);
}

void QueryPanel::score(const float* rows, size_t row_count, size_t stride, float* out,
                       const RowsAhead& ahead) const {
    // `out` must hold count_ × row_count floats.
    switch (kernel_) {
        case kernels::Kernel::Avx512:
            kernels::score_queries_avx512(packed_.data(), queries_.data(), count_, rows, row_count, length_, stride,
                                          out, ahead);
            return;
        case kernels::Kernel::Avx2:
            kernels::score_queries_avx2(queries_.data(), count_, rows, row_count, length_, stride, out, ahead);
            return;
        case kernels::Kernel::Portable:
            kernels::score_queries_portable(queries_.data(), count_, rows, row_count, length_, stride, out, ahead);
            return;
    }
}

}  // namespace tovi::vector_index
