// The two-pass scoring of several queries (an approximate pass, then the
// exact kernel on the rows that may still reach a query's best k) against
// one exact pass, to the bit, for every approximate pass and exact kernel
// this processor runs; and each approximate pass's error bound on vectors
// built to strain it (cancellation, wide exponent ranges, subnormals).
//
// `batch_rescore_test --fraction` prints the part of (query, row) pairs
// rescored for 100 random unit queries x 100,000 rows, d = 384, k = 10.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "vector_index/approximate_panel.h"
#include "vector_index/rescoring_panel.h"
#include "vector_index/top_k.h"

namespace {

namespace vi = tovi::vector_index;
namespace k = tovi::vector_index::kernels;
using tovi::testing::fail;
using vi::ApproximatePass;

// Used to plant NaN and infinities in rows and queries, and as the direction given to
// std::nextafter in near_ties.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Labels for failure messages; a value outside the three listed passes gets "?".
const char* name(ApproximatePass pass) {
    switch (pass) {
        case ApproximatePass::Avx2Fused:
            return "avx2 fused";
        case ApproximatePass::Avx512Fused:
            return "avx512 fused";
        case ApproximatePass::Avx512Bf16:
            return "bf16";
    }
    return "?";
}

const char* name(k::Kernel kernel) {
    return kernel == k::Kernel::Portable ? "portable" : kernel == k::Kernel::Avx2 ? "avx2" : "avx512";
}

// Only the passes this processor supports, so every loop over passes() runs no checks on a
// processor that has none, which main reports.
std::vector<ApproximatePass> passes() {
    std::vector<ApproximatePass> all;
    for (ApproximatePass p : {ApproximatePass::Avx2Fused, ApproximatePass::Avx512Fused, ApproximatePass::Avx512Bf16}) {
        if (vi::approximate_pass_supported(p)) all.push_back(p);
    }
    return all;
}

// The portable kernel is always listed; the AVX2 and AVX-512 kernels are added only when
// supported.
std::vector<k::Kernel> exact_kernels() {
    std::vector<k::Kernel> all{k::Kernel::Portable};
    if (k::avx2_supported()) all.push_back(k::Kernel::Avx2);
    if (k::avx512_supported()) all.push_back(k::Kernel::Avx512);
    return all;
}

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Any NaN matches any NaN whatever its sign or payload; every other pair must match bit for bit,
// so -0 and +0 count as different.
bool same(float a, float b) { return std::isnan(a) ? std::isnan(b) : bits(a) == bits(b); }

// The square sum is taken in double; a zero vector is left untouched instead of being multiplied
// by an infinite factor. Rounding leaves the result near unit length, not exactly at it.
void normalize(float* v, size_t d) {
    double s = 0;
    for (size_t i = 0; i < d; ++i) s += double(v[i]) * v[i];
    if (s == 0) return;
    const float inv = float(1 / std::sqrt(s));
    for (size_t i = 0; i < d; ++i) v[i] *= inv;
}

// Both arrays hold whole vectors of `d` floats, so the counts come from dividing their sizes by
// `d`.
struct Data {
    size_t d;
    std::vector<float> queries;  // row-major
    std::vector<float> rows;
    size_t query_count() const { return queries.size() / d; }
    size_t row_count() const { return rows.size() / d; }
};

// -- the bound --------------------------------------------------------------------

// Vectors that strain the bound: unit vectors, nearly orthogonal pairs with
// large elements that cancel, exponents from the subnormal range to 2^50,
// subnormals alone, and one-hot vectors.
std::vector<std::vector<float>> straining_vectors(size_t d, std::mt19937& g) {
    // Exponents run from -149, the smallest subnormal float32 exponent, to 50.
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> exponent(-149, 50);
    std::vector<std::vector<float>> all;
    // Six random unit vectors; the first one is the reference for the cancelling vectors below.
    for (int i = 0; i < 6; ++i) {
        std::vector<float> v(d);
        for (float& x : v) x = normal(g);
        normalize(v.data(), d);
        all.push_back(v);
    }
    // Against the first unit vector: the same minus its projection, scaled
    // up, so large products cancel to almost nothing.
    for (float scale : {1.0f, 0x1p40f, 0x1p-100f}) {
        std::vector<float> z(d);
        for (float& x : z) x = normal(g);
        double dot = 0;
        for (size_t i = 0; i < d; ++i) dot += double(z[i]) * all[0][i];
        // The projection is removed in double, so the vector's true dot product with the first
        // vector is near zero even though its single products are large.
        for (size_t i = 0; i < d; ++i) z[i] = float((z[i] - dot * all[0][i]) * scale);
        all.push_back(z);
    }
    // Four vectors whose elements have a random sign, a power of two in [2^-149, 2^50] and a
    // factor of at least 1, so each vector mixes widely different magnitudes.
    for (int i = 0; i < 4; ++i) {
        std::vector<float> v(d);
        for (float& x : v) x = std::ldexp(normal(g) > 0 ? 1.0f : -1.0f, exponent(g)) * (1 + std::fabs(normal(g)));
        all.push_back(v);
    }
    std::vector<float> subnormal(d);
    // Elements run through -3 to 3 times 2^-140, all subnormal or zero; for example i = 0 gives -3
    // x 2^-140 and i = 3 gives 0.
    for (size_t i = 0; i < d; ++i) subnormal[i] = std::ldexp(float(i % 7) - 3, -140);
    all.push_back(subnormal);
    std::vector<float> one_hot(d, 0.0f);
    // With d = 1 this is the only element.
    one_hot[d - 1] = 3.0f;
    all.push_back(one_hot);
    return all;
}

// The reference sum is taken in long double, at least as wide as the double used for the bounds.
long double real_dot(const float* x, const float* y, size_t d) {
    long double s = 0;
    for (size_t i = 0; i < d; ++i) s += (long double)x[i] * y[i];
    return s;
}

// Every straining vector is scored against every other with each supported approximate pass. The
// check is that the square-sum bound covers the true squared norm, and that each approximate score
// lies within the pass's error bound of the portable exact score.
void test_bound_holds() {
    std::mt19937 g(7);
    // Dimensions on both sides of 8, 32 and 64, plus 1, 2, 100 and 384.
    for (size_t d : {1, 2, 7, 8, 9, 31, 32, 33, 63, 100, 384}) {
        const std::vector<std::vector<float>> vectors = straining_vectors(d, g);
        std::vector<float> matrix;
        for (const auto& v : vectors) matrix.insert(matrix.end(), v.begin(), v.end());
        const size_t n = vectors.size();
        for (ApproximatePass pass : passes()) {
            const vi::ApproximatePanel panel(matrix.data(), n, d, pass);
            const vi::ApproximateError error = vi::approximate_error(pass, d);
            std::vector<float> approximate(n * n), sums(n);
            // The same matrix serves as queries and rows, so approximate[q * n + r] scores vector
            // q against vector r.
            panel.score(matrix.data(), n, d, approximate.data());
            panel.square_sums(matrix.data(), n, d, sums.data());
            std::vector<double> norms(n);
            for (size_t r = 0; r < n; ++r) {
                const double bound = vi::square_sum_bound(sums[r], d);
                const long double real = real_dot(matrix.data() + r * d, matrix.data() + r * d, d);
                // Written as a negation so that a NaN bound also fails.
                if (!(bound >= real)) fail("%s d=%zu vector %zu: square sum bound %g below %Lg", name(pass), d, r, bound, real);
                // The square root is inflated by 2^-40 relative, so that its rounding cannot pull
                // the norm estimate below the true norm.
                norms[r] = std::sqrt(bound) * (1 + 0x1p-40);
            }
            for (size_t q = 0; q < n; ++q) {
                for (size_t r = 0; r < n; ++r) {
                    const float a = approximate[q * n + r];
                    const float e = k::dot_product_portable(matrix.data() + q * d, matrix.data() + r * d, d);
                    // The allowed error has three parts: a term relative to the product of the
                    // norms, a fixed floor, and a term for each norm. The negated comparison below
                    // fails on a NaN difference as well.
                    const double b = error.factor * norms[q] * norms[r] + error.floor + error.per_norm * (norms[q] + norms[r]);
                    if (!(std::fabs(double(a) - double(e)) <= b)) {
                        fail("%s d=%zu q=%zu r=%zu: approximate %a exact %a bound %g", name(pass), d, q, r, a, e, b);
                    }
                }
            }
        }
    }
}

// -- two passes against one ---------------------------------------------------------

std::vector<std::vector<vi::RankedRow>> exact_best(const Data& data, uint64_t kk, k::Kernel kernel, size_t chunk) {
    // The one-pass reference: each chunk is scored for every query at once, and the chunk's scores
    // are offered to each query's own TopK, tagged with the chunk's first row.
    const size_t q = data.query_count(), n = data.row_count(), d = data.d;
    const vi::QueryPanel panel(data.queries.data(), q, d, kernel);
    std::vector<vi::TopK> selections;
    for (size_t i = 0; i < q; ++i) selections.emplace_back(kk, n);
    // The buffer is sized for a full chunk. A shorter last chunk is packed at stride `count`, so
    // query i's scores start at i * count.
    std::vector<float> scores(q * chunk);
    for (size_t start = 0; start < n; start += chunk) {
        const size_t count = std::min(chunk, n - start);
        panel.score(data.rows.data() + start * d, count, d, scores.data());
        for (size_t i = 0; i < q; ++i) selections[i].offer(scores.data() + i * count, count, start);
    }
    std::vector<std::vector<vi::RankedRow>> best;
    for (vi::TopK& s : selections) best.push_back(s.take_best());
    return best;
}

struct TwoPass {
    std::vector<std::vector<vi::RankedRow>> best;
    uint64_t scored, rescored, scored_exactly;
};

// The rescoring panel wraps the exact panel built with the same kernel. The scan fills every
// query's selection chunk by chunk and counts scored, rescored and exactly scored (query, row)
// pairs.
TwoPass two_pass_best(const Data& data, uint64_t kk, k::Kernel kernel, ApproximatePass pass, size_t chunk) {
    const size_t q = data.query_count(), n = data.row_count(), d = data.d;
    const vi::QueryPanel exact(data.queries.data(), q, d, kernel);
    const vi::RescoringPanel panel(data.queries.data(), q, d, exact, kernel, pass);
    vi::RescoringScan scan(panel, kk, chunk);
    std::vector<vi::TopK> selections;
    for (size_t i = 0; i < q; ++i) selections.emplace_back(kk, n);
    for (size_t start = 0; start < n; start += chunk) {
        scan.offer(data.rows.data() + start * d, std::min(chunk, n - start), d, start, selections);
    }
    TwoPass result{{}, scan.scored(), scan.rescored(), scan.scored_exactly()};
    for (vi::TopK& s : selections) result.best.push_back(s.take_best());
    return result;
}

// Normally distributed elements, then normalized: random unit directions.
Data random_data(size_t d, size_t queries, size_t rows, std::mt19937& g) {
    std::normal_distribution<float> normal;
    Data data{d, std::vector<float>(queries * d), std::vector<float>(rows * d)};
    for (float& x : data.queries) x = normal(g);
    for (float& x : data.rows) x = normal(g);
    for (size_t i = 0; i < queries; ++i) normalize(data.queries.data() + i * d, d);
    for (size_t i = 0; i < rows; ++i) normalize(data.rows.data() + i * d, d);
    return data;
}

// Rows around a few directions, each copy nudged by one ulp in one element
// (exact scores a few ulps apart), some copied whole (exact ties), and
// queries near the same directions: the k-th place falls among near-ties.
Data near_ties(std::mt19937& g) {
    // 70 copies of each of 6 base rows gives 420 rows, row c * 6 + b. Copies with c divisible by 5
    // are left whole, which is 14 exact copies per base. The others get one element moved one ulp,
    // up for even c and down for odd c.
    const size_t d = 45, bases = 6, copies = 70;
    // Called with `bases` rows, so data.rows holds exactly the six base rows read below.
    Data data = random_data(d, 19, bases, g);
    std::vector<float> base = data.rows;
    data.rows.clear();
    std::uniform_int_distribution<size_t> element(0, d - 1);
    for (size_t c = 0; c < copies; ++c) {
        for (size_t b = 0; b < bases; ++b) {
            std::vector<float> row(base.begin() + long(b * d), base.begin() + long((b + 1) * d));
            if (c % 5 != 0) {
                float& x = row[element(g)];
                x = std::nextafter(x, c % 2 == 0 ? kInf : -kInf);
            }
            data.rows.insert(data.rows.end(), row.begin(), row.end());
        }
    }
    for (size_t q = 0; q < data.query_count(); ++q) {
        float* query = data.queries.data() + q * d;
        const float* near = base.data() + (q % bases) * d;
        // Query q is base q % 6 plus a 1% random perturbation, renormalized, so its best rows are
        // the copies of that base.
        for (size_t i = 0; i < d; ++i) query[i] = near[i] + 0.01f * query[i];
        normalize(query, d);
    }
    return data;
}

// Every row the same: every score ties, every row reaches the k-th place.
Data all_equal(std::mt19937& g) {
    // 700 copies of one 24-element row for 5 queries: the selection rests on the row tie-break
    // alone.
    Data data = random_data(24, 5, 1, g);
    const std::vector<float> row = data.rows;
    for (int i = 1; i < 700; ++i) data.rows.insert(data.rows.end(), row.begin(), row.end());
    return data;
}

// Random unit rows among zero, NaN, +-inf, huge (norm above 2^60),
// subnormal and unnormalised rows; a query with NaN, one with inf, a zero,
// a subnormal and a huge one among random ones.
Data special_values(std::mt19937& g) {
    // Every seventh row (58 of the 400) is altered by case (r / 7) % 8. For example, r = 14 gives
    // case 2, which puts +inf at element 14 % 33 = 14. Cases 6 and 7 both take the default, a
    // random power of two per element.
    const size_t d = 33;
    Data data = random_data(d, 12, 400, g);
    std::uniform_int_distribution<int> scale(-20, 50);
    for (size_t r = 0; r < 400; r += 7) {
        float* row = data.rows.data() + r * d;
        switch ((r / 7) % 8) {
            case 0: std::fill_n(row, d, 0.0f); break;
            case 1: row[r % d] = kNan; break;
            case 2: row[r % d] = kInf; break;
            case 3: row[0] = -kInf; break;
            case 4: for (size_t i = 0; i < d; ++i) row[i] *= 0x1p70f; break;
            case 5: for (size_t i = 0; i < d; ++i) row[i] *= 0x1p-140f; break;
            default: for (size_t i = 0; i < d; ++i) row[i] = std::ldexp(row[i], scale(g)); break;
        }
    }
    // Queries 0 to 4 get NaN, -inf, all zeros, a subnormal scale and a huge scale; queries 5 to 11
    // stay random unit vectors.
    float* q = data.queries.data();
    q[0 * d + 3] = kNan;
    q[1 * d + 5] = -kInf;
    std::fill_n(q + 2 * d, d, 0.0f);
    for (size_t i = 0; i < d; ++i) q[3 * d + i] *= 0x1p-135f;
    for (size_t i = 0; i < d; ++i) q[4 * d + i] *= 0x1p65f;
    return data;
}

// i counts the leading entries that match in row and score bits. A mismatch stops i short of a
// list's size, so the one length test catches both a mismatch and a size difference. Only the
// first failing query is reported.
void expect_same_best(const std::vector<std::vector<vi::RankedRow>>& got,
                      const std::vector<std::vector<vi::RankedRow>>& expected, const std::string& what) {
    for (size_t q = 0; q < expected.size(); ++q) {
        size_t i = 0;
        while (i < got[q].size() && i < expected[q].size() && got[q][i].row == expected[q][i].row &&
               same(got[q][i].score, expected[q][i].score)) {
            ++i;
        }
        if (i != got[q].size() || i != expected[q].size()) {
            fail("%s query %zu: %zu rows for %zu, the first %zu the same", what.c_str(), q, got[q].size(),
                 expected[q].size(), i);
            return;
        }
    }
}

void test_two_passes_select_what_one_does() {
    std::mt19937 g(11);
    struct Case {
        const char* what;
        Data data;
    };
    // All cases are built in a fixed order from one seeded generator, so every run sees the same
    // data.
    const std::vector<Case> cases{{"near ties", near_ties(g)},
                                  {"all equal", all_equal(g)},
                                  {"special values", special_values(g)},
                                  {"random d=384", random_data(384, 21, 900, g)}};
    for (const Case& c : cases) {
        const size_t n = c.data.row_count();
        // k goes from 1 past the row count, to n + 9, where both paths must return all n rows. k =
        // n / 2 and larger make TopK keep every score rather than a heap.
        for (uint64_t kk : {uint64_t{1}, uint64_t{4}, uint64_t{n / 2}, uint64_t{n - 1}, uint64_t{n}, uint64_t{n + 9}}) {
            // A chunk of 37 makes chunk borders fall differently from the chunk of 64.
            for (size_t chunk : {size_t{64}, size_t{37}}) {
                // The reference always uses the portable kernel, so every kernel's two-pass result
                // must match the portable scores bit for bit.
                const auto expected = exact_best(c.data, kk, k::Kernel::Portable, chunk);
                for (ApproximatePass pass : passes()) {
                    for (k::Kernel kernel : exact_kernels()) {
                        const TwoPass got = two_pass_best(c.data, kk, kernel, pass, chunk);
                        expect_same_best(got.best, expected,
                                         std::string(c.what) + ", k=" + std::to_string(kk) + ", chunk " +
                                             std::to_string(chunk) + ", " + name(pass) + " then " + name(kernel));
                    }
                }
            }
        }
    }
}

// Where the two passes pay: few rows rescored, and an adversarial batch (all
// scores equal) goes over to the exact panel instead of rescoring every row
// one by one.
void test_few_rescored_and_fallback() {
    // The random data is drawn again for each pass, from a generator advanced by the earlier
    // passes.
    std::mt19937 g(5);
    for (ApproximatePass pass : passes()) {
        const Data random = random_data(64, 16, 20000, g);
        const TwoPass r = two_pass_best(random, 10, k::widest_kernel(), pass, 256);
        // On random unit rows with k = 10, at most 1 pair in 20 may be rescored, and no chunk may
        // go to the exact panel.
        if (r.rescored * 20 > r.scored || r.scored_exactly != 0) {
            fail("%s random rows: %llu of %llu rescored, %llu scored exactly", name(pass),
                 (unsigned long long)r.rescored, (unsigned long long)r.scored,
                 (unsigned long long)r.scored_exactly);
        }
        // 200 chunks of equal rows: after the first few, chunks go to the
        // exact panel, with one approximate chunk in seventeen.
        Data equal = random_data(64, 16, 1, g);
        const std::vector<float> row = equal.rows;
        // 200 x 64 = 12,800 identical rows, 200 chunks of 64.
        for (int i = 1; i < 200 * 64; ++i) equal.rows.insert(equal.rows.end(), row.begin(), row.end());
        const TwoPass e = two_pass_best(equal, 10, k::widest_kernel(), pass, 64);
        // At most 1 pair in 8 may be rescored one by one, and at least 8 in 10 pairs must be
        // scored exactly.
        if (e.rescored * 8 > e.scored || e.scored_exactly * 10 < e.scored * 8) {
            fail("%s equal rows: %llu of %llu rescored one by one, %llu scored exactly", name(pass),
                 (unsigned long long)e.rescored, (unsigned long long)e.scored,
                 (unsigned long long)e.scored_exactly);
        }
    }
}

void print_fraction() {
    std::mt19937 g(1);
    const Data data = random_data(384, 100, 100000, g);
    ApproximatePass pass;
    // The pass is the one preferred_approximate_pass picks for the widest kernel; when it picks
    // none, nothing is measured.
    if (!vi::preferred_approximate_pass(k::widest_kernel(), &pass)) {
        std::printf("no approximate pass pays on this processor\n");
        return;
    }
    const TwoPass r = two_pass_best(data, 10, k::widest_kernel(), pass, 256);
    std::printf("%s pass: %llu of %llu (query, row) pairs rescored (%.3f%%)\n", name(pass),
                (unsigned long long)r.rescored, (unsigned long long)r.scored,
                100.0 * double(r.rescored) / double(r.scored));
}

}  // namespace

int main(int argc, char** argv) {
    // With --fraction, only the measurement runs, and the exit status is 0.
    if (argc > 1 && std::strcmp(argv[1], "--fraction") == 0) {
        print_fraction();
        return 0;
    }
    if (passes().empty()) std::printf("no approximate pass on this processor: only the exact path runs\n");
    test_bound_holds();
    test_two_passes_select_what_one_does();
    test_few_rescored_and_fallback();
    return tovi::testing::finish("batch_rescore_test");
}
