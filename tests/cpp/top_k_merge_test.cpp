// Selections over parts of the rows, merged, against one selection over all
// of them: any cut (empty parts too), any k, heavy ties, NaN and -0, with
// each part in a heap or keeping every score independently of the whole.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "check.h"
#include "vector_index/top_k.h"

namespace {

using tovi::vector_index::merge_best;
using tovi::vector_index::RankedRow;
using tovi::vector_index::select_top_k;
using tovi::vector_index::TopK;

// The parts [cuts[p], cuts[p + 1]) selected on their own, rows numbered
// from each part's start as a search's parts do, then merged.
std::vector<RankedRow> merged(const std::vector<float>& scores, const std::vector<size_t>& cuts, uint64_t k) {
    std::vector<std::vector<RankedRow>> parts;
    for (size_t p = 0; p + 1 < cuts.size(); ++p) {
        const size_t begin = cuts[p], length = cuts[p + 1] - cuts[p];
        TopK part(k, length);
        // Uneven chunks, as a scan hands them over.
        for (size_t start = 0, chunk = 3; start < length; start += chunk, chunk = chunk * 2 + 1) {
            part.offer(scores.data() + begin + start, std::min(chunk, length - start), start);
        }
        std::vector<RankedRow> best = part.take_best();
        for (RankedRow& r : best) r.row += begin;
        parts.push_back(std::move(best));
    }
    return merge_best(parts, k);
}

void check_cuts(const char* what, const std::vector<float>& scores, const std::vector<size_t>& cuts) {
    const size_t n = scores.size();
    for (uint64_t k : {uint64_t{1}, uint64_t{2}, uint64_t{10}, uint64_t{n / 16}, uint64_t{n / 8}, uint64_t{n - 1},
                       uint64_t{n}, uint64_t{n + 3}, std::numeric_limits<uint64_t>::max()}) {
        if (k == 0) continue;
        const std::vector<size_t> expected = select_top_k(scores.data(), n, k);
        const std::vector<RankedRow> got = merged(scores, cuts, k);
        bool same = got.size() == expected.size();
        for (size_t i = 0; same && i < got.size(); ++i) {
            same = got[i].row == expected[i] &&
                   std::bit_cast<uint32_t>(got[i].score) == std::bit_cast<uint32_t>(scores[expected[i]]);
        }
        if (!same) {
            tovi::testing::fail("%s n=%zu parts=%zu k=%llu: the merged parts differ from one selection", what, n,
                                cuts.size() - 1, static_cast<unsigned long long>(k));
        }
    }
}

void check_all_cuts(const char* what, const std::vector<float>& scores, std::mt19937& rng) {
    const size_t n = scores.size();
    for (size_t parts : {1, 2, 3, 8, 13}) {
        // Even cuts, and random ones (repeats make empty parts).
        std::vector<size_t> even{0}, random{0};
        std::uniform_int_distribution<size_t> anywhere(0, n);
        std::vector<size_t> inner(parts - 1);
        for (size_t& c : inner) c = anywhere(rng);
        std::sort(inner.begin(), inner.end());
        for (size_t p = 1; p < parts; ++p) {
            even.push_back(n * p / parts);
            random.push_back(inner[p - 1]);
        }
        even.push_back(n);
        random.push_back(n);
        check_cuts(what, scores, even);
        check_cuts(what, scores, random);
    }
}

}  // namespace

int main() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> few(0, 3);
    const float nan = std::numeric_limits<float>::quiet_NaN();

    for (size_t n : {1, 2, 7, 100, 3000}) {
        std::vector<float> scores(n);
        for (float& s : scores) s = unit(rng);
        check_all_cuts("random", scores, rng);

        // Four values, -0 beside +0: ties at every cut and at the k-th place.
        for (size_t i = 0; i < n; ++i) scores[i] = static_cast<float>(few(rng)) * 0.5f * (i % 5 == 0 ? -1.0f : 1.0f);
        check_all_cuts("ties", scores, rng);

        for (size_t i = 0; i < n; i += 4) scores[i] = nan;
        check_all_cuts("ties and nan", scores, rng);

        std::fill(scores.begin(), scores.end(), nan);
        check_all_cuts("all nan", scores, rng);
    }
    return tovi::testing::finish("top_k_merge_test");
}
