/*
 * For each query, ranks anchors by recall score, seeds a graph activation with the best distinct
 * ids, then reranks by adding each anchor's weighted activation. One recall pass of seed_count + k
 * hits supplies both the seeds and the unreached candidates. Only when that pass holds fewer than
 * k unreached hits and does not cover every matching row does a second, wider pass run. Reached
 * rows are rescored separately by a recall restricted to them, and candidates from both sources
 * are cut to the k best.
 */
#include "vector_index/associative_recall.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace tovi::vector_index {

namespace {

// The recall's order on final scores: higher first, NaN last, equal scores
// in row order.
bool ranks_before(const AssociativeHit& a, const AssociativeHit& b) {
    const bool a_nan = std::isnan(a.final_score), b_nan = std::isnan(b.final_score);
    // When exactly one score is NaN, a ranks first only if b is the NaN one.
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.final_score != b.final_score) return a.final_score > b.final_score;
    // Both NaN or equal scores fall back to row order, so the order stays strict for partial_sort.
    return a.recall.row < b.recall.row;
}

// Stage 2's seeds: the first seed_count hits, each id once with its first
// (best ranked) score.
std::vector<std::pair<int64_t, float>> seeds_of(const std::vector<RecallHit>& ranked, uint64_t seed_count) {
    std::vector<std::pair<int64_t, float>> seeds;
    // Clamps seed_count to SIZE_MAX before narrowing, so a huge uint64 cannot wrap where size_t is
    // 32 bits.
    const size_t count = std::min<size_t>(ranked.size(), static_cast<size_t>(std::min<uint64_t>(seed_count, SIZE_MAX)));
    std::unordered_map<int64_t, bool> seen;
    for (size_t i = 0; i < count; ++i) {
        // emplace fails for an id already seen, so only that id's first, best ranked hit becomes a
        // seed.
        if (seen.emplace(ranked[i].id, true).second) seeds.emplace_back(ranked[i].id, ranked[i].score);
    }
    return seeds;
}

// The rows the activation reached, among the matching ones.
std::vector<size_t> reached_rows(const AnchorStore& store, const graph::ScoreList& activation,
                                 const std::vector<size_t>* rows) {
    std::vector<size_t> reached = store.rows_with_ids(activation.ids.data(), activation.ids.size());
    if (rows == nullptr) return reached;
    std::vector<size_t> matching;
    // set_intersection needs both inputs ascending; `rows` is increasing, each row once.
    std::set_intersection(reached.begin(), reached.end(), rows->begin(), rows->end(), std::back_inserter(matching));
    return matching;
}

// For example, a = UINT64_MAX and b = 5 gives UINT64_MAX rather than wrapping to 4.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::optional<std::vector<std::vector<AssociativeHit>>> associative_recall_top_k(
    const AnchorStore& store, const graph::GraphStore& graph, const float* const* queries, size_t count, uint64_t k,
    const RecallWeights& weights, const AssociationParams& params, const std::vector<size_t>* rows,
    const graph::Parallelism& parallelism, const graph::StepGate& gate) {
    std::vector<std::vector<AssociativeHit>> results(count);
    const size_t matching = rows != nullptr ? rows->size() : store.size();
    // Every query then gets an empty list and no propagation runs.
    if (k == 0 || matching == 0) return results;
    // One pass for every query: stage 1 and, usually, stage 3's candidates.
    std::vector<std::vector<RecallHit>> ranked =
        recall_top_k(store, queries, count, saturating_add(params.seed_count, k), weights, rows);
    for (size_t q = 0; q < count; ++q) {
        const std::optional<graph::ScoreList> propagated = graph::propagate_activation(
            graph, seeds_of(ranked[q], params.seed_count), params.spread, parallelism, gate);
        // One stopped propagation discards the results of every query, including those already
        // finished.
        if (!propagated) return std::nullopt;
        const graph::ScoreList& activation = *propagated;
        std::unordered_map<int64_t, float> activation_of;
        activation_of.reserve(activation.ids.size());
        for (size_t i = 0; i < activation.ids.size(); ++i) activation_of.emplace(activation.ids[i], activation.scores[i]);
        const std::vector<size_t> reached = reached_rows(store, activation, rows);

        const auto unreached_in = [&](const std::vector<RecallHit>& hits) {
            return static_cast<uint64_t>(std::count_if(hits.begin(), hits.end(), [&](const RecallHit& hit) {
                return !activation_of.contains(hit.id);
            }));
        };
        // If the first pass already holds every matching row, no further unreached anchors exist.
        // Asking for k + reached.size() guarantees k unreached hits whenever that many exist.
        if (unreached_in(ranked[q]) < k && ranked[q].size() < matching) {
            ranked[q] = std::move(recall_top_k(store, &queries[q], 1, saturating_add(k, reached.size()), weights,
                                               rows)
                                      .front());
        }

        std::vector<AssociativeHit> candidates;
        candidates.reserve(ranked[q].size() + reached.size());
        for (const RecallHit& hit : ranked[q]) {
            // Unreached: a = 0, and association * 0 is +0 (association is finite).
            if (!activation_of.contains(hit.id)) candidates.push_back({hit.score + 0.0f, hit, 0.0f});
        }
        if (!reached.empty()) {
            // Restricting the pass to the reached rows gives their recall scores, including rows
            // beyond the first pass's prefix.
            const std::vector<RecallHit> scored =
                recall_top_k(store, &queries[q], 1, reached.size(), weights, &reached).front();
            for (const RecallHit& hit : scored) {
                const float a = activation_of.at(hit.id);
                const float bonus = params.association * a;
                candidates.push_back({hit.score + bonus, hit, a});
            }
        }
        const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, candidates.size()));
        // keep never exceeds candidates.size(); with k = 10 and 6 candidates, all 6 are sorted and
        // kept.
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                          ranks_before);
        candidates.resize(keep);
        results[q] = std::move(candidates);
    }
    return results;
}

}  // namespace tovi::vector_index
