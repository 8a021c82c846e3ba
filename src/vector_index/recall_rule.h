// The recall score: the search score of a row combined with its importance
// and how recently it was accessed, each term weighted.
//
// For a row with search score r, importance i and last access t, at the
// time `now`:
//   age = max(0, now - t)                      (float64)
//   c   = float32(2^(-age / half_life))        (float64 pow, rounded once)
//   the terms  w_r * r,  w_i * i,  w_c * c     (float32 products)
// keeping only the terms whose weight is not 0; the score is the first kept
// term, then each next one added and rounded to float32, in that order (no
// fused multiply-add); +0.0 with every weight 0.
//
// For one query every term but the first is a constant of the row, and the
// score never decreases when r grows (products by a weight >= 0 and sums
// rounded to nearest are monotone). An upper bound of r therefore gives an
// upper bound of the score: the pruned scan compares the recall score's
// bound with the running k-th best recall score as it does for the search.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "vector_index/anchor_store.h"
#include "vector_index/power_of_two.h"
#include "vector_index/scored_rows.h"

namespace tovi::vector_index {

struct RecallWeights {
    float relevance = 1.0f;
    float importance = 0.0f;
    float recency = 0.0f;
    double half_life = 86400.0;
    double now = 0.0;
};

class RecallRule {
public:
    RecallRule(const AnchorStore& store, const RecallWeights& weights)
        : importances_(store.importance_column().data()),
          last_access_(store.last_access_column().data()),
          weights_(weights) {}

    // Whether the recall score is the search score itself (relevance 1,
    // the other weights 0): the search then runs unchanged.
    static bool is_search(const RecallWeights& weights) {
        return weights.relevance == 1.0f && weights.importance == 0.0f && weights.recency == 0.0f;
    }

    // c of a row.
    float recency(size_t row) const {
        const double elapsed = weights_.now - last_access_[row];
        const double age = 0.0 < elapsed ? elapsed : 0.0;  // NaN counts as no time
        return float32_power_of_two(-age / weights_.half_life);
    }
    float importance(size_t row) const { return importances_[row]; }

    // The score of a row whose search score is r.
    float score(float r, size_t row) const { return combine(r, row, weights_.recency != 0.0f ? recency(row) : 0.0f); }

    // An upper bound of score(r', row) for every r' <= r, read without the
    // row's recency (taken as 1, its largest value).
    float quick_bound(float r, size_t row) const { return combine(r, row, 1.0f); }

    // Whether the scores need the rows' recency.
    bool uses_recency() const { return weights_.recency != 0.0f; }

    // A floor for the search score alone, for rows whose importance is at
    // most `top_importance`: a row whose search score (or its bound) is
    // below it has a recall score below `floor`. -inf when none is found,
    // +inf when no such row can reach `floor` at all.
    float search_floor(float floor, float top_importance) const {
        constexpr float kInf = std::numeric_limits<float>::infinity();
        // The recall score's largest value for a search score b: the
        // largest importance, and a recency of 1.
        const auto largest = [&](float b) { return combine_with(b, top_importance, 1.0f); };
        if (!(floor > -kInf)) return -kInf;
        if (weights_.relevance == 0.0f) return largest(0.0f) < floor ? kInf : -kInf;
        // An estimate, then down until every b below it is shown to stay
        // under the floor (the score never decreases as b grows).
        const double estimate =
            (static_cast<double>(floor) -
             (weights_.importance != 0.0f ? static_cast<double>(weights_.importance) * top_importance : 0.0) -
             static_cast<double>(weights_.recency)) /
            static_cast<double>(weights_.relevance);
        float x = static_cast<float>(estimate);
        if (!std::isfinite(x)) return -kInf;
        float step = std::max(std::fabs(x) * 0x1p-20f, 0x1p-126f);
        for (int tries = 0; tries < 40; ++tries) {
            if (largest(std::nextafter(x, -kInf)) < floor) return x;
            x -= step;
            step *= 2.0f;
        }
        return -kInf;
    }

    // The recency of positions [first, first + count) of `scored` (rows
    // accessed at the same time as the row before share its value).
    void recencies(const ScoredRows& scored, size_t first, size_t count, float* out) const {
        double previous = std::numeric_limits<double>::quiet_NaN();
        float value = 0.0f;
        for (size_t i = 0; i < count; ++i) {
            const size_t row = scored.row(first + i);
            if (!(last_access_[row] == previous)) {
                previous = last_access_[row];
                value = recency(row);
            }
            out[i] = value;
        }
    }

    // Search scores of positions [first, first + count) of `scored` made
    // recall scores in place; `recency` holds their recencies when the
    // score uses them.
    void apply(float* scores, size_t count, const ScoredRows& scored, size_t first, const float* recency) const {
        for (size_t i = 0; i < count; ++i) {
            scores[i] = combine(scores[i], scored.row(first + i), recency != nullptr ? recency[i] : 0.0f);
        }
    }

    // The score of a row with search score r and recency c.
    float combine(float r, size_t row, float c) const { return combine_with(r, importances_[row], c); }

    // The score of search score r, importance i and recency c.
    float combine_with(float r, float i, float c) const {
        float score = 0.0f;
        bool first = true;
        const auto add = [&](float term) {
            score = first ? term : score + term;
            first = false;
        };
        if (weights_.relevance != 0.0f) add(weights_.relevance * r);
        if (weights_.importance != 0.0f) add(weights_.importance * i);
        if (weights_.recency != 0.0f) add(weights_.recency * c);
        return score;
    }

private:
    const float* importances_;
    const double* last_access_;
    RecallWeights weights_;
};

// The recencies of one chunk's rows, each computed when first asked for
// (recency is never NaN: NaN marks a value not computed yet).
class ChunkRecency {
public:
    void start(size_t count) { values_.assign(count, std::numeric_limits<float>::quiet_NaN()); }
    float of(const RecallRule& rule, size_t offset, size_t row) {
        float& value = values_[offset];
        if (std::isnan(value)) value = rule.recency(row);
        return value;
    }

private:
    std::vector<float> values_;
};

}  // namespace tovi::vector_index
