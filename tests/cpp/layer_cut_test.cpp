// The layer-limit cut against a full stable sort: highest scores first, equal
// scores (+0.0 and -0.0 alike) to the smaller id, survivors in list order.
// Lists are shaped so that the boundary falls into a histogram bucket, into
// the radix passes over the rest of the rank and over the id, and into the
// exact selection, with bucket sizes on both sides of its threshold.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "graph/layer_cut.h"

namespace {

using tovi::graph::ActiveNode;
using tovi::graph::cut_to_layer_limit;

struct Entry {
    int64_t id;
    float score;
};

// Survivors by sorting everything: scores compared as numbers (so the two
// zeros tie), then ids as signed values; kept in list order.
std::vector<ActiveNode> reference(const std::vector<Entry>& entries, uint64_t limit) {
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (entries[a].score != entries[b].score) return entries[a].score > entries[b].score;
        return entries[a].id < entries[b].id;
    });
    std::vector<char> kept(entries.size(), 0);
    for (size_t i = 0; i < order.size() && i < limit; ++i) kept[order[i]] = 1;
    std::vector<ActiveNode> out;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (kept[i] != 0) out.push_back(ActiveNode{static_cast<uint32_t>(i), entries[i].score});
    }
    return out;
}

bool same(const std::vector<ActiveNode>& a, const std::vector<ActiveNode>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The entries themselves, bit for bit: the cut moves them, never rewrites them.
        if (a[i].index != b[i].index || std::signbit(a[i].score) != std::signbit(b[i].score) ||
            !(a[i].score == b[i].score)) {
            return false;
        }
    }
    return true;
}

// Cuts `entries` (node index = position) at each limit and compares.
void check_cuts(const char* what, const std::vector<Entry>& entries, std::vector<uint64_t> limits) {
    const size_t n = entries.size();
    for (uint64_t extra : {uint64_t{0}, uint64_t{1}, n / 2, n - 1, n, n + 1, std::numeric_limits<uint64_t>::max()}) {
        limits.push_back(extra);
    }
    std::vector<ActiveNode> list;
    for (size_t i = 0; i < n; ++i) list.push_back(ActiveNode{static_cast<uint32_t>(i), entries[i].score});
    for (uint64_t limit : limits) {
        if (limit > n + 1 && limit != std::numeric_limits<uint64_t>::max()) continue;  // wrapped below zero
        std::vector<ActiveNode> cut = list;
        size_t lookups = 0;
        cut_to_layer_limit(cut, limit, [&](uint32_t index) {
            ++lookups;
            return entries[index].id;
        });
        if (!same(cut, reference(entries, limit))) {
            tovi::testing::fail("%s n=%zu limit=%llu: survivors differ from the sorted reference", what, n,
                                static_cast<unsigned long long>(limit));
        }
        if (limit >= n) tovi::testing::check(lookups == 0, std::string(what) + ": no cut, no id lookups");
    }
}

}  // namespace

int main() {
    std::mt19937_64 rng(17);
    const float inf = std::numeric_limits<float>::infinity();
    const auto random_id = [&] { return static_cast<int64_t>(rng()); };  // both signs, whole range

    // Spread-out scores: the boundary lands in a bucket holding few entries.
    for (size_t n : {2, 3, 50, 1000, 20000}) {
        std::uniform_real_distribution<float> unit(-1.0f, 2.0f);
        std::vector<Entry> entries(n);
        for (Entry& e : entries) e = Entry{random_id(), unit(rng)};
        check_cuts("spread", entries, {});
    }

    // A few values only, zeros of both signs and infinities among them:
    // ties decided by id, in big buckets that need the id passes.
    {
        const float values[] = {2.0f, 1.5f, 0.0f, -0.0f, inf, -inf, -1.0f, 1e-45f, -1e-45f};
        for (size_t n : {40, 3000, 30000}) {
            std::vector<Entry> entries(n);
            for (Entry& e : entries) e = Entry{random_id(), values[rng() % std::size(values)]};
            check_cuts("few values", entries, {});
        }
    }

    // One score for everyone (the 2.0 ceiling): ids alone decide, with ids
    // that share high bits, ids that differ only in the sign bit, and the extremes.
    {
        const int64_t min = std::numeric_limits<int64_t>::min();
        std::set<int64_t> ids = {min, min + 1, min + 2, 1, 2, -1, std::numeric_limits<int64_t>::max()};
        for (int64_t i = 0; i < 2000; ++i) ids.insert((i % 2 == 0 ? 1 : -1) * (i * 7919 % 5003));
        std::vector<Entry> entries;
        for (int64_t id : ids) entries.push_back(Entry{id, 2.0f});
        std::shuffle(entries.begin(), entries.end(), rng);
        check_cuts("one score", entries, {255, 256, 257, 1000, 1001});
    }

    // Scores a few units in the last place apart, all in one histogram
    // bucket: the radix passes must go down to the rank's lowest bits.
    {
        std::vector<Entry> entries(5000);
        for (Entry& e : entries) {
            e.id = random_id();
            e.score = std::nextafter(1.0f, 2.0f);
            for (uint64_t steps = rng() % 700; steps > 0; --steps) e.score = std::nextafter(e.score, 2.0f);
        }
        check_cuts("close scores", entries, {1, 100, 2500, 4999});
    }

    // Boundary buckets of exactly 255, 256 and 257 entries behind 100 better
    // ones: the exact selection alone, or one radix pass first.
    for (size_t bucket : {255, 256, 257}) {
        std::vector<Entry> entries;
        for (size_t i = 0; i < 100; ++i) entries.push_back(Entry{random_id(), 1.9f});
        for (size_t i = 0; i < bucket; ++i) entries.push_back(Entry{random_id(), 1.0f});
        for (size_t i = 0; i < 300; ++i) entries.push_back(Entry{random_id(), 0.001f});
        std::shuffle(entries.begin(), entries.end(), rng);
        check_cuts("bucket at the threshold", entries, {100, 101, 100 + bucket / 2, 100 + bucket - 1, 100 + bucket});
    }

    return tovi::testing::finish("layer_cut_test");
}
