// The layer-limit cut: a histogram of score ranks finds the bucket where the
// cut falls; radix passes narrow that bucket; an exact selection ends it.
#include "graph/layer_cut.h"

#include <algorithm>
#include <bit>

namespace tovi::graph {

namespace {

// Top bits of a score's rank that pick its histogram bucket at the cut.
constexpr int kRankBucketBits = 12;
// Bits per narrowing pass inside the boundary bucket, and the bucket size
// from which an exact selection takes over.
constexpr int kRadixBits = 11;
constexpr uint32_t kRadixMask = (uint32_t{1} << kRadixBits) - 1;
constexpr size_t kExactSelectMax = 256;
static_assert(kRadixBits <= kRankBucketBits, "the narrowing passes reuse the bucket counts");

// Ids as unsigned keys in the same order.
inline uint64_t id_key(int64_t id) { return static_cast<uint64_t>(id) ^ (uint64_t{1} << 63); }

}  // namespace

void cut_to_layer_limit(std::vector<ActiveNode>& active, uint64_t layer_limit,
                        const std::function<int64_t(uint32_t)>& id_of) {
    if (active.size() <= layer_limit) return;
    const auto limit = static_cast<size_t>(layer_limit);  // below the list's size
    if (limit == 0) {
        active.clear();
        return;
    }
    // Higher score first; equal scores go to the smaller id. Scores become
    // integer ranks (smaller is better, +0.0 and -0.0 equal); a histogram of
    // their top bits finds the bucket where the cut falls, and only that
    // bucket needs an exact selection. The survivors keep list order.
    const size_t n = active.size();
    std::vector<uint32_t> rank(n);
    std::vector<uint32_t> counts(size_t{1} << kRankBucketBits, 0);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t bits = std::bit_cast<uint32_t>(active[i].score + 0.0f);  // never NaN
        rank[i] = (bits & 0x80000000u) != 0 ? bits : ~bits & 0x7FFFFFFFu;
        ++counts[rank[i] >> (32 - kRankBucketBits)];
    }
    size_t better = 0;  // entries in buckets before the boundary bucket
    uint32_t boundary = 0;
    while (better + counts[boundary] < limit) better += counts[boundary++];

    struct Candidate {
        uint32_t rank;
        uint32_t position;
        int64_t id;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(counts[boundary]);
    std::vector<char> kept(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t bucket = rank[i] >> (32 - kRankBucketBits);
        if (bucket < boundary) {
            kept[i] = 1;
        } else if (bucket == boundary) {
            candidates.push_back(Candidate{rank[i], static_cast<uint32_t>(i), id_of(active[i].index)});
        }
    }
    size_t wanted = limit - better;  // 1 ..= candidates.size()
    // Scores crowd into few buckets (often one value, such as the 2.0
    // ceiling), so narrow the boundary bucket further by the next bits of
    // the key (rank, then id as an unsigned value with the sign bit flipped),
    // taken below the highest bit where the candidates still differ. Ids are
    // distinct, so every pass splits the candidates and the loop ends.
    while (candidates.size() > kExactSelectMax && wanted < candidates.size()) {
        const uint32_t rank0 = candidates[0].rank;
        const uint64_t id0 = id_key(candidates[0].id);
        uint32_t rank_diff = 0;
        uint64_t id_diff = 0;
        for (const Candidate& c : candidates) {
            rank_diff |= c.rank ^ rank0;
            id_diff |= id_key(c.id) ^ id0;
        }
        const bool by_rank = rank_diff != 0;
        const int width = by_rank ? std::bit_width(rank_diff) : std::bit_width(id_diff);
        const int shift = std::max(0, width - kRadixBits);
        const auto digit = [&](const Candidate& c) {
            return static_cast<uint32_t>((by_rank ? uint64_t{c.rank} : id_key(c.id)) >> shift) & kRadixMask;
        };
        std::fill(counts.begin(), counts.begin() + (size_t{1} << kRadixBits), 0u);
        for (const Candidate& c : candidates) ++counts[digit(c)];
        uint32_t cut = 0;
        size_t before = 0;
        while (before + counts[cut] < wanted) before += counts[cut++];
        size_t out = 0;
        for (const Candidate& c : candidates) {  // without branches: the digits come in no order
            const uint32_t d = digit(c);
            kept[c.position] |= static_cast<char>(d < cut);
            candidates[out] = c;
            out += d == cut;
        }
        candidates.resize(out);
        wanted -= before;
    }
    if (wanted < candidates.size()) {
        std::nth_element(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(wanted - 1), candidates.end(),
                         [](const Candidate& a, const Candidate& b) {
                             return a.rank != b.rank ? a.rank < b.rank : a.id < b.id;
                         });
    }
    for (size_t j = 0; j < wanted; ++j) kept[candidates[j].position] = 1;
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        active[out] = active[i];
        out += kept[i];
    }
    active.resize(out);
}

}  // namespace tovi::graph
