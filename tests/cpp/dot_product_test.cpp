// Every dot-product kernel against a plain scalar reference, to the bit: the
// single-query passes and the blocks of queries, for every kernel this
// processor can run.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "check.h"
#include "vector_index/dot_product.h"

namespace {

namespace vi = tovi::vector_index;
namespace k = tovi::vector_index::kernels;
using tovi::testing::fail;

// The summation order written out element by element, one rounding per step.
float reference(const float* x, const float* y, size_t n) {
    float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const size_t blocks = n / 8;
    for (size_t m = 0; m < blocks; ++m) {
        for (size_t j = 0; j < 8; ++j) {
            volatile float product = x[8 * m + j] * y[8 * m + j];
            s[j] = s[j] + product;
        }
    }
    volatile float a = s[0] + s[4], b = s[1] + s[5], c = s[2] + s[6], d = s[3] + s[7];
    volatile float ab = a + b, cd = c + d;
    float r = ab + cd;
    for (size_t i = 8 * blocks; i < n; ++i) {
        volatile float product = x[i] * y[i];
        r = r + product;
    }
    return r;
}

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Same bits, or NaN on both sides (NaN payloads and signs are not compared).
bool same(float a, float b) { return std::isnan(a) ? std::isnan(b) : bits(a) == bits(b); }

struct Case {
    const char* what;
    size_t length;
    size_t stride;
    size_t rows;
    const std::vector<float>& queries;  // row-major, `length` apart
    const std::vector<float>& matrix;   // `stride` apart
};

void expect_same(float actual, float expected, const char* kernel, const Case& c, size_t query, size_t row) {
    if (!same(actual, expected)) {
        fail("%s %s d=%zu query=%zu row=%zu: %.9g (%08x) vs reference %.9g (%08x)", kernel, c.what, c.length, query,
             row, static_cast<double>(actual), bits(actual), static_cast<double>(expected), bits(expected));
    }
}

float expected_score(const Case& c, size_t query, size_t row) {
    return reference(c.queries.data() + query * c.length, c.matrix.data() + row * c.stride, c.length);
}

using RowsKernel = void (*)(const float*, const float*, size_t, size_t, size_t, float*);

// The first query against every row, through one single-query entry point.
void check_rows(const char* kernel, RowsKernel score, const Case& c) {
    std::vector<float> out(c.rows, -1.0f);
    score(c.queries.data(), c.matrix.data(), c.rows, c.length, c.stride, out.data());
    for (size_t r = 0; r < c.rows; ++r) expect_same(out[r], expected_score(c, 0, r), kernel, c, 0, r);
}

// Every query against every row through a panel of one kernel.
void check_panel(const char* kernel, k::Kernel which, size_t query_count, const Case& c) {
    const vi::QueryPanel panel(c.queries.data(), query_count, c.length, which);
    std::vector<float> out(query_count * c.rows, -1.0f);
    panel.score(c.matrix.data(), c.rows, c.stride, out.data());
    for (size_t q = 0; q < query_count; ++q) {
        for (size_t r = 0; r < c.rows; ++r) {
            expect_same(out[q * c.rows + r], expected_score(c, q, r), kernel, c, q, r);
        }
    }
}

void check_case(const Case& c) {
    for (size_t r = 0; r < c.rows; ++r) {
        const float* row = c.matrix.data() + r * c.stride;
        expect_same(k::dot_product_portable(c.queries.data(), row, c.length), expected_score(c, 0, r), "portable",
                    c, 0, r);
        if (k::avx2_supported()) {
            expect_same(k::dot_product_avx2(c.queries.data(), row, c.length), expected_score(c, 0, r), "avx2", c,
                        0, r);
        }
    }
    check_rows("portable rows", k::score_rows_portable, c);
    if (k::avx2_supported()) {
        check_rows("avx2 rows", k::score_rows_avx2, c);
        check_rows("avx2 stream", k::stream_rows_avx2, c);
    }
    // Query counts around the tiles: 3 queries (AVX2); 4 pairs (AVX-512)
    // with 1 to 3 pairs left over (9, 3, 5 and 6, 13), and odd counts leaving
    // half a pair inside a whole tile (7, 15) or after the whole tiles.
    const size_t query_counts[] = {1, 2, 3, 4, 5, 6, 7, 9, 13, 15, 17};
    for (size_t query_count : query_counts) {
        if (query_count * c.length > c.queries.size()) break;
        check_panel("portable panel", k::Kernel::Portable, query_count, c);
        if (k::avx2_supported()) check_panel("avx2 panel", k::Kernel::Avx2, query_count, c);
        if (k::avx512_supported()) check_panel("avx512 panel", k::Kernel::Avx512, query_count, c);
    }
}

}  // namespace

int main() {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> small(-9, 9);
    std::uniform_real_distribution<float> wide(-1e4f, 1e4f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    constexpr size_t kQueries = 17;

    // Row counts cover whole tiles and passes (4, 5 and 8 rows) plus
    // leftovers, and enough rows for the prefetching passes to look ahead.
    const size_t row_counts[] = {1, 6, 11, 37};
    for (size_t n : {1, 7, 8, 9, 16, 20, 97, 384}) {
        for (size_t rows : row_counts) {
            // The stride exceeds the length by one so rows start unaligned.
            const size_t stride = n + 1;
            std::vector<float> q(kQueries * n), m(rows * stride);
            const Case c{"", n, stride, rows, q, m};
            auto run = [&](const char* what) {
                Case named = c;
                named.what = what;
                check_case(named);
            };
            for (float& v : q) v = unit(rng);
            for (float& v : m) v = unit(rng);
            run("random");

            // Magnitudes far apart: reassociation would change the bits.
            for (float& v : q) v = wide(rng);
            for (float& v : m) v = unit(rng) * 1e-3f;
            run("wide");

            // Integer-valued floats: every sum exact, so any order gives them.
            for (float& v : q) v = static_cast<float>(small(rng));
            for (float& v : m) v = static_cast<float>(small(rng));
            run("integers");

            // NaN and infinity in stored rows and in one query.
            for (float& v : q) v = unit(rng);
            for (float& v : m) v = unit(rng);
            m[(rows - 1) * stride + n / 2] = nan;
            if (rows > 1) m[n - 1] = inf;
            run("nan row");
            q[3 * n] = nan;
            q[0] = inf;
            run("nan query");
        }
    }

    // A case worked out by hand, d = 9. Lanes: s0 = 1, s1 = 2^24, s2 = -2^24,
    // s3 = 1, s4 = 1, rest 0. The fixed grouping gives (2 + 2^24) + (-2^24 + 1)
    // = 3 exactly, then the tail adds 0.5; a sequential sum would lose the first
    // 1 against 2^24 and give 2.5.
    {
        std::vector<float> x = {1, 16777216.0f, -16777216.0f, 1, 1, 0, 0, 0, 1};
        std::vector<float> y(9, 1.0f);
        y[8] = 0.5f;
        const Case c{"grouping", 9, 9, 1, x, y};
        tovi::testing::check(same(reference(x.data(), y.data(), 9), 3.5f), "reference grouping");
        check_case(c);
    }

    if (!k::avx2_supported()) std::printf("dot_product_test: no AVX2 here, only the portable kernel was checked\n");
    if (!k::avx512_supported()) std::printf("dot_product_test: no AVX-512 here, its kernel was not checked\n");
    return tovi::testing::finish("dot_product_test");
}
