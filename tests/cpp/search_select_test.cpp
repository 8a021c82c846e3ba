// Top-k selection against a full stable sort: plain scores, heavy ties, NaN
// and infinities, for k on both sides of the heap/partition switch.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "check.h"
#include "vector_index/top_k.h"

namespace {


// Expected rows: every number before every NaN, numbers by decreasing score,
// equal scores (and all NaNs) in row order.
std::vector<size_t> reference(const std::vector<float>& scores, uint64_t k) {
    std::vector<size_t> rows(scores.size());
    std::iota(rows.begin(), rows.end(), size_t{0});
    std::stable_sort(rows.begin(), rows.end(), [&](size_t a, size_t b) {
        const float x = scores[a], y = scores[b];
        if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
        return x > y;
    });
    rows.resize(std::min<uint64_t>(k, rows.size()));
    return rows;
}

void check(const char* what, const std::vector<float>& scores) {
    const size_t n = scores.size();
    const uint64_t ks[] = {0, 1, 3, n / 8 - 1, n / 8, n / 8 + 1, n / 2, n - 1, n, n + 5,
                           std::numeric_limits<uint64_t>::max()};
    for (uint64_t k : ks) {
        if (k > n + 5 && k != std::numeric_limits<uint64_t>::max()) continue;  // n / 8 - 1 wrapped
        const std::vector<size_t> got = tovi::vector_index::select_top_k(scores.data(), n, k);
        if (got != reference(scores, k)) {
            tovi::testing::fail("%s n=%zu k=%llu: rows differ from the stable reference order", what, n,
                                static_cast<unsigned long long>(k));
        }
    }
}

}  // namespace

int main() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> few(0, 4);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    for (size_t n : {1, 2, 9, 64, 1000, 5000}) {
        std::vector<float> scores(n);
        for (float& s : scores) s = unit(rng);
        check("random", scores);

        // Five distinct values: ties everywhere, including at the k-th place.
        for (float& s : scores) s = static_cast<float>(few(rng)) * 0.25f;
        for (size_t i = 0; i < n; i += 7) scores[i] = scores[i] == 0.0f ? -0.0f : scores[i];
        check("ties", scores);

        // A third NaN, some infinities, NaN first and last.
        for (float& s : scores) s = unit(rng);
        for (size_t i = 0; i < n; i += 3) scores[i] = nan;
        for (size_t i = 1; i < n; i += 17) scores[i] = (i % 2 != 0) ? inf : -inf;
        scores.back() = nan;
        check("nan", scores);

        std::fill(scores.begin(), scores.end(), nan);
        check("all nan", scores);

        // Increasing scores: every new row displaces the current worst.
        for (size_t i = 0; i < n; ++i) scores[i] = static_cast<float>(i);
        check("increasing", scores);
    }

    return tovi::testing::finish("search_select_test");
}
