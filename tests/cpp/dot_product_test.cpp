// Both dot-product kernels against a plain scalar reference, to the bit.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "vector_index/dot_product.h"

namespace {

namespace k = tovi::vector_index::kernels;

int failures = 0;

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

void expect_same(float actual, float expected, const char* kernel, const char* what, size_t n, size_t row) {
    if (!same(actual, expected)) {
        std::printf("FAIL %s %s d=%zu row=%zu: %.9g (%08x) vs reference %.9g (%08x)\n", kernel, what, n, row,
                    static_cast<double>(actual), bits(actual), static_cast<double>(expected), bits(expected));
        ++failures;
    }
}

// Scores `rows` rows of one data set with every entry point of both kernels.
void check_case(const char* what, const std::vector<float>& query, const std::vector<float>& matrix, size_t n,
                size_t stride, size_t rows) {
    std::vector<float> expected(rows);
    for (size_t r = 0; r < rows; ++r) expected[r] = reference(query.data(), matrix.data() + r * stride, n);

    std::vector<float> out(rows);
    k::score_rows_portable(query.data(), matrix.data(), rows, n, stride, out.data());
    for (size_t r = 0; r < rows; ++r) {
        expect_same(out[r], expected[r], "portable rows", what, n, r);
        expect_same(k::dot_product_portable(query.data(), matrix.data() + r * stride, n), expected[r], "portable",
                    what, n, r);
    }
    if (!k::avx2_supported()) return;
    std::fill(out.begin(), out.end(), -1.0f);
    k::score_rows_avx2(query.data(), matrix.data(), rows, n, stride, out.data());
    for (size_t r = 0; r < rows; ++r) {
        expect_same(out[r], expected[r], "avx2 rows", what, n, r);
        expect_same(k::dot_product_avx2(query.data(), matrix.data() + r * stride, n), expected[r], "avx2", what, n,
                    r);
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

    // Row counts cover whole passes of four and two rows plus leftovers.
    const size_t row_counts[] = {1, 5, 11};
    for (size_t n : {1, 7, 8, 9, 16, 20, 97, 384}) {
        for (size_t rows : row_counts) {
            // The stride exceeds the length by one so rows start unaligned.
            const size_t stride = n + 1;
            std::vector<float> q(n), m(rows * stride);
            for (float& v : q) v = unit(rng);
            for (float& v : m) v = unit(rng);
            check_case("random", q, m, n, stride, rows);

            // Magnitudes far apart: reassociation would change the bits.
            for (float& v : q) v = wide(rng);
            for (float& v : m) v = unit(rng) * 1e-3f;
            check_case("wide", q, m, n, stride, rows);

            // Integer-valued floats: every sum exact, so any order gives them.
            for (float& v : q) v = static_cast<float>(small(rng));
            for (float& v : m) v = static_cast<float>(small(rng));
            check_case("integers", q, m, n, stride, rows);

            // NaN and infinity in one stored row and in the query.
            for (float& v : q) v = unit(rng);
            for (float& v : m) v = unit(rng);
            m[(rows - 1) * stride + n / 2] = nan;
            if (rows > 1) m[n - 1] = inf;
            check_case("nan row", q, m, n, stride, rows);
            q[0] = nan;
            check_case("nan query", q, m, n, stride, rows);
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
        const float expected = 3.5f;
        expect_same(k::dot_product_portable(x.data(), y.data(), 9), expected, "portable", "grouping", 9, 0);
        if (k::avx2_supported())
            expect_same(k::dot_product_avx2(x.data(), y.data(), 9), expected, "avx2", "grouping", 9, 0);
    }

    if (!k::avx2_supported()) std::printf("dot_product_test: no AVX2 here, only the portable kernel was checked\n");
    if (failures == 0) std::printf("dot_product_test: all passed\n");
    return failures == 0 ? 0 : 1;
}
