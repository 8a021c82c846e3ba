// The 8-lane float32 dot product that scores queries against stored vectors.
//
// The result is fixed to the bit: lane sums s0..s7 over blocks of eight,
// combined as ((s0+s4)+(s1+s5))+((s2+s6)+(s3+s7)), then the tail elements
// added one by one; every product is rounded before it is added (no fused
// multiply-add). Every kernel (portable, AVX2, AVX-512) produces the same
// bits; the widest one the processor has is chosen at run time.
#pragma once

#include <cstddef>
#include <vector>

namespace tovi::vector_index {

float dot_product(const float* x, const float* y, size_t length);

// Where the rows of a scan are expected to come from: a small matrix stays
// in the caches between searches, a large one streams from memory.
enum class RowSource { Cache, Memory };

// A matrix up to 16 MiB is served from L2 and L3, where scoring eight rows
// per pass is fastest. A larger one comes from memory and is read as a
// single forward stream: several rows per pass make short interleaved
// streams the hardware prefetcher hardly follows, which leaves only the
// lines that the L1 fill buffers hold in flight.
inline RowSource source_of(size_t matrix_bytes) {
    return matrix_bytes > (size_t{16} << 20) ? RowSource::Memory : RowSource::Cache;
}

// Scores `count` rows of a row-major matrix (`stride` floats from one row to
// the next, `length` used per row) against `query`: out[r] = dot_product(query,
// row r). The pass is chosen for the row source.
void score_rows(const float* query, const float* rows, size_t count, size_t length, size_t stride, float* out,
                RowSource source);

// The rows a kernel may start fetching while it scores the current ones:
// the next chunk of the same scan (none when rows is nullptr).
struct RowsAhead {
    const float* rows = nullptr;
    size_t bytes = 0;
};

namespace kernels {

enum class Kernel { Portable, Avx2, Avx512 };

bool avx2_supported();
bool avx512_supported();  // F, DQ and VL: what the AVX-512 kernel uses
Kernel widest_kernel();

}  // namespace kernels

// A block of queries scored together against the same rows: each row chunk
// is loaded once per group of queries held in registers, which makes a batch
// far cheaper than one scan per query. The queries are copied into the
// layout the kernel reads.
class QueryPanel {
public:
    // `queries`: `count` rows of `length` floats, one after the other.
    QueryPanel(const float* queries, size_t count, size_t length,
               kernels::Kernel kernel = kernels::widest_kernel());

    size_t count() const { return count_; }

    // out[q * row_count + r] = dot_product(query q, row r) for `row_count`
    // rows `stride` floats apart; `ahead` is fetched into L2 meanwhile.
    void score(const float* rows, size_t row_count, size_t stride, float* out, const RowsAhead& ahead = {}) const;

private:
    kernels::Kernel kernel_;
    size_t count_;
    size_t length_;
    std::vector<float> queries_;  // row-major copy (every kernel reads the tails here)
    std::vector<float> packed_;   // AVX-512: query pairs interleaved block by block
};

// The kernels behind the dispatch, exposed so they can be checked against
// each other. The AVX2 and AVX-512 ones must only be called when the
// processor has them.
namespace kernels {

float dot_product_portable(const float* x, const float* y, size_t length);
void score_rows_portable(const float* query, const float* rows, size_t count, size_t length, size_t stride,
                         float* out);
// out[q * row_count + r] for `query_count` queries `length` floats apart.
void score_queries_portable(const float* queries, size_t query_count, const float* rows, size_t row_count,
                            size_t length, size_t stride, float* out, const RowsAhead& ahead);

float dot_product_avx2(const float* x, const float* y, size_t length);
// Several rows per pass: the fastest while the rows sit in the caches.
void score_rows_avx2(const float* query, const float* rows, size_t count, size_t length, size_t stride,
                     float* out);
// One row at a time in address order: a single forward stream the hardware
// prefetcher follows, the fastest from memory.
void stream_rows_avx2(const float* query, const float* rows, size_t count, size_t length, size_t stride,
                      float* out);
void score_queries_avx2(const float* queries, size_t query_count, const float* rows, size_t row_count,
                        size_t length, size_t stride, float* out, const RowsAhead& ahead);

// Query pairs for the AVX-512 kernel: for pair p and block m, the 16 floats
// of query 2p's block m then query 2p+1's (zeros past the last query).
std::vector<float> pack_query_pairs(const float* queries, size_t query_count, size_t length);
// `packed` from pack_query_pairs, `queries` the same queries row-major.
void score_queries_avx512(const float* packed, const float* queries, size_t query_count, const float* rows,
                          size_t row_count, size_t length, size_t stride, float* out, const RowsAhead& ahead);

}  // namespace kernels

}  // namespace tovi::vector_index
