// A compact copy of a store's rows, a quarter of the float32 matrix: each
// element as an 8-bit code of a per-row scale, with each row's distance to
// its codes bounded from above. A score computed from the codes, widened by
// its bound (CompactQuery::upper_bound), is never below the exact score, so
// a search can skip every row whose bound stays under its running k-th best
// exact score and rescore only the others (pruned_scan.h).
//
// Layout: rows in blocks of sixteen. Within a block the elements go by
// groups of four: group g holds, for each of the sixteen rows in order, the
// codes of elements 4g .. 4g + 3 (one 32-bit word per row, 64 bytes a group),
// each code c in -127 .. 127 stored as c + 128. One unsigned-by-signed byte
// dot-product instruction (VPDPBUSD) then adds four products into each row's
// lane, and a block's groups follow each other in memory. Elements past the
// dimension and rows past the last one hold code 0 (byte 128).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/huge_pages.h"
#include "vector_index/row_set.h"

namespace tovi::vector_index {

inline constexpr size_t kBlockRows = 16;
inline constexpr size_t kGroupBytes = 64;

// The codes of every block; sized without a fill where a read or the
// encoder writes them at once.
using CodeBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

class CompactRows {
public:
    // Whether rows of `dimension` elements can be kept: the sums of a row's
    // code products must fit 32 bits (255 * 127 per element).
    static bool supports(size_t dimension) { return dimension != 0 && dimension <= 65536; }

    explicit CompactRows(size_t dimension);

    size_t dimension() const { return dimension_; }
    size_t groups() const { return groups_; }
    size_t rows() const { return rows_; }
    size_t block_bytes() const { return groups_ * kGroupBytes; }
    const uint8_t* block(size_t b) const { return codes() + b * block_bytes(); }

    // Per row: the scale s of its codes, a bound e >= |x - s c| (the L2
    // distance of the row x to its decoded codes; +inf for a row that is
    // always scored exactly), and a bound n >= |x| (at least 2^-60).
    const float* scales() const { return owner_ ? view_.scales : scales_.data(); }
    const float* errors() const { return owner_ ? view_.errors : errors_.data(); }
    const float* norms() const { return owner_ ? view_.norms : norms_.data(); }

    // Every block's bytes, one block after the other (code_bytes() of them).
    const uint8_t* codes() const { return owner_ ? view_.codes : codes_.data(); }
    size_t code_bytes() const { return (rows_ + kBlockRows - 1) / kBlockRows * block_bytes(); }

    // A copy of `rows` rows from its parts as codes() and the per-row
    // arrays give them (a snapshot's sections), read in place from memory
    // that `owner` (not null) keeps alive until the first change copies
    // them.
    struct Parts {
        const uint8_t* codes;
        const float* scales;
        const float* errors;
        const float* norms;
    };
    CompactRows(size_t dimension, size_t rows, const Parts& parts, std::shared_ptr<const void> owner);
    // The same from arrays of the copy's own (code_bytes() codes, `rows`
    // entries each), taken without a copy.
    CompactRows(size_t dimension, size_t rows, CodeBytes codes, std::vector<float> scales,
                std::vector<float> errors, std::vector<float> norms);

    // Grows or shrinks to `rows` rows; new rows hold code 0 until encoded.
    // Growth keeps room for as many again (throws std::bad_alloc).
    void resize(size_t rows);
    // Exactly `rows` rows of room, for a copy built whole.
    void reserve_exactly(size_t rows);

    // Encodes rows [first, first + count) from their floats (`vectors`: the
    // store's row-major matrix). Calls on different blocks may run at once.
    void encode(const float* vectors, size_t first, size_t count);

    // Drops the rows in `removed` (none before `first`), moving the later
    // ones down in order, as the store's columns do.
    void remove(const RowSet& removed, size_t first);

    size_t memory_bytes() const;

private:
    void encode_row(const float* x, size_t row, int32_t* codes);
    void move_row(size_t from, size_t to);
    // Copies borrowed parts into the copy's own arrays (throws std::bad_alloc).
    void make_owned();

    size_t dimension_;
    size_t groups_;
    size_t rows_ = 0;
    CodeBytes codes_;  // whole blocks
    std::vector<float> scales_;
    std::vector<float> errors_;
    std::vector<float> norms_;
    // While borrowed: the parts, and what keeps them alive.
    Parts view_{};
    std::shared_ptr<const void> owner_;
};

// A query as the compact scan reads it: 8-bit codes of a scale t, and the
// constants of its score bound.
class CompactQuery {
public:
    // `query`: the normalised query (`dimension` floats).
    CompactQuery(const float* query, size_t dimension);

    // False when no bound holds for the query (an element not finite, a norm
    // of 0, below 2^-20 or above 2^20): it is scanned exactly.
    bool usable() const { return usable_; }
    // groups * 4 codes, zero past the dimension.
    const int8_t* codes() const { return codes_.data(); }
    // What the stored offset of 128 adds to a row's sum: 128 * sum(codes).
    int32_t offset() const { return offset_; }

    // An upper bound of the exact kernel's score of row r (dot_product of
    // the query and the row) from the row's code sum `sum` (with the offset
    // removed); proof in compact_rows.cpp. NaN or +inf: no bound (the row
    // is rescored).
    float upper_bound(int32_t sum, float row_scale, float row_error, float row_norm) const {
        const float approximate = static_cast<float>(sum) * row_scale * scale_;
        const float radius = alpha_ * row_error + beta_ * row_norm;
        return approximate + radius;
    }

    // upper_bound for rows [0, count) of a chunk: sums[i] the raw sums of
    // row `first + i` of `rows` (offset still in).
    void upper_bounds(const CompactRows& rows, size_t first, size_t count, const int32_t* sums, float* out) const;

    // The same rows' offsets i (from 0, increasing) whose bound is not below
    // `floor` (NaN bounds included), written to `out`; returns how many.
    size_t reaching(const CompactRows& rows, size_t first, size_t count, const int32_t* sums, float floor,
                    uint32_t* out) const;

private:
    bool usable_ = false;
    std::vector<int8_t> codes_;
    int32_t offset_ = 0;
    float scale_ = 0.0f;
    float alpha_ = 0.0f;
    float beta_ = 0.0f;
};

namespace kernels {

// The integer passes over the blocks. They differ only in speed: integer
// sums are exact, so every kernel gives the same numbers.
enum class CompactKernel { Portable, Avx2, Avx512Vnni };

bool compact_kernel_supported(CompactKernel kernel);
CompactKernel widest_compact_kernel();

// sums[16 b + r] = sum over the groups of block `b` of row r's four stored
// bytes times the query's four codes, for `block_count` blocks from
// `blocks` (`groups` groups each).
void block_sums(CompactKernel kernel, const uint8_t* blocks, size_t block_count, size_t groups,
                const int8_t* query, int32_t* sums);
// The same for `query_count` queries (each groups * 4 codes, one after the
// other): sums[q * stride + 16 b + r].
void block_sums_many(CompactKernel kernel, const uint8_t* blocks, size_t block_count, size_t groups,
                     const int8_t* queries, size_t query_count, int32_t* sums, size_t stride);

void block_sums_portable(const uint8_t* blocks, size_t block_count, size_t groups, const int8_t* query,
                         int32_t* sums);
void block_sums_avx2(const uint8_t* blocks, size_t block_count, size_t groups, const int8_t* query,
                     int32_t* sums);
void block_sums_avx512_vnni(const uint8_t* blocks, size_t block_count, size_t groups, const int8_t* query,
                            int32_t* sums);
void block_sums_many_avx512_vnni(const uint8_t* blocks, size_t block_count, size_t groups, const int8_t* queries,
                                 size_t query_count, int32_t* sums, size_t stride);

// CompactQuery::reaching for AVX-512 (the kernel's instruction sets).
size_t reaching_avx512(const int32_t* sums, const float* scales, const float* errors, const float* norms,
                       size_t count, int32_t offset, float scale, float alpha, float beta, float floor,
                       uint32_t* out);

// The encoder's loops for AVX2 (CompactRows::encode uses them when the
// processor has it): the largest magnitude and whether an element is NaN,
// infinite or subnormal; the codes; the sums of squares of x - s c and x.
void row_extent_avx2(const float* x, size_t length, float* largest, bool* odd);
void round_codes_avx2(const float* x, size_t length, float inverse, int32_t* codes);
void square_sums_avx2(const float* x, const int32_t* codes, size_t length, float scale, double* error_sum,
                      double* square_sum);

}  // namespace kernels

}  // namespace tovi::vector_index
