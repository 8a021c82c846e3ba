// The compact copy of the rows: every integer kernel against sums written out
// from the block layout; the score bound against the exact float kernel over
// random and awkward rows and queries, and every stored bound and query
// constant against its definition in long double; the encoder's AVX2 loops against its
// rules; and removal against encoding the kept rows afresh.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "check.h"
#include "vector_index/compact_rows.h"
#include "vector_index/dot_product.h"
#include "vector_index/normalize.h"
#include "vector_index/row_set.h"

namespace {

namespace vi = tovi::vector_index;
namespace k = tovi::vector_index::kernels;
using tovi::testing::check;
using tovi::testing::fail;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

struct Kernel {
    k::CompactKernel which;
    const char* name;
};
const Kernel kKernels[] = {{k::CompactKernel::Portable, "portable"},
                           {k::CompactKernel::Avx2, "avx2"},
                           {k::CompactKernel::Avx512Vnni, "avx512 vnni"}};

// -- the integer kernels --------------------------------------------------------

// The sum of block b, row r, read from the layout: group g holds, row after
// row, the four bytes of elements 4g .. 4g + 3.
int64_t layout_sum(const uint8_t* blocks, size_t groups, size_t b, size_t r, const int8_t* query) {
    int64_t sum = 0;
    for (size_t g = 0; g < groups; ++g) {
        for (size_t j = 0; j < 4; ++j) {
            sum += int64_t{blocks[(b * groups + g) * vi::kGroupBytes + 4 * r + j]} * int64_t{query[4 * g + j]};
        }
    }
    return sum;
}

constexpr int32_t kUntouched = 0x5a5a5a5a;

// Every supported kernel on `block_count` blocks of `groups` groups, one query
// and then 1 .. 17 queries, against the layout's sums; the entries between
// the strides must stay as they were.
void check_kernels(const char* what, const uint8_t* blocks, size_t block_count, size_t groups,
                   const std::vector<int8_t>& queries) {
    const size_t query_bytes = groups * 4;
    const size_t query_count = queries.size() / query_bytes;
    const size_t rows = block_count * vi::kBlockRows;
    std::vector<int64_t> expected(query_count * rows);
    for (size_t q = 0; q < query_count; ++q) {
        for (size_t b = 0; b < block_count; ++b) {
            for (size_t r = 0; r < vi::kBlockRows; ++r) {
                expected[q * rows + b * vi::kBlockRows + r] =
                    layout_sum(blocks, groups, b, r, queries.data() + q * query_bytes);
            }
        }
    }
    for (const Kernel& kernel : kKernels) {
        if (!k::compact_kernel_supported(kernel.which)) continue;
        std::vector<int32_t> sums(rows + 3, kUntouched);
        k::block_sums(kernel.which, blocks, block_count, groups, queries.data(), sums.data());
        for (size_t i = 0; i < rows; ++i) {
            if (sums[i] != expected[i]) {
                fail("%s block_sums %s groups=%zu blocks=%zu row %zu: %d, expected %lld", kernel.name, what, groups,
                     block_count, i, sums[i], static_cast<long long>(expected[i]));
            }
        }
        for (size_t i = rows; i < sums.size(); ++i) {
            if (sums[i] != kUntouched) fail("%s block_sums %s wrote past the rows (%zu)", kernel.name, what, i);
        }
        const size_t stride = rows + 5;
        for (size_t count = 1; count <= query_count; ++count) {
            std::vector<int32_t> many(count * stride, kUntouched);
            k::block_sums_many(kernel.which, blocks, block_count, groups, queries.data(), count, many.data(), stride);
            for (size_t q = 0; q < count; ++q) {
                for (size_t i = 0; i < stride; ++i) {
                    const int32_t got = many[q * stride + i];
                    if (i < rows && got != expected[q * rows + i]) {
                        fail("%s block_sums_many %s groups=%zu blocks=%zu queries=%zu query %zu row %zu: %d, "
                             "expected %lld",
                             kernel.name, what, groups, block_count, count, q, i, got,
                             static_cast<long long>(expected[q * rows + i]));
                    } else if (i >= rows && got != kUntouched) {
                        fail("%s block_sums_many %s queries=%zu wrote between strides (query %zu, entry %zu)",
                             kernel.name, what, count, q, i);
                    }
                }
            }
        }
    }
}

void kernels_agree() {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> stored(1, 255);  // codes -127 .. 127 plus 128
    std::uniform_int_distribution<int> code(-127, 127);
    // Group counts around the VNNI kernel's four chains and its leftovers,
    // and long rows.
    for (size_t groups : {1, 2, 3, 4, 5, 7, 8, 9, 13, 96, 97}) {
        for (size_t block_count = 1; block_count <= 5; ++block_count) {
            // One byte more, so that the blocks start at an odd address.
            std::vector<uint8_t> buffer(block_count * groups * vi::kGroupBytes + 1);
            for (uint8_t& v : buffer) v = static_cast<uint8_t>(stored(rng));
            std::vector<int8_t> queries(17 * groups * 4);
            for (int8_t& v : queries) v = static_cast<int8_t>(code(rng));
            check_kernels("random", buffer.data() + 1, block_count, groups, queries);
        }
    }

    // The largest sums a dimension of 65536 allows, both signs: every
    // product at its extreme in every element.
    {
        const size_t groups = 65536 / 4;
        std::vector<uint8_t> blocks(groups * vi::kGroupBytes, 255);
        for (size_t g = 0; g < groups; ++g) {
            // Row 1 holds the smallest stored byte, row 2 alternates.
            std::memset(blocks.data() + g * vi::kGroupBytes + 4, 1, 4);
            for (size_t j = 0; j < 4; ++j) blocks[g * vi::kGroupBytes + 8 + j] = (g + j) % 2 ? 255 : 1;
        }
        std::vector<int8_t> queries(3 * groups * 4, 127);
        for (size_t i = 0; i < groups * 4; ++i) queries[groups * 4 + i] = -127;
        for (size_t i = 0; i < groups * 4; ++i) queries[2 * groups * 4 + i] = static_cast<int8_t>(i % 2 ? 127 : -127);
        check_kernels("extremes", blocks.data(), 1, groups, queries);
    }

    // Rows encoded by CompactRows and queries by CompactQuery, a dimension
    // that is not a multiple of four (the last group is padded with zeros)
    // and a number of rows that leaves the last block part empty.
    for (size_t dimension : {1, 13, 30}) {
        std::normal_distribution<float> normal;
        const size_t n = 71;
        std::vector<float> rows(n * dimension);
        for (float& v : rows) v = normal(rng);
        for (size_t r = 0; r < n; ++r) vi::normalize_l2(rows.data() + r * dimension, dimension);
        vi::CompactRows copy(dimension);
        copy.resize(n);
        copy.encode(rows.data(), 0, n);
        const size_t groups = copy.groups();
        check(groups == (dimension + 3) / 4, "groups of four elements");
        std::vector<int8_t> queries;
        for (size_t q = 0; q < 17; ++q) {
            std::vector<float> query(dimension);
            for (float& v : query) v = normal(rng);
            vi::normalize_l2(query.data(), dimension);
            const vi::CompactQuery encoded(query.data(), dimension);
            check(encoded.usable(), "a random query is usable");
            for (size_t i = dimension; i < groups * 4; ++i) check(encoded.codes()[i] == 0, "query codes past the end");
            queries.insert(queries.end(), encoded.codes(), encoded.codes() + groups * 4);
        }
        const size_t block_count = (n + vi::kBlockRows - 1) / vi::kBlockRows;
        check_kernels("encoded", copy.block(0), block_count, groups, queries);
        // Padding: elements past the dimension and rows past the last one.
        for (size_t b = 0; b < block_count; ++b) {
            for (size_t g = 0; g < groups; ++g) {
                for (size_t r = 0; r < vi::kBlockRows; ++r) {
                    for (size_t j = 0; j < 4; ++j) {
                        const bool past = 4 * g + j >= dimension || b * vi::kBlockRows + r >= n;
                        if (past && copy.block(b)[g * vi::kGroupBytes + 4 * r + j] != 128) {
                            fail("d=%zu: padding byte of block %zu group %zu row %zu is not code 0", dimension, b, g,
                                 r);
                        }
                    }
                }
            }
        }
    }
    for (const Kernel& kernel : kKernels) {
        if (!k::compact_kernel_supported(kernel.which)) {
            std::printf("compact_rows_test: no %s here, its kernel was not checked\n", kernel.name);
        }
    }
}

// -- the stored bounds and the query's constants in long double -------------

// Code i of `row`, read back from the block layout.
int stored_code(const vi::CompactRows& copy, size_t row, size_t i) {
    const uint8_t* block = copy.block(row / vi::kBlockRows);
    return int{block[i / 4 * vi::kGroupBytes + row % vi::kBlockRows * 4 + i % 4]} - 128;
}

// Every row's stored bounds against their definitions taken in long double
// (a 64-bit significand: products of floats and codes exact, sums within
// d 2^-64 of the real ones): errors[r] >= |x - s c| and norms[r] >= |x|.
// The slack of the scores hides a bound a little short; this does not.
void check_stored_bounds(const char* what, const std::vector<float>& rows, size_t n, size_t dimension,
                         const vi::CompactRows& copy) {
    for (size_t r = 0; r < n; ++r) {
        if (copy.errors()[r] == kInf) continue;  // always rescored: no bound claimed
        const float* x = rows.data() + r * dimension;
        const long double s = copy.scales()[r];
        long double error_squares = 0.0L, squares = 0.0L;
        for (size_t i = 0; i < dimension; ++i) {
            const long double left = static_cast<long double>(x[i]) - s * stored_code(copy, r, i);
            error_squares += left * left;
            squares += static_cast<long double>(x[i]) * x[i];
        }
        if (!(static_cast<long double>(copy.errors()[r]) >= std::sqrt(error_squares))) {
            fail("%s d=%zu row %zu: error bound %a below |x - s c| = %La", what, dimension, r,
                 static_cast<double>(copy.errors()[r]), std::sqrt(error_squares));
        }
        if (!(static_cast<long double>(copy.norms()[r]) >= std::sqrt(squares))) {
            fail("%s d=%zu row %zu: norm bound %a below |x| = %La", what, dimension, r,
                 static_cast<double>(copy.norms()[r]), std::sqrt(squares));
        }
    }
}

// The query's constants against the proof in compact_rows.cpp, in long
// double: with qn = |q|, eq = |q - t c'|, g = m u / (1 - m u) (m = d / 8 + 11,
// u = 2^-24), a = qn + eq and b = eq + g qn, the radius needs
// a' >= a (1 + 2^-16) and b' >= b (1 + 2^-16) + 2^-16 a. Each constant is
// read back through upper_bound alone (a product by 1 and sums with 0 are
// exact).
void check_query_constants(const char* what, const float* query, size_t dimension, const vi::CompactQuery& code) {
    const float t = code.upper_bound(1, 1.0f, 0.0f, 0.0f);
    const float alpha = code.upper_bound(0, 0.0f, 1.0f, 0.0f);
    const float beta = code.upper_bound(0, 0.0f, 0.0f, 1.0f);
    long double squares = 0.0L, error_squares = 0.0L;
    for (size_t i = 0; i < dimension; ++i) {
        const long double left = static_cast<long double>(query[i]) - static_cast<long double>(t) * code.codes()[i];
        error_squares += left * left;
        squares += static_cast<long double>(query[i]) * query[i];
    }
    const long double qn = std::sqrt(squares);
    const long double eq = std::sqrt(error_squares);
    const long double mu = static_cast<long double>(dimension / 8 + 11) * 0x1p-24L;
    const long double g = mu / (1.0L - mu);
    const long double a = qn + eq;
    const long double b = eq + g * qn;
    if (!(static_cast<long double>(alpha) >= a * (1.0L + 0x1p-16L))) {
        fail("%s d=%zu: the query's alpha %a is below (qn + eq)(1 + 2^-16) = %La", what, dimension,
             static_cast<double>(alpha), a * (1.0L + 0x1p-16L));
    }
    if (!(static_cast<long double>(beta) >= b * (1.0L + 0x1p-16L) + 0x1p-16L * a)) {
        fail("%s d=%zu: the query's beta %a is below b (1 + 2^-16) + 2^-16 a = %La", what, dimension,
             static_cast<double>(beta), b * (1.0L + 0x1p-16L) + 0x1p-16L * a);
    }
}

// -- the score bound ----------------------------------------------------------

struct BoundStats {
    size_t pairs = 0;
    size_t unbounded = 0;  // bound NaN or +inf on a row with a finite error
    double widest_gap = 0.0;  // bound minus exact score, over the query's norm
};

// Every query against every row: the bound from the code sums is never below
// dot_product. Rows whose elements are not all finite normal numbers or
// zeros must carry an infinite error. `stats` gathers the largest gap
// between bound and exact score on rows with finite errors.
void check_bounds(const char* what, const std::vector<float>& rows, size_t n, const std::vector<float>& queries,
                  size_t dimension, BoundStats& stats) {
    vi::CompactRows copy(dimension);
    copy.resize(n);
    copy.encode(rows.data(), 0, n);
    const size_t block_count = (n + vi::kBlockRows - 1) / vi::kBlockRows;
    std::vector<int32_t> sums(block_count * vi::kBlockRows);
    std::vector<float> bounds(n);
    for (size_t r = 0; r < n; ++r) {
        const float* x = rows.data() + r * dimension;
        bool plain = true;
        for (size_t i = 0; i < dimension; ++i) {
            plain &= x[i] == 0.0f || (std::isfinite(x[i]) && std::fabs(x[i]) >= FLT_MIN);
        }
        if (!plain && !(copy.errors()[r] == kInf)) {
            fail("%s d=%zu row %zu: an element not finite or subnormal, but the error bound is %g", what, dimension, r,
                 static_cast<double>(copy.errors()[r]));
        }
    }
    check_stored_bounds(what, rows, n, dimension, copy);
    const size_t query_count = queries.size() / dimension;
    for (size_t q = 0; q < query_count; ++q) {
        const float* query = queries.data() + q * dimension;
        const vi::CompactQuery code(query, dimension);
        if (!code.usable()) {
            fail("%s d=%zu query %zu is not usable", what, dimension, q);
            continue;
        }
        check_query_constants(what, query, dimension, code);
        double query_norm = 0.0;
        for (size_t i = 0; i < dimension; ++i) query_norm += static_cast<double>(query[i]) * query[i];
        query_norm = std::sqrt(query_norm);
        k::block_sums(k::CompactKernel::Portable, copy.block(0), block_count, copy.groups(), code.codes(),
                      sums.data());
        code.upper_bounds(copy, 0, n, sums.data(), bounds.data());
        // reaching keeps exactly the rows whose bound is not below the floor,
        // for floors at, just above and just below some rows' bounds.
        std::vector<uint32_t> kept(n);
        for (size_t pick : {size_t{0}, n / 3, n - 1}) {
            for (float floor : {bounds[pick], std::nextafter(bounds[pick], kInf), std::nextafter(bounds[pick], -kInf),
                                -kInf}) {
                const size_t count = code.reaching(copy, 0, n, sums.data(), floor, kept.data());
                size_t at = 0;
                for (size_t r = 0; r < n; ++r) {
                    if (bounds[r] < floor) continue;
                    if (at >= count || kept[at] != r) {
                        fail("%s d=%zu: reaching misses row %zu at floor %g", what, dimension, r,
                             static_cast<double>(floor));
                        break;
                    }
                    ++at;
                }
                if (at != count) fail("%s d=%zu: reaching keeps %zu rows, %zu expected", what, dimension, count, at);
            }
        }
        for (size_t r = 0; r < n; ++r) {
            const float one = code.upper_bound(sums[r] - code.offset(), copy.scales()[r], copy.errors()[r],
                                               copy.norms()[r]);
            if (bits(one) != bits(bounds[r]) && !(std::isnan(one) && std::isnan(bounds[r]))) {
                fail("%s d=%zu: upper_bounds and upper_bound differ at row %zu", what, dimension, r);
            }
            const float exact = vi::dot_product(query, rows.data() + r * dimension, dimension);
            ++stats.pairs;
            if (bounds[r] < exact) {
                fail("%s d=%zu query %zu row %zu: bound %.9g (%08x) below the exact score %.9g (%08x)", what,
                     dimension, q, r, static_cast<double>(bounds[r]), bits(bounds[r]), static_cast<double>(exact),
                     bits(exact));
            }
            if (std::isfinite(copy.errors()[r])) {
                if (!std::isfinite(bounds[r])) {
                    ++stats.unbounded;
                } else if (std::isfinite(exact)) {
                    const double gap = (static_cast<double>(bounds[r]) - exact) / query_norm;
                    stats.widest_gap = std::max(stats.widest_gap, gap);
                }
            }
        }
    }
}

// A row of the given kind, `dimension` elements, into `x`.
enum class RowKind {
    Normalised,
    Raw,            // gaussian times a random power of ten, 1e-8 .. 1e5
    CodeBoundary,   // elements on and around the midpoints between codes
    OneLarge,       // one element, the rest tiny
    Tiny,           // elements near the smallest scale kept (2^-40 * 127)
    Subnormal,      // a random row with one subnormal element
    Zero,
    NegativeZero,
    Mixed,          // magnitudes 1e-30 .. 1, random signs
    NotFinite,      // a NaN or an infinity among random elements
    Large,          // norms around the largest kept (2^20)
    Equal,          // every element the same: all products round alike
};
constexpr RowKind kRowKinds[] = {RowKind::Normalised, RowKind::Raw,       RowKind::CodeBoundary, RowKind::OneLarge,
                                 RowKind::Tiny,       RowKind::Subnormal, RowKind::Zero,         RowKind::NegativeZero,
                                 RowKind::Mixed,      RowKind::NotFinite, RowKind::Large,        RowKind::Equal};

void make_row(RowKind kind, std::mt19937& rng, size_t dimension, float* x) {
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<size_t> pick(0, dimension - 1);
    std::uniform_int_distribution<int> code(-127, 127);
    const auto sign = [&] { return unit(rng) < 0.5f ? -1.0f : 1.0f; };
    switch (kind) {
        case RowKind::Normalised:
            for (size_t i = 0; i < dimension; ++i) x[i] = normal(rng);
            vi::normalize_l2(x, dimension);
            return;
        case RowKind::Raw: {
            const float scale = std::pow(10.0f, std::floor(unit(rng) * 14.0f) - 8.0f);
            for (size_t i = 0; i < dimension; ++i) x[i] = normal(rng) * scale;
            return;
        }
        case RowKind::CodeBoundary: {
            // The largest element m sets the scale m / 127; the others sit on
            // (c + 1/2) m / 127 or one float either side of it.
            const float m = 0.25f + unit(rng);
            for (size_t i = 0; i < dimension; ++i) {
                float v = (static_cast<float>(code(rng)) + 0.5f) * m / 127.0f;
                const int nudge = static_cast<int>(unit(rng) * 3.0f);
                if (nudge == 1) v = std::nextafter(v, kInf);
                if (nudge == 2) v = std::nextafter(v, -kInf);
                x[i] = std::fmin(std::fmax(v, -m), m);
            }
            x[pick(rng)] = sign() * m;
            return;
        }
        case RowKind::OneLarge:
            for (size_t i = 0; i < dimension; ++i) x[i] = normal(rng) * (unit(rng) < 0.5f ? 1e-6f : 1e-30f);
            x[pick(rng)] = sign() * (0.5f + unit(rng));
            return;
        case RowKind::Tiny: {
            // Largest elements from half to twice 2^-40 * 127.
            const float largest = 0x1p-40f * 127.0f * (0.5f + 1.5f * unit(rng));
            for (size_t i = 0; i < dimension; ++i) x[i] = (2.0f * unit(rng) - 1.0f) * largest;
            x[pick(rng)] = largest;
            for (size_t i = 0; i < dimension; ++i) {
                if (x[i] != 0.0f && std::fabs(x[i]) < FLT_MIN) x[i] = 0.0f;
            }
            return;
        }
        case RowKind::Subnormal:
            for (size_t i = 0; i < dimension; ++i) x[i] = normal(rng);
            vi::normalize_l2(x, dimension);
            x[pick(rng)] = sign() * FLT_MIN * (0.001f + 0.99f * unit(rng));
            return;
        case RowKind::Zero:
            for (size_t i = 0; i < dimension; ++i) x[i] = 0.0f;
            return;
        case RowKind::NegativeZero:
            for (size_t i = 0; i < dimension; ++i) x[i] = -0.0f;
            return;
        case RowKind::Mixed:
            for (size_t i = 0; i < dimension; ++i) x[i] = sign() * std::pow(10.0f, -30.0f * unit(rng));
            return;
        case RowKind::NotFinite:
            for (size_t i = 0; i < dimension; ++i) x[i] = normal(rng);
            x[pick(rng)] = unit(rng) < 0.5f ? kNaN : sign() * kInf;
            return;
        case RowKind::Large: {
            const float norm = 0x1p20f * (0.5f + unit(rng));  // some above the limit
            for (size_t i = 0; i < dimension; ++i) x[i] = normal(rng);
            vi::normalize_l2(x, dimension);
            for (size_t i = 0; i < dimension; ++i) x[i] *= norm;
            return;
        }
        case RowKind::Equal: {
            const float v = 0.1f + unit(rng);
            for (size_t i = 0; i < dimension; ++i) x[i] = v;
            return;
        }
    }
}

// Queries of the kinds a search may bring: normalised random ones, raw
// ones, queries with subnormal or tiny elements, and queries built from the
// rows themselves (the row, its negation, the row pushed along the part the
// codes miss, so that the code errors all point the same way).
std::vector<float> queries_for(const std::vector<float>& rows, size_t n, size_t dimension, std::mt19937& rng) {
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<size_t> pick_row(0, n - 1);
    std::vector<float> queries;
    std::vector<float> q(dimension);
    const auto add = [&] {
        bool finite = true;
        double squares = 0.0;
        for (float v : q) {
            finite &= std::isfinite(v);
            squares += static_cast<double>(v) * v;
        }
        // Only queries within the limits a usable query has.
        if (finite && squares > 0x1p-38 && squares < 0x1p38) queries.insert(queries.end(), q.begin(), q.end());
    };
    for (int i = 0; i < 6; ++i) {
        for (float& v : q) v = normal(rng);
        vi::normalize_l2(q.data(), dimension);
        add();
    }
    for (float& v : q) v = normal(rng) * 1e3f;
    add();
    for (float& v : q) v = normal(rng) * 1e-5f;
    add();
    // Subnormal elements beside normal ones.
    for (float& v : q) v = normal(rng);
    vi::normalize_l2(q.data(), dimension);
    for (size_t i = 0; i < dimension; i += 2) q[i] = FLT_TRUE_MIN * static_cast<float>(1 + i % 7);
    add();
    // One large element, the others tiny.
    for (float& v : q) v = normal(rng) * 1e-7f;
    q[0] = 1.0f;
    add();
    for (int i = 0; i < 4; ++i) {
        const float* x = rows.data() + pick_row(rng) * dimension;
        float largest = 0.0f;
        for (size_t j = 0; j < dimension; ++j) largest = std::fmax(largest, std::fabs(x[j]));
        if (!std::isfinite(largest) || largest == 0.0f) continue;
        const float step = largest / 127.0f;
        for (size_t j = 0; j < dimension; ++j) q[j] = x[j];
        add();
        for (size_t j = 0; j < dimension; ++j) q[j] = -x[j];
        add();
        // The residual of rounding to multiples of the step, amplified.
        for (size_t j = 0; j < dimension; ++j) {
            const float residual = x[j] - std::nearbyint(x[j] / step) * step;
            q[j] = x[j] + 64.0f * residual;
        }
        add();
    }
    return queries;
}

void bounds_hold() {
    std::mt19937 rng(11);
    BoundStats all;
    BoundStats normalised;
    for (size_t dimension : {1, 2, 3, 8, 13, 16, 48, 100, 384}) {
        // Each kind alone, then all kinds mixed.
        for (RowKind kind : kRowKinds) {
            const size_t n = 64;
            std::vector<float> rows(n * dimension);
            for (size_t r = 0; r < n; ++r) make_row(kind, rng, dimension, rows.data() + r * dimension);
            const std::vector<float> queries = queries_for(rows, n, dimension, rng);
            check_bounds("one kind", rows, n, queries, dimension, kind == RowKind::Normalised ? normalised : all);
        }
        const size_t n = 16 * std::size(kRowKinds) + 3;
        std::vector<float> rows(n * dimension);
        std::uniform_int_distribution<size_t> pick(0, std::size(kRowKinds) - 1);
        for (size_t r = 0; r < n; ++r) make_row(kRowKinds[pick(rng)], rng, dimension, rows.data() + r * dimension);
        check_bounds("mixed kinds", rows, n, queries_for(rows, n, dimension, rng), dimension, all);
    }
    // Long rows of equal positive elements against themselves: every
    // product and partial sum rounds, all errors of the same sign.
    for (size_t dimension : {1023, 4093}) {
        std::vector<float> rows(4 * dimension);
        for (size_t r = 0; r < 4; ++r) make_row(RowKind::Equal, rng, dimension, rows.data() + r * dimension);
        for (size_t i = 0; i < dimension; ++i) {
            rows[3 * dimension + i] = 1.0f / 3.0f + static_cast<float>(i % 5) * 1e-3f;
        }
        std::vector<float> queries(rows.begin(), rows.end());
        check_bounds("long equal rows", rows, 4, queries, dimension, all);
    }
    // The bound is worth having: finite on every normalised row, and close.
    check(normalised.unbounded == 0, "every normalised row has a finite bound");
    if (!(normalised.widest_gap < 0.25)) {
        fail("normalised rows: bounds up to %g times the query's norm above the exact score", normalised.widest_gap);
    }
    std::printf("compact_rows_test: %zu bound checks; widest gap on normalised rows %.3g\n",
                all.pairs + normalised.pairs, normalised.widest_gap);

    // Queries the bound cannot serve are not usable.
    const size_t dimension = 8;
    std::vector<float> q(dimension, 0.25f);
    check(vi::CompactQuery(q.data(), dimension).usable(), "a plain query is usable");
    for (float bad : {kNaN, kInf, -kInf}) {
        std::vector<float> p = q;
        p[3] = bad;
        check(!vi::CompactQuery(p.data(), dimension).usable(), "a query with a NaN or infinite element");
    }
    std::vector<float> zero(dimension, 0.0f);
    check(!vi::CompactQuery(zero.data(), dimension).usable(), "a zero query");
    std::vector<float> tiny(dimension, 1e-8f);
    check(!vi::CompactQuery(tiny.data(), dimension).usable(), "a query of norm below 2^-20");
    std::vector<float> huge(dimension, 1e6f);
    check(!vi::CompactQuery(huge.data(), dimension).usable(), "a query of norm above 2^20");
}

// -- the AVX2 encoder loops ---------------------------------------------------

// The encoder's AVX2 loops against the rules written out one element at a
// time, for lengths around their eight-element steps: the largest magnitude
// and whether an element is NaN, infinite or subnormal; codes rounded to
// nearest, ties to even, after clamping to -127 .. 127; sums of squares.
void avx2_encoder_loops() {
    if (!k::compact_kernel_supported(k::CompactKernel::Avx2)) return;
    std::mt19937 rng(13);
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> half_steps(-260, 260);
    const float specials[] = {kNaN, kInf, -kInf, FLT_TRUE_MIN, -FLT_MIN / 2, 0.0f, -0.0f, FLT_MIN, FLT_MAX};
    for (size_t length = 1; length <= 35; ++length) {
        for (int round = 0; round < 40; ++round) {
            std::vector<float> x(length);
            for (float& v : x) v = normal(rng);
            if (round % 2 == 1) x[static_cast<size_t>(round) % length] = specials[static_cast<size_t>(round / 2) % 9];
            float largest = -1.0f;
            bool odd = true;
            k::row_extent_avx2(x.data(), length, &largest, &odd);
            float expected_largest = 0.0f;
            bool expected_odd = false;
            for (float v : x) {
                const float magnitude = std::fabs(v);
                if (std::isnan(v) || std::isinf(v) || (magnitude != 0.0f && magnitude < FLT_MIN)) expected_odd = true;
                if (magnitude > expected_largest) expected_largest = magnitude;
            }
            if (odd != expected_odd) fail("row_extent_avx2 length %zu round %d: odd %d", length, round, odd);
            if (!expected_odd && bits(largest) != bits(expected_largest)) {
                fail("row_extent_avx2 length %zu round %d: largest %g, expected %g", length, round,
                     static_cast<double>(largest), static_cast<double>(expected_largest));
            }

            // Codes: values on and near half steps, and beyond the clamp.
            const float inverse = 127.0f / 3.0f;
            for (float& v : x) v = static_cast<float>(half_steps(rng)) * 0.5f / inverse;
            if (round % 3 == 0) x[0] = std::nextafter(x[0], kInf);
            std::vector<int32_t> codes(length, 999);
            k::round_codes_avx2(x.data(), length, inverse, codes.data());
            for (size_t i = 0; i < length; ++i) {
                const float scaled = std::fmin(std::fmax(x[i] * inverse, -127.0f), 127.0f);
                const auto expected = static_cast<int32_t>(std::nearbyint(scaled));
                if (codes[i] != expected) {
                    fail("round_codes_avx2 length %zu element %zu: %d for %.9g, expected %d", length, i, codes[i],
                         static_cast<double>(scaled), expected);
                }
            }
            double error_sum = -1.0, square_sum = -1.0;
            const float scale = 3.0f / 127.0f;
            k::square_sums_avx2(x.data(), codes.data(), length, scale, &error_sum, &square_sum);
            long double errors = 0.0L, squares = 0.0L;
            for (size_t i = 0; i < length; ++i) {
                const long double left = static_cast<long double>(x[i]) -
                                         static_cast<long double>(scale) * static_cast<long double>(codes[i]);
                errors += left * left;
                squares += static_cast<long double>(x[i]) * static_cast<long double>(x[i]);
            }
            if (std::fabs(static_cast<long double>(error_sum) - errors) > 1e-12L * (errors + 1e-30L) ||
                std::fabs(static_cast<long double>(square_sum) - squares) > 1e-12L * squares) {
                fail("square_sums_avx2 length %zu: %.17g %.17g, expected %.17Lg %.17Lg", length, error_sum,
                     square_sum, errors, squares);
            }
        }
    }
}

// -- removal ----------------------------------------------------------------

bool same_copy(const vi::CompactRows& a, const vi::CompactRows& b) {
    if (a.rows() != b.rows() || a.groups() != b.groups()) return false;
    const size_t n = a.rows();
    const size_t blocks = (n + vi::kBlockRows - 1) / vi::kBlockRows;
    for (size_t block = 0; block < blocks; ++block) {
        if (std::memcmp(a.block(block), b.block(block), a.block_bytes()) != 0) return false;
    }
    for (size_t r = 0; r < n; ++r) {
        if (bits(a.scales()[r]) != bits(b.scales()[r]) || bits(a.errors()[r]) != bits(b.errors()[r]) ||
            bits(a.norms()[r]) != bits(b.norms()[r])) {
            return false;
        }
    }
    return true;
}

// Removes `removed` from a copy of `n` rows (told the first removed row is
// `first`), compares it with a copy of the kept rows encoded afresh, then
// grows both by a few rows (some encoded, some left at code 0) and compares
// again.
void check_removal(const char* what, const std::vector<float>& rows, size_t n, size_t dimension,
                   const std::vector<size_t>& removed, size_t first, std::mt19937& rng) {
    vi::CompactRows copy(dimension);
    copy.resize(n);
    copy.encode(rows.data(), 0, n);
    vi::RowSet set(n);
    for (size_t r : removed) set.insert(r);
    copy.remove(set, first);

    std::vector<float> kept;
    for (size_t r = 0; r < n; ++r) {
        if (!set.contains(r)) kept.insert(kept.end(), rows.begin() + static_cast<ptrdiff_t>(r * dimension),
                                          rows.begin() + static_cast<ptrdiff_t>((r + 1) * dimension));
    }
    const size_t kept_rows = kept.size() / dimension;
    vi::CompactRows fresh(dimension);
    fresh.resize(kept_rows);
    fresh.encode(kept.data(), 0, kept_rows);
    if (!same_copy(copy, fresh)) {
        fail("%s: d=%zu n=%zu, %zu removed from %zu: not the copy of the kept rows", what, dimension, n,
             removed.size(), first);
        return;
    }

    std::normal_distribution<float> normal;
    const size_t more = 21;
    for (size_t i = 0; i < more * dimension; ++i) kept.push_back(normal(rng));
    for (vi::CompactRows* c : {&copy, &fresh}) {
        c->resize(kept_rows + more);
        c->encode(kept.data(), kept_rows, more - 5);
    }
    if (!same_copy(copy, fresh)) fail("%s: d=%zu n=%zu: grown again after the removal, the copies differ", what,
                                      dimension, n);
}

void removal_matches_fresh_encoding() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (size_t dimension : {3, 16, 21}) {
        for (size_t n : {1, 15, 16, 17, 33, 100}) {
            std::vector<float> rows(n * dimension);
            for (size_t r = 0; r < n; ++r) {
                make_row(kRowKinds[r % std::size(kRowKinds)], rng, dimension, rows.data() + r * dimension);
            }
            std::vector<std::vector<size_t>> patterns;
            patterns.push_back({0});
            patterns.push_back({n - 1});
            std::vector<size_t> every(n), odd, block, tail, random;
            for (size_t r = 0; r < n; ++r) every[r] = r;
            for (size_t r = 1; r < n; r += 2) odd.push_back(r);
            for (size_t r = 16; r < std::min<size_t>(n, 32); ++r) block.push_back(r);
            for (size_t r = n / 2; r < n; ++r) tail.push_back(r);
            for (size_t r = 0; r < n; ++r) {
                if (unit(rng) < 0.3f) random.push_back(r);
            }
            for (auto* pattern : {&every, &odd, &block, &tail, &random}) {
                if (!pattern->empty()) patterns.push_back(*pattern);
            }
            for (const std::vector<size_t>& removed : patterns) {
                check_removal("first removed row", rows, n, dimension, removed, removed.front(), rng);
                check_removal("from row 0", rows, n, dimension, removed, 0, rng);
            }
            check_removal("nothing removed", rows, n, dimension, {}, n / 2, rng);
        }
    }
}

}  // namespace

int main() {
    kernels_agree();
    bounds_hold();
    avx2_encoder_loops();
    removal_matches_fresh_encoding();
    return tovi::testing::finish("compact_rows_test");
}
