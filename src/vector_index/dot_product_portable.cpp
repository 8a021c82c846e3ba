// The portable dot-product kernel: eight scalar accumulators per dot product
// that follow the vector registers lane for lane, so every kernel gives the
// same bits.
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

// Queries x rows in one tile: QB * RB independent sets of eight lanes, each
// row block read once per tile.
template <size_t QB, size_t RB>
void score_tile(const float* queries, size_t length, const float* rows, size_t stride, size_t row_count,
                float* out) {
    const size_t blocks_end = length - length % 8;
    float s[QB][RB][8] = {};
    for (size_t i = 0; i < blocks_end; i += 8) {
        for (size_t q = 0; q < QB; ++q) {
            for (size_t r = 0; r < RB; ++r) {
                for (size_t j = 0; j < 8; ++j) {
                    const float product = queries[q * length + i + j] * rows[r * stride + i + j];
                    s[q][r][j] = s[q][r][j] + product;
                }
            }
        }
    }
    for (size_t q = 0; q < QB; ++q) {
        for (size_t r = 0; r < RB; ++r) {
            out[q * row_count + r] = finish(s[q][r], queries + q * length, rows + r * stride, blocks_end, length);
        }
    }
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
    size_t r = 0;
    // Two rows per pass: sixteen independent accumulators.
    for (; r + 2 <= count; r += 2) score_tile<1, 2>(query, length, rows + r * stride, stride, count, out + r);
    for (; r < count; ++r) out[r] = dot_product_portable(query, rows + r * stride, length);
}

void score_queries_portable(const float* queries, size_t query_count, const float* rows, size_t row_count,
                            size_t length, size_t stride, float* out, const RowsAhead&) {
    size_t q = 0;
    for (; q + 2 <= query_count; q += 2) {
        const float* pair = queries + q * length;
        float* pair_out = out + q * row_count;
        size_t r = 0;
        for (; r + 2 <= row_count; r += 2) score_tile<2, 2>(pair, length, rows + r * stride, stride, row_count, pair_out + r);
        for (; r < row_count; ++r) score_tile<2, 1>(pair, length, rows + r * stride, stride, row_count, pair_out + r);
    }
    for (; q < query_count; ++q) {
        score_rows_portable(queries + q * length, rows, row_count, length, stride, out + q * row_count);
    }
}

}  // namespace tovi::vector_index::kernels
