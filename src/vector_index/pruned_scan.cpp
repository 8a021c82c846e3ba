// The pruned scans: the compact copy chunk by chunk, each chunk's code sums
// and bounds first, then the exact scores of the rows that may still count.
#include "vector_index/pruned_scan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

#include "vector_index/dot_product.h"
#include "vector_index/prefetch.h"

namespace tovi::vector_index {

namespace {

std::atomic<uint64_t> rows_scanned{0};
std::atomic<uint64_t> rows_rescored{0};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Rows of one chunk of a single query: the codes (a quarter of the floats'
// bytes) and the sums, bounds and scores stay in L2.
constexpr size_t kOneChunkRows = 4096;
// Rows of one chunk of several queries: the codes stay in L2 while every
// query's sums are computed, and the sums of 128 queries with them.
constexpr size_t kManyChunkRows = 512;

// A scan stops pruning when more than one row in `kGiveUpShare` had to be
// rescored, among the rows scanned once the query had k scores (before, all
// are scored exactly), from one whole chunk on. A rescored row, read where
// it lies, costs about three streamed float rows, against a quarter of one
// for its codes: beyond one in four the floats alone are faster. A chunk
// where that many rows reach the floor is scored whole by the streaming
// kernel instead (the same bits).
constexpr uint64_t kGiveUpShare = 4;

// The first chunk of a part is small: its rows are all rescored, and they
// give the query its first k scores.
size_t first_chunk_rows(uint64_t k) {
    return std::min<size_t>(kOneChunkRows, std::max<size_t>(256, static_cast<size_t>(k) * 8));
}

// Rows scanned and rescored while the floor was a number.
struct Tally {
    uint64_t scanned = 0;
    uint64_t rescored = 0;
    bool give_up(size_t chunk) const { return scanned >= chunk && rescored * kGiveUpShare > scanned; }
};

// The chunk of positions from `first` whose rows lie within `span` rows of
// the first one: its end position.
size_t chunk_end(const ScoredRows& scored, size_t first, size_t span) {
    if (scored.all()) return std::min(scored.count(), first + span);
    // The positions' rows increase: a binary search over at most `span` of them.
    const size_t limit = scored.row(first) + span;
    size_t low = first + 1, high = std::min(scored.count(), first + span);
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (scored.row(middle) < limit) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// The code sums and bounds of the rows in the blocks of a chunk.
struct ChunkBlocks {
    size_t first_block;
    size_t block_count;
    size_t first_row() const { return first_block * kBlockRows; }
    size_t rows() const { return block_count * kBlockRows; }
};

ChunkBlocks blocks_of(const ScoredRows& scored, size_t begin, size_t end) {
    const size_t first = scored.row(begin) / kBlockRows;
    const size_t last = scored.row(end - 1) / kBlockRows;
    return ChunkBlocks{first, last - first + 1};
}

// Rows of the store before the copy's end: the last block may hold fewer.
size_t bounded_rows(const CompactRows& copy, const ChunkBlocks& blocks) {
    return std::min(blocks.rows(), copy.rows() - blocks.first_row());
}

// Scores the candidate positions exactly, each row fetched two ahead.
void rescore(const AnchorStore& store, const float* query, const ScoredRows& scored, size_t base,
             const std::vector<uint32_t>& candidates, float* scores) {
    const size_t dimension = static_cast<size_t>(store.dimension());
    const auto fetch = [&](size_t i) {
        if (i < candidates.size()) kernels::prefetch_row(store.vector(scored.row(base + candidates[i])), dimension);
    };
    fetch(0);
    fetch(1);
    for (size_t i = 0; i < candidates.size(); ++i) {
        fetch(i + 2);
        scores[candidates[i]] = dot_product(query, store.vector(scored.row(base + candidates[i])), dimension);
    }
}

// A recall rule and the recencies of the chunk's rows (the bounds ask for
// some of them, the rescored rows for the same ones again).
struct RuleChunk {
    const RecallRule* rule;
    ChunkRecency recency;
    // The largest importance of the chunk's rows (+inf with a NaN one).
    float top_importance = 0.0f;

    void start(const AnchorStore& store, const ScoredRows& scored, size_t begin, size_t count) {
        recency.start(count);
        float top = -std::numeric_limits<float>::infinity();
        for (size_t i = 0; i < count; ++i) {
            const float importance = store.importance(scored.row(begin + i));
            top = std::isnan(importance) ? std::numeric_limits<float>::infinity() : std::max(top, importance);
        }
        top_importance = top;
    }
    float recency_of(const ScoredRows& scored, size_t begin, size_t offset) {
        return rule->uses_recency() ? recency.of(*rule, offset, scored.row(begin + offset)) : 0.0f;
    }
};

// Positions [begin, end) whose bound reaches `floor` (NaN bounds included),
// numbered from `begin`: for consecutive rows straight from the sums, for a
// selection from the bounds of the chunk's rows. With a rule, the recall
// score's bound: the rows whose search bound reaches the floor the chunk's
// largest importance allows (recall_rule.h), then of those the rows whose
// own bound reaches `floor`, first with the largest recency, then with the
// row's.
void reaching(const CompactQuery& code, const CompactRows& copy, const ScoredRows& scored, size_t begin, size_t end,
              const ChunkBlocks& blocks, const int32_t* sums, float* bounds, float floor,
              std::vector<uint32_t>& candidates, RuleChunk* rule);

void reaching_recall(const CompactQuery& code, const CompactRows& copy, const ScoredRows& scored, size_t begin,
                     size_t end, const ChunkBlocks& blocks, const int32_t* sums, float* bounds, float floor,
                     std::vector<uint32_t>& candidates, RuleChunk& rule) {
    const RecallRule& recall = *rule.rule;
    const float search_floor = recall.search_floor(floor, rule.top_importance);
    reaching(code, copy, scored, begin, end, blocks, sums, bounds, search_floor, candidates, nullptr);
    const size_t first_row = blocks.first_row();
    size_t kept = 0;
    for (uint32_t offset : candidates) {
        const size_t row = scored.row(begin + offset);
        const float bound = code.upper_bound(sums[row - first_row] - code.offset(), copy.scales()[row],
                                             copy.errors()[row], copy.norms()[row]);
        if (recall.quick_bound(bound, row) < floor) continue;
        if (recall.uses_recency() && recall.combine(bound, row, rule.recency_of(scored, begin, offset)) < floor) {
            continue;
        }
        candidates[kept++] = offset;
    }
    candidates.resize(kept);
}

void reaching(const CompactQuery& code, const CompactRows& copy, const ScoredRows& scored, size_t begin, size_t end,
              const ChunkBlocks& blocks, const int32_t* sums, float* bounds, float floor,
              std::vector<uint32_t>& candidates, RuleChunk* rule) {
    const size_t first_row = blocks.first_row();
    if (rule != nullptr) {
        reaching_recall(code, copy, scored, begin, end, blocks, sums, bounds, floor, candidates, *rule);
        return;
    }
    if (scored.all()) {
        const size_t skip = scored.row(begin) - first_row;
        candidates.resize(end - begin);
        candidates.resize(
            code.reaching(copy, scored.row(begin), end - begin, sums + skip, floor, candidates.data()));
        return;
    }
    code.upper_bounds(copy, first_row, bounded_rows(copy, blocks), sums, bounds);
    candidates.clear();
    for (size_t p = begin; p < end; ++p) {
        if (!(bounds[scored.row(p) - first_row] < floor)) candidates.push_back(static_cast<uint32_t>(p - begin));
    }
}

// Every position of [begin, begin + count) scored exactly: a stretch of
// consecutive rows by the streaming kernel, a selection row by row.
void score_exactly(const AnchorStore& store, const float* query, const ScoredRows& scored, size_t begin,
                   size_t count, float* scores, std::vector<uint32_t>& candidates) {
    const size_t dimension = static_cast<size_t>(store.dimension());
    if (scored.all()) {
        score_rows(query, store.vector(scored.row(begin)), count, dimension, dimension, scores,
                   source_of(store.size() * dimension * sizeof(float)));
        return;
    }
    candidates.resize(count);
    for (size_t i = 0; i < count; ++i) candidates[i] = static_cast<uint32_t>(i);
    rescore(store, query, scored, begin, candidates, scores);
}

// The rescored positions of a chunk (offsets from `begin`), or all `count`
// when `candidates` is null, made recall scores.
void apply_rule(RuleChunk& rule, const ScoredRows& scored, size_t begin, size_t count,
                const std::vector<uint32_t>* candidates, float* scores) {
    const auto one = [&](size_t offset) {
        scores[offset] = rule.rule->combine(scores[offset], scored.row(begin + offset),
                                            rule.recency_of(scored, begin, offset));
    };
    if (candidates == nullptr) {
        for (size_t i = 0; i < count; ++i) one(i);
    } else {
        for (uint32_t offset : *candidates) one(offset);
    }
}

}  // namespace

SharedPruning::SharedPruning(size_t queries) : floors(queries) {
    for (std::atomic<float>& f : floors) f.store(-std::numeric_limits<float>::infinity(), std::memory_order_relaxed);
}

void SharedPruning::raise(size_t q, float floor) {
    // NaN never comes here (a floor is a number or -inf).
    float seen = floors[q].load(std::memory_order_relaxed);
    while (seen < floor && !floors[q].compare_exchange_weak(seen, floor, std::memory_order_relaxed)) {
    }
}

CompactQueries::CompactQueries(const float* queries, size_t count, size_t dimension) {
    queries_.reserve(count);
    for (size_t q = 0; q < count; ++q) {
        queries_.emplace_back(queries + q * dimension, dimension);
        usable_ = usable_ && queries_.back().usable();
    }
    const size_t bytes = (dimension + 3) / 4 * 4;
    codes_.resize(count * bytes);
    for (size_t q = 0; q < count; ++q) std::copy_n(queries_[q].codes(), bytes, codes_.data() + q * bytes);
}

size_t pruned_scan_one(const AnchorStore& store, const CompactRows& copy, const CompactQuery& code,
                       const float* query, const ScoredRows& scored, TopK& selection, SharedPruning& shared,
                       const RecallRule* rule) {
    const kernels::CompactKernel kernel = kernels::widest_compact_kernel();
    std::optional<RuleChunk> rules;
    if (rule != nullptr) rules.emplace(RuleChunk{rule, {}});
    constexpr float kNoFloor = -std::numeric_limits<float>::infinity();
    const size_t total = scored.count();
    std::vector<int32_t> sums(kOneChunkRows + 2 * kBlockRows);
    std::vector<float> bounds(sums.size());
    std::vector<float> scores(kOneChunkRows);
    std::vector<uint32_t> candidates;
    uint64_t scanned = 0, rescored = 0;
    Tally tally;
    size_t position = 0;
    size_t span = first_chunk_rows(selection.k());
    while (position < total && !shared.stop.load(std::memory_order_relaxed)) {
        const size_t end = chunk_end(scored, position, span);
        span = kOneChunkRows;
        const size_t count = end - position;
        const float own = selection.floor();
        shared.raise(0, own);
        const float floor = std::max(own, shared.floor(0));
        size_t exact = count;
        if (rules) rules->start(store, scored, position, count);
        if (floor == kNoFloor) {
            // No k scores yet: every row counts.
            score_exactly(store, query, scored, position, count, scores.data(), candidates);
            if (rules) apply_rule(*rules, scored, position, count, nullptr, scores.data());
        } else {
            const ChunkBlocks blocks = blocks_of(scored, position, end);
            kernels::block_sums(kernel, copy.block(blocks.first_block), blocks.block_count, copy.groups(),
                                code.codes(), sums.data());
            reaching(code, copy, scored, position, end, blocks, sums.data(), bounds.data(), floor, candidates,
                     rules ? &*rules : nullptr);
            exact = candidates.size();
            if (exact * kGiveUpShare > count) {
                score_exactly(store, query, scored, position, count, scores.data(), candidates);
                if (rules) apply_rule(*rules, scored, position, count, nullptr, scores.data());
            } else {
                std::fill_n(scores.data(), count, kNaN);
                rescore(store, query, scored, position, candidates, scores.data());
                if (rules) apply_rule(*rules, scored, position, count, &candidates, scores.data());
            }
            tally.scanned += count;
            tally.rescored += exact;
        }
        selection.offer(scores.data(), count, position);
        scanned += count;
        rescored += exact;
        position = end;
        if (tally.give_up(kOneChunkRows)) {
            shared.stop.store(true, std::memory_order_relaxed);
            break;
        }
    }
    rows_scanned.fetch_add(scanned, std::memory_order_relaxed);
    rows_rescored.fetch_add(rescored, std::memory_order_relaxed);
    return position;
}

size_t pruned_scan_many(const AnchorStore& store, const CompactRows& copy, const CompactQueries& codes,
                        const float* queries, const ScoredRows& scored, std::vector<TopK>& selections,
                        SharedPruning& shared, const RecallRule* rule) {
    const kernels::CompactKernel kernel = kernels::widest_compact_kernel();
    std::optional<RuleChunk> rules;
    if (rule != nullptr) rules.emplace(RuleChunk{rule, {}});
    const size_t dimension = static_cast<size_t>(store.dimension());
    const size_t count = codes.count();
    const size_t total = scored.count();
    const size_t stride = kManyChunkRows + 2 * kBlockRows;
    std::vector<int32_t> sums(count * stride);
    std::vector<float> bounds(stride);
    std::vector<float> scores(kManyChunkRows);
    std::vector<uint32_t> candidates;
    uint64_t scanned = 0, rescored = 0;
    Tally tally;
    size_t position = 0;
    while (position < total && !shared.stop.load(std::memory_order_relaxed)) {
        const size_t end = chunk_end(scored, position, kManyChunkRows);
        const ChunkBlocks blocks = blocks_of(scored, position, end);
        kernels::block_sums_many(kernel, copy.block(blocks.first_block), blocks.block_count, copy.groups(),
                                 codes.codes(), count, sums.data(), stride);
        const size_t rows = end - position;
        if (rules) rules->start(store, scored, position, rows);
        for (size_t q = 0; q < count; ++q) {
            const float own = selections[q].floor();
            shared.raise(q, own);
            const float floor = std::max(own, shared.floor(q));
            reaching(codes[q], copy, scored, position, end, blocks, sums.data() + q * stride, bounds.data(), floor,
                     candidates, rules ? &*rules : nullptr);
            std::fill_n(scores.data(), rows, kNaN);
            rescore(store, queries + q * dimension, scored, position, candidates, scores.data());
            if (rules) apply_rule(*rules, scored, position, rows, &candidates, scores.data());
            selections[q].offer(scores.data(), rows, position);
            rescored += candidates.size();
            if (std::isfinite(floor)) {
                tally.scanned += rows;
                tally.rescored += candidates.size();
            }
        }
        scanned += rows * count;
        position = end;
        if (tally.give_up(kManyChunkRows * count)) {
            shared.stop.store(true, std::memory_order_relaxed);
            break;
        }
    }
    rows_scanned.fetch_add(scanned, std::memory_order_relaxed);
    rows_rescored.fetch_add(rescored, std::memory_order_relaxed);
    return position;
}

PruningCounts pruning_counts() {
    return PruningCounts{rows_scanned.load(std::memory_order_relaxed), rows_rescored.load(std::memory_order_relaxed)};
}

}  // namespace tovi::vector_index
