// The compact copy's codes and bounds, the query's codes, and why the bound
// holds.
//
// Why CompactQuery::upper_bound is never below the exact score F =
// dot_product(q, x) of a row x (u = 2^-24, d the dimension, |.| the L2 norm
// of the real values):
//
// 1. The exact kernel. Each product is rounded once and each lane, level and
//    tail addition once, so every term passes through at most
//    m = floor(d / 8) + 11 roundings: |F - q.x| <= g sum |q_i x_i| + mu with
//    g = m u / (1 - m u) (Higham, Accuracy and Stability, 3.1). Products that
//    fall below the normal range lose at most 2^-150 each and sums there are
//    exact, so mu = 1.01 d 2^-150 <= 2^-133 (d <= 65536). Cauchy-Schwarz:
//    sum |q_i x_i| <= |q| |x| <= qn n, with qn >= |q| and n >= |x| bounds
//    computed in double and rounded up (below).
// 2. The codes. The row decodes to x~ = s c (the real product), the query to
//    q~ = t c', and e >= |x - x~|, eq >= |q - q~|. Then
//    q.x - q~.x~ = q.(x - x~) + (q - q~).x~, so
//    q.x <= A + qn e + eq (n + e), with A = t s I the real value of the code
//    sum I = sum c'_i c_i (exact in 32 bits). So
//    F <= A + a e + b n + mu, with a = qn + eq and b = eq + g qn.
// 3. The float evaluation. fl(fl(fl(I) s) t) has three roundings of a
//    product that stays in the normal range (|I| >= 1, s >= 2^-40, t >= 2^-36
//    or a zero product): it is within 3.01 u |A| of A, and
//    |A| <= |q~| |x~| <= a (n + e). The radius uses a' >= a (1 + 2^-16) and
//    b' >= b (1 + 2^-16) + 2^-16 a, so a' e + b' n >= T + E with T = a e + b n
//    and E = 2^-16 (a e + b n + a n) (which also bounds T and a (n + e) by
//    2^16 E). fl(fl(a' e) + fl(b' n)) >= (T + E)(1 - 2u) - 2^-149, and the last
//    sum loses at most u times its magnitude, itself at most
//    1.01 (2^17 + 1) E. Altogether the computed bound is at least
//    A + T + E - 2^-8 E (2 + 3.01 + 2.03) - 2^-149 >= A + T + 0.97 E - 2^-149,
//    and E >= 2^-16 a n >= 2^-96 (a >= qn >= 2^-20, n >= 2^-60), far above
//    2^-149 + mu: the bound is at least A + T + mu >= F.
//
// Every bound computed in double (sums of up to 2^16 squares, a square root,
// a few products) is within 2^-35 of its value; multiplying by 1 + 2^-30
// and rounding up to float covers that, and a' and b' take 2^-15 where the
// proof needs 2^-16 for the same reason. A row whose elements are not all
// finite normal numbers or zeros, whose scale is below 2^-40 or whose norm
// is above 2^20 gets e = +inf: its bound is +inf and it is always rescored.
// A query outside the same limits is not usable (scanned exactly).
#include "vector_index/compact_rows.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace tovi::vector_index {

namespace {

constexpr double kUp = 1.0 + 0x1p-30;
constexpr float kNormFloor = 0x1p-60f;
constexpr float kSmallestScale = 0x1p-40f;
constexpr double kLargestNorm = 0x1p20;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The least float not below `value` (value >= 0).
float round_up(double value) {
    float rounded = static_cast<float>(value);
    if (static_cast<double>(rounded) < value) rounded = std::nextafter(rounded, kInfinity);
    return rounded;
}


// Codes c_i = round(v_i * 127 / m) in -127 .. 127 (any integers would keep
// the bounds valid: they are measured from the codes chosen). Adding and
// subtracting 1.5 * 2^23 rounds a float to the nearest integer.
void round_codes(const float* v, size_t length, float m, int32_t* codes) {
    const float inverse = 127.0f / m;
    constexpr float kMagic = 12582912.0f;
    for (size_t i = 0; i < length; ++i) {
        float scaled = v[i] * inverse;
        scaled = scaled < -127.0f ? -127.0f : scaled;
        scaled = scaled > 127.0f ? 127.0f : scaled;
        codes[i] = static_cast<int32_t>((scaled + kMagic) - kMagic);
    }
}

// sqrt of a sum of squares computed in double, rounded up as above.
float bound_of(double square_sum) { return round_up(std::sqrt(square_sum) * kUp); }

// The sums of squares of x - s c and of x, in double with eight partial
// sums each (any summation order: the bounds allow for its rounding).
void square_sums(const float* x, const int32_t* codes, size_t length, float scale, double* error_sum,
                 double* square_sum) {
    const double s = static_cast<double>(scale);
    double errors[8] = {};
    double squares[8] = {};
    for (size_t i = 0; i < length; ++i) {
        const double xi = static_cast<double>(x[i]);
        const double left = xi - s * static_cast<double>(codes[i]);
        errors[i % 8] += left * left;
        squares[i % 8] += xi * xi;
    }
    *error_sum = 0.0;
    *square_sum = 0.0;
    for (size_t j = 0; j < 8; ++j) {
        *error_sum += errors[j];
        *square_sum += squares[j];
    }
}

}  // namespace

CompactRows::CompactRows(size_t dimension) : dimension_(dimension), groups_((dimension + 3) / 4) {}

CompactRows::CompactRows(size_t dimension, size_t rows, const Parts& parts, std::shared_ptr<const void> owner)
    : CompactRows(dimension) {
    rows_ = rows;
    view_ = parts;
    owner_ = std::move(owner);
}

CompactRows::CompactRows(size_t dimension, size_t rows, CodeBytes codes, std::vector<float> scales,
                         std::vector<float> errors, std::vector<float> norms)
    : CompactRows(dimension) {
    rows_ = rows;
    codes_ = std::move(codes);
    scales_ = std::move(scales);
    errors_ = std::move(errors);
    norms_ = std::move(norms);
}

void CompactRows::make_owned() {
    if (owner_ == nullptr) return;
    codes_.assign(view_.codes, view_.codes + code_bytes());
    scales_.assign(view_.scales, view_.scales + rows_);
    errors_.assign(view_.errors, view_.errors + rows_);
    norms_.assign(view_.norms, view_.norms + rows_);
    view_ = Parts{};
    owner_.reset();
}

void CompactRows::reserve_exactly(size_t rows) {
    make_owned();
    const size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
    codes_.reserve(blocks * block_bytes());
    scales_.reserve(rows);
    errors_.reserve(rows);
    norms_.reserve(rows);
}

void CompactRows::resize(size_t rows) {
    make_owned();
    const size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
    if (rows > scales_.capacity()) reserve_exactly(std::max(rows, 2 * scales_.capacity()));
    codes_.resize(blocks * block_bytes(), 128);
    scales_.resize(rows, 0.0f);
    errors_.resize(rows, 0.0f);
    norms_.resize(rows, kNormFloor);
    if (rows < rows_) {
        // Rows past the end of the last block read as code 0 again.
        for (size_t row = rows; row < blocks * kBlockRows; ++row) {
            uint8_t* block = codes_.data() + row / kBlockRows * block_bytes();
            for (size_t g = 0; g < groups_; ++g) std::memset(block + g * kGroupBytes + row % kBlockRows * 4, 128, 4);
        }
    }
    rows_ = rows;
}

void CompactRows::encode(const float* vectors, size_t first, size_t count) {
    std::vector<int32_t> codes(dimension_);
    for (size_t row = first; row < first + count; ++row) encode_row(vectors + row * dimension_, row, codes.data());
}

void CompactRows::encode_row(const float* x, size_t row, int32_t* codes) {
    static const bool avx2 = kernels::compact_kernel_supported(kernels::CompactKernel::Avx2);
    const size_t d = dimension_;
    float largest = 0.0f;
    bool odd = false;
    if (avx2) {
        kernels::row_extent_avx2(x, d, &largest, &odd);
    } else {
        for (size_t i = 0; i < d; ++i) {
            const float magnitude = std::fabs(x[i]);
            largest = largest < magnitude ? magnitude : largest;
            odd = odd || (magnitude != 0.0f && !(magnitude >= FLT_MIN && magnitude <= FLT_MAX));
        }
    }
    float scale = 0.0f;
    float error = 0.0f;
    float norm = kNormFloor;
    if (odd) {
        std::fill(codes, codes + d, 0);
        error = kInfinity;
    } else if (largest == 0.0f) {
        std::fill(codes, codes + d, 0);
    } else {
        scale = largest / 127.0f;
        double error_sum = 0.0, square_sum = 0.0;
        if (avx2) {
            kernels::round_codes_avx2(x, d, 127.0f / largest, codes);
            kernels::square_sums_avx2(x, codes, d, scale, &error_sum, &square_sum);
        } else {
            round_codes(x, d, largest, codes);
            square_sums(x, codes, d, scale, &error_sum, &square_sum);
        }
        error = bound_of(error_sum);
        norm = std::max(bound_of(square_sum), kNormFloor);
        if (!(scale >= kSmallestScale) || !(static_cast<double>(norm) <= kLargestNorm)) {
            std::fill(codes, codes + d, 0);
            scale = 0.0f;
            error = kInfinity;
        }
    }
    uint8_t* const block = codes_.data() + row / kBlockRows * block_bytes() + row % kBlockRows * 4;
    // One 32-bit word per group (codes past the dimension are 0).
    const size_t whole = d / 4;
    for (size_t g = 0; g < whole; ++g) {
        const int32_t* c = codes + 4 * g;
        const uint32_t word = static_cast<uint32_t>(c[0] + 128) | static_cast<uint32_t>(c[1] + 128) << 8 |
                              static_cast<uint32_t>(c[2] + 128) << 16 | static_cast<uint32_t>(c[3] + 128) << 24;
        std::memcpy(block + g * kGroupBytes, &word, 4);
    }
    for (size_t i = whole * 4; i < d; ++i) block[i / 4 * kGroupBytes + i % 4] = static_cast<uint8_t>(codes[i] + 128);
    scales_[row] = scale;
    errors_[row] = error;
    norms_[row] = norm;
}

void CompactRows::move_row(size_t from, size_t to) {
    const uint8_t* source = codes_.data() + from / kBlockRows * block_bytes() + from % kBlockRows * 4;
    uint8_t* target = codes_.data() + to / kBlockRows * block_bytes() + to % kBlockRows * 4;
    for (size_t g = 0; g < groups_; ++g) std::memcpy(target + g * kGroupBytes, source + g * kGroupBytes, 4);
    scales_[to] = scales_[from];
    errors_[to] = errors_[from];
    norms_[to] = norms_[from];
}

void CompactRows::remove(const RowSet& removed, size_t first) {
    make_owned();
    size_t kept = first;
    removed.for_each_gap(first, [&](size_t begin, size_t end) {
        for (size_t row = begin; row < end; ++row) move_row(row, kept++);
    });
    resize(kept);
}

size_t CompactRows::memory_bytes() const {
    return codes_.capacity() + (scales_.capacity() + errors_.capacity() + norms_.capacity()) * sizeof(float);
}

CompactQuery::CompactQuery(const float* query, size_t dimension) : codes_((dimension + 3) / 4 * 4, 0) {
    float largest = 0.0f;
    double squares = 0.0;
    for (size_t i = 0; i < dimension; ++i) {
        if (!std::isfinite(query[i])) return;
        largest = std::max(largest, std::fabs(query[i]));
        squares += static_cast<double>(query[i]) * static_cast<double>(query[i]);
    }
    const double norm = std::sqrt(squares) * kUp;
    if (!(norm >= 0x1p-20 && norm <= kLargestNorm) || !CompactRows::supports(dimension)) return;
    scale_ = largest / 127.0f;
    std::vector<int32_t> codes(dimension);
    round_codes(query, dimension, largest, codes.data());
    double error_squares = 0.0;
    int64_t sum = 0;
    for (size_t i = 0; i < dimension; ++i) {
        const double left =
            static_cast<double>(query[i]) - static_cast<double>(scale_) * static_cast<double>(codes[i]);
        error_squares += left * left;
        codes_[i] = static_cast<int8_t>(codes[i]);
        sum += codes[i];
    }
    offset_ = static_cast<int32_t>(128 * sum);
    const double error = std::sqrt(error_squares) * kUp;
    const double m = static_cast<double>(dimension / 8 + 11);
    const double g = m * 0x1p-24 / (1.0 - m * 0x1p-24);
    alpha_ = round_up((norm + error) * (1.0 + 0x1p-15));
    beta_ = round_up((error + g * norm) * (1.0 + 0x1p-15) + 0x1p-15 * (norm + error));
    usable_ = true;
}

void CompactQuery::upper_bounds(const CompactRows& rows, size_t first, size_t count, const int32_t* sums,
                                float* out) const {
    const float* scales = rows.scales() + first;
    const float* errors = rows.errors() + first;
    const float* norms = rows.norms() + first;
    const int32_t offset = offset_;
    for (size_t i = 0; i < count; ++i) out[i] = upper_bound(sums[i] - offset, scales[i], errors[i], norms[i]);
}

size_t CompactQuery::reaching(const CompactRows& rows, size_t first, size_t count, const int32_t* sums, float floor,
                              uint32_t* out) const {
    const float* scales = rows.scales() + first;
    const float* errors = rows.errors() + first;
    const float* norms = rows.norms() + first;
    const int32_t offset = offset_;
    if (kernels::widest_compact_kernel() == kernels::CompactKernel::Avx512Vnni) {
        return kernels::reaching_avx512(sums, scales, errors, norms, count, offset, scale_, alpha_, beta_, floor, out);
    }
    // Branch-free: every offset is written, and kept by advancing past it.
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        out[kept] = static_cast<uint32_t>(i);
        kept += static_cast<size_t>(!(upper_bound(sums[i] - offset, scales[i], errors[i], norms[i]) < floor));
    }
    return kept;
}

namespace kernels {

bool compact_kernel_supported(CompactKernel kernel) {
    switch (kernel) {
        case CompactKernel::Portable:
            return true;
        case CompactKernel::Avx2:
            return __builtin_cpu_supports("avx2");
        case CompactKernel::Avx512Vnni:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
    }
    return false;
}

CompactKernel widest_compact_kernel() {
    static const CompactKernel widest = compact_kernel_supported(CompactKernel::Avx512Vnni) ? CompactKernel::Avx512Vnni
                                        : compact_kernel_supported(CompactKernel::Avx2)     ? CompactKernel::Avx2
                                                                                            : CompactKernel::Portable;
    return widest;
}

void block_sums_portable(const uint8_t* blocks, size_t block_count, size_t groups, const int8_t* query,
                         int32_t* sums) {
    for (size_t b = 0; b < block_count; ++b) {
        const uint8_t* block = blocks + b * groups * kGroupBytes;
        int32_t lanes[kBlockRows] = {};
        for (size_t g = 0; g < groups; ++g) {
            const uint8_t* group = block + g * kGroupBytes;
            const int8_t* q = query + 4 * g;
            for (size_t r = 0; r < kBlockRows; ++r) {
                lanes[r] += group[4 * r] * q[0] + group[4 * r + 1] * q[1] + group[4 * r + 2] * q[2] +
                            group[4 * r + 3] * q[3];
            }
        }
        std::copy_n(lanes, kBlockRows, sums + b * kBlockRows);
    }
}

void block_sums(CompactKernel kernel, const uint8_t* blocks, size_t block_count, size_t groups,
                const int8_t* query, int32_t* sums) {
    switch (kernel) {
        case CompactKernel::Avx512Vnni:
            block_sums_avx512_vnni(blocks, block_count, groups, query, sums);
            return;
        case CompactKernel::Avx2:
            block_sums_avx2(blocks, block_count, groups, query, sums);
            return;
        case CompactKernel::Portable:
            block_sums_portable(blocks, block_count, groups, query, sums);
            return;
    }
}

void block_sums_many(CompactKernel kernel, const uint8_t* blocks, size_t block_count, size_t groups,
                     const int8_t* queries, size_t query_count, int32_t* sums, size_t stride) {
    if (kernel == CompactKernel::Avx512Vnni) {
        block_sums_many_avx512_vnni(blocks, block_count, groups, queries, query_count, sums, stride);
        return;
    }
    for (size_t q = 0; q < query_count; ++q) {
        block_sums(kernel, blocks, block_count, groups, queries + q * groups * 4, sums + q * stride);
    }
}

}  // namespace kernels

}  // namespace tovi::vector_index
