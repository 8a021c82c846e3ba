// Top-k search: score the stored rows chunk by chunk and keep the best k of
// each query. One query streams the matrix with the single-query kernel;
// several are scored together, each chunk of rows read once for all of them.
// A search among some rows scores those alone, under their positions among
// the scored rows, so ties and order are those of a store holding just them.
// A large search is cut into parts of consecutive positions that the worker
// pool scores side by side, each part with selections of its own, merged
// afterwards by the selection's own order (merge_best: the same result).
// A recall is the same search with the recall rule (recall_rule.h) turning
// each search score into a recall score before the selection sees it.
#include "vector_index/search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "graph/worker_pool.h"
#include "vector_index/dot_product.h"
#include "vector_index/normalize.h"
#include "vector_index/prefetch.h"
#include "vector_index/pruned_scan.h"
#include "vector_index/recall_rule.h"
#include "vector_index/rescoring_panel.h"
#include "vector_index/scored_rows.h"
#include "vector_index/search_split.h"
#include "vector_index/top_k.h"

namespace tovi::vector_index {

namespace {

// One query: rows scored per kernel call (the scores stay in L1 while they
// are offered to the selection).
constexpr size_t kScanChunkRows = 4096;

// Several queries: the rows of one chunk stay in L2 while every tile of
// queries passes over them (a multiple of four rows, the kernels' tiles).
constexpr size_t kBlockChunkBytes = size_t{384} << 10;

// Queries scored in one pass over the matrix: bounds the score buffers.
constexpr size_t kGroupQueries = 128;

// When k keeps every score, the selections of one group hold at most this
// many bytes of scores (but always at least one query's).
constexpr size_t kGroupScoreBytes = size_t{64} << 20;

size_t group_size(uint64_t k, size_t rows) {
    if (!TopK::keeps_every_score(k, rows)) return kGroupQueries;
    return std::clamp<size_t>(kGroupScoreBytes / (rows * sizeof(float)), 1, kGroupQueries);
}

// Search scores of positions [first, first + count) of `scored` made recall
// scores, when there is a rule.
void apply_rule(const RecallRule* rule, float* scores, size_t count, const ScoredRows& scored, size_t first,
                std::vector<float>& recency) {
    if (rule == nullptr) return;
    if (rule->uses_recency()) {
        recency.resize(count);
        rule->recencies(scored, first, count, recency.data());
    }
    rule->apply(scores, count, scored, first, rule->uses_recency() ? recency.data() : nullptr);
}

// A selection at least this part of the store is scanned whole and its
// scores picked out: a row read where it lies costs about three times a row
// of one forward stream (measured at 300k x 384, with or without software
// prefetch: the memory's random access, not the arithmetic, sets the pace).
constexpr double kScanWholeFrom = 0.3;

// One query over the rows from the first scored one to the last, offering
// the scores of the scored rows only (all of them when every row is scored).
// Every function here offers position p of `scored` as position base + p:
// the rest of a part whose start a pruned scan already offered.
void scan_one(const AnchorStore& store, const float* query, const ScoredRows& scored, TopK& selection,
              size_t base, const RecallRule* rule) {
    const size_t dimension = static_cast<size_t>(store.dimension());
    const float* matrix = store.vectors().data();
    // Whether the matrix as a whole fits the caches, whatever part is read.
    const RowSource source = source_of(store.size() * dimension * sizeof(float));
    const size_t first_row = scored.row(0);
    const size_t end_row = scored.row(scored.count() - 1) + 1;
    std::vector<float> scores(std::min(kScanChunkRows, end_row - first_row));
    std::vector<float> picked, recency;
    size_t position = 0;  // of the next scored row
    for (size_t start = first_row; start < end_row; start += kScanChunkRows) {
        const size_t chunk = std::min(kScanChunkRows, end_row - start);
        score_rows(query, matrix + start * dimension, chunk, dimension, dimension, scores.data(), source);
        if (scored.all()) {
            apply_rule(rule, scores.data(), chunk, scored, start - first_row, recency);
            selection.offer(scores.data(), chunk, base + start - first_row);
            continue;
        }
        const size_t first = position;
        picked.clear();
        for (; position < scored.count() && scored.row(position) < start + chunk; ++position) {
            picked.push_back(scores[scored.row(position) - start]);
        }
        apply_rule(rule, picked.data(), picked.size(), scored, first, recency);
        selection.offer(picked.data(), picked.size(), base + first);
    }
}

// One query over the selected rows alone, each read where it lies; the
// rows four places ahead are asked for while the current one is scored
// (more rows in flight than two: a third less time for scattered rows).
// A recall's rule reads each row's importance and last access right after
// its score, while they are still in the cache.
void gather_one(const AnchorStore& store, const float* query, const ScoredRows& scored, TopK& selection,
                size_t base, const RecallRule* rule) {
    constexpr size_t kRowsAhead = 4;
    const size_t dimension = static_cast<size_t>(store.dimension());
    const auto fetch = [&](size_t position) {
        if (position >= scored.count()) return;
        const size_t row = scored.row(position);
        kernels::prefetch_row(store.vector(row), dimension);
        if (rule != nullptr) {
            kernels::prefetch_to_l1(store.importance_column().data() + row);
            kernels::prefetch_to_l1(store.last_access_column().data() + row);
        }
    };
    for (size_t position = 0; position < kRowsAhead; ++position) fetch(position);
    std::vector<float> scores(std::min(kScanChunkRows, scored.count()));
    for (size_t start = 0; start < scored.count(); start += kScanChunkRows) {
        const size_t chunk = std::min(kScanChunkRows, scored.count() - start);
        for (size_t i = 0; i < chunk; ++i) {
            fetch(start + i + kRowsAhead);
            const size_t row = scored.row(start + i);
            scores[i] = dot_product(query, store.vector(row), dimension);
            if (rule != nullptr) {
                scores[i] = rule->combine(scores[i], row, rule->uses_recency() ? rule->recency(row) : 0.0f);
            }
        }
        selection.offer(scores.data(), chunk, base + start);
    }
}

// Several queries over the scored rows: each chunk of rows is read once for
// all of them (the selected rows copied together first, so the kernels
// read them as one block). With `rescoring`, a fast approximate pass scores
// the chunk and only the rows that may reach a query's best k are scored
// exactly (rescoring_panel.h: the same result, to the bit).
void panel_many(const AnchorStore& store, const QueryPanel& panel, const RescoringPanel* rescoring, uint64_t k,
                const ScoredRows& scored, std::vector<TopK>& selections, size_t base, const RecallRule* rule) {
    const size_t count = panel.count();
    const size_t dimension = static_cast<size_t>(store.dimension());
    const float* matrix = store.vectors().data() + (scored.all() ? scored.row(0) * dimension : 0);
    const size_t row_bytes = dimension * sizeof(float);
    const size_t total = scored.count();
    const size_t chunk_rows = std::min(std::max<size_t>(kBlockChunkBytes / row_bytes / 4 * 4, 4), total);
    std::optional<RescoringScan> two_pass;
    if (rescoring != nullptr) two_pass.emplace(*rescoring, k, chunk_rows);
    std::vector<float> scores(two_pass ? 0 : count * chunk_rows);
    std::vector<float> gathered(scored.all() ? 0 : chunk_rows * dimension);
    std::vector<float> recency;
    for (size_t start = 0; start < total; start += chunk_rows) {
        const size_t chunk = std::min(chunk_rows, total - start);
        const float* rows = gathered.data();
        RowsAhead ahead;
        if (scored.all()) {
            const size_t next = start + chunk;
            rows = matrix + start * dimension;
            ahead = RowsAhead{next < total ? matrix + next * dimension : nullptr,
                              std::min(chunk_rows, total - next) * row_bytes};
        } else {
            for (size_t i = 0; i < chunk; ++i) {
                std::copy_n(store.vector(scored.row(start + i)), dimension, gathered.data() + i * dimension);
            }
        }
        if (two_pass) {
            two_pass->offer(rows, chunk, dimension, base + start, selections, ahead);
            continue;
        }
        panel.score(rows, chunk, dimension, scores.data(), ahead);
        if (rule != nullptr) {
            // The rows' recencies once for every query.
            const bool recent = rule->uses_recency();
            if (recent) {
                recency.resize(chunk);
                rule->recencies(scored, start, chunk, recency.data());
            }
            for (size_t q = 0; q < count; ++q) {
                rule->apply(scores.data() + q * chunk, chunk, scored, start, recent ? recency.data() : nullptr);
            }
        }
        for (size_t q = 0; q < count; ++q) selections[q].offer(scores.data() + q * chunk, chunk, base + start);
    }
}

// How a group of queries reads its rows.
enum class Pass {
    Scan,    // one query, every row from the first scored to the last
    Gather,  // one query, the scored rows alone, each where it lies
    Panel,   // several queries, every scored row once for all of them
};

// The normalised queries of a group (row-major), and for several of them
// the panel that scores them together.
struct Group {
    const float* queries;
    size_t count;
    const QueryPanel* panel;  // when count > 1
    const RescoringPanel* rescoring;  // when two passes may pay
    // With pruning: the store's compact copy and the queries' codes.
    const CompactRows* compact;
    const CompactQueries* codes;
    SharedPruning* shared;  // by the parts, when pruning
    const RecallRule* rule;  // a recall's, else null
};

// The best k scored rows of each query of `group`, by `pass`, as positions
// among the scored rows.
std::vector<std::vector<RankedRow>> select_part(const AnchorStore& store, const Group& group, Pass pass, uint64_t k,
                                                const ScoredRows& scored) {
    const size_t count = group.count;
    std::vector<TopK> selections;
    selections.reserve(count);
    for (size_t q = 0; q < count; ++q) selections.emplace_back(k, scored.count());
    // With the compact copy, a pruned scan first; it may stop before the
    // end, where the plain pass takes over.
    size_t done = 0;
    if (group.compact != nullptr && pass != Pass::Gather && prunes(k, scored.count())) {
        done = count == 1 ? pruned_scan_one(store, *group.compact, (*group.codes)[0], group.queries, scored,
                                            selections[0], *group.shared, group.rule)
                          : pruned_scan_many(store, *group.compact, *group.codes, group.queries, scored, selections,
                                             *group.shared, group.rule);
    }
    if (done < scored.count()) {
        const ScoredRows rest = done == 0 ? scored : scored.part(done, scored.count());
        if (pass == Pass::Panel) {
            const bool two_pass = group.rescoring != nullptr && RescoringPanel::few_rescored(k, rest.count());
            panel_many(store, *group.panel, two_pass ? group.rescoring : nullptr, k, rest, selections, done,
                       group.rule);
        } else if (pass == Pass::Scan) {
            scan_one(store, group.queries, rest, selections[0], done, group.rule);
        } else {
            gather_one(store, group.queries, rest, selections[0], done, group.rule);
        }
    }
    std::vector<std::vector<RankedRow>> best(count);
    for (size_t q = 0; q < count; ++q) best[q] = selections[q].take_best();
    return best;
}

// The same cut into parts that the worker pool selects side by side, then
// merged: the positions [cuts[p], cuts[p + 1]) make part p.
std::vector<std::vector<RankedRow>> select_in_parts(const AnchorStore& store, const Group& group, Pass pass,
                                                    uint64_t k, const ScoredRows& scored,
                                                    const std::vector<size_t>& cuts, graph::WorkerPool& pool) {
    const size_t count = group.count;
    const size_t parts = cuts.size() - 1;
    std::vector<std::vector<std::vector<RankedRow>>> found(parts);  // [part][query]
    pool.run(parts, [&](size_t p) {
        if (cuts[p] == cuts[p + 1]) return;
        found[p] = select_part(store, group, pass, k, scored.part(cuts[p], cuts[p + 1]));
        for (std::vector<RankedRow>& best : found[p]) {
            for (RankedRow& r : best) r.row += cuts[p];
        }
    });
    std::vector<std::vector<RankedRow>> best(count);
    std::vector<std::vector<RankedRow>> lists;
    for (size_t q = 0; q < count; ++q) {
        lists.clear();
        for (size_t p = 0; p < parts; ++p) {
            if (!found[p].empty()) lists.push_back(std::move(found[p][q]));
        }
        best[q] = merge_best(lists, k);
    }
    return best;
}

// The best k scored rows for each of `count` normalised queries (row-major).
void scan_group(const AnchorStore& store, const float* queries, size_t count, uint64_t k, const ScoredRows& scored,
                const RecallRule* rule, std::vector<RecallHit>* results) {
    const size_t dimension = static_cast<size_t>(store.dimension());
    Pass pass = Pass::Panel;
    size_t rows_read = scored.count();
    if (count == 1) {
        const bool whole = scored.all() || static_cast<double>(scored.count()) >=
                                               kScanWholeFrom * static_cast<double>(store.size());
        pass = whole ? Pass::Scan : Pass::Gather;
        if (whole) rows_read = scored.row(scored.count() - 1) + 1 - scored.row(0);
    }
    std::optional<QueryPanel> panel;
    if (count > 1) panel.emplace(queries, count, dimension);
    std::optional<RescoringPanel> rescoring;
    ApproximatePass first_pass = ApproximatePass::Avx512Bf16;
    // (The two-pass panel compares search scores: a recall scores in one.)
    if (panel && rule == nullptr &&
        RescoringPanel::worthwhile(kernels::widest_kernel(), k, scored.count(), dimension, &first_pass)) {
        rescoring.emplace(queries, count, dimension, *panel, kernels::widest_kernel(), first_pass);
    }
    // Pruning reads the compact copy of the rows from the first scored to
    // the last, as a whole scan does: for every row, or a selection dense
    // enough to be scanned whole.
    std::shared_ptr<const CompactRows> compact;
    std::optional<CompactQueries> codes;
    const bool dense = scored.all() || static_cast<double>(scored.count()) >=
                                           kScanWholeFrom * static_cast<double>(store.size());
    if (dense && prunes(k, scored.count()) && search_pruning_enabled()) {
        compact = store.compact_rows();
        if (compact) {
            codes.emplace(queries, count, dimension);
            if (!codes->usable()) compact.reset();
        }
    }
    std::optional<SharedPruning> shared;
    if (compact) shared.emplace(count);
    const Group group{queries,
                      count,
                      panel ? &*panel : nullptr,
                      rescoring ? &*rescoring : nullptr,
                      compact.get(),
                      compact ? &*codes : nullptr,
                      shared ? &*shared : nullptr,
                      rule};

    // The pool (and the thread count) is asked only for work that could pay
    // for a second thread.
    size_t parts = search_parts(2, rows_read, dimension, count, true);
    graph::WorkerPool* pool = nullptr;
    if (parts > 1) {
        pool = &graph::WorkerPool::shared();
        parts = search_parts(pool->threads(), rows_read, dimension, count, pool->warm());
    }
    std::vector<std::vector<RankedRow>> best;
    if (parts == 1) {
        best = select_part(store, group, pass, k, scored);
    } else {
        const std::vector<size_t> cuts = pass == Pass::Scan && !scored.all()
                                             ? row_cuts(scored.selection(), scored.count(), parts)
                                             : even_cuts(scored.count(), parts);
        best = select_in_parts(store, group, pass, k, scored, cuts, *pool);
    }
    for (size_t q = 0; q < count; ++q) {
        results[q].resize(best[q].size());
        for (size_t i = 0; i < best[q].size(); ++i) {
            const size_t row = scored.row(best[q][i].row);
            RecallHit& hit = results[q][i];
            hit = RecallHit{store.id(row), row, best[q][i].score, best[q][i].score, store.importance(row), 0.0f};
            if (rule != nullptr) {
                // The search score again, with the kernel every pass gives the bits of.
                hit.relevance = dot_product(queries + q * dimension, store.vector(row), dimension);
                hit.recency = rule->recency(row);
            }
        }
    }
}

std::vector<std::vector<RecallHit>> search_batch(const AnchorStore& store, const float* const* queries, size_t count,
                                                 uint64_t k, const std::vector<size_t>* selection,
                                                 const RecallRule* rule) {
    std::vector<std::vector<RecallHit>> results(count);
    const ScoredRows scored(store, selection);
    if (scored.count() == 0 || k == 0) return results;
    const size_t dimension = static_cast<size_t>(store.dimension());
    const size_t group_limit = group_size(k, scored.count());
    std::vector<float> normalized;
    for (size_t first = 0; first < count; first += group_limit) {
        const size_t group = std::min(group_limit, count - first);
        normalized.resize(group * dimension);
        for (size_t q = 0; q < group; ++q) {
            float* copy = normalized.data() + q * dimension;
            std::copy_n(queries[first + q], dimension, copy);
            normalize_l2(copy, dimension);
        }
        scan_group(store, normalized.data(), group, k, scored, rule, results.data() + first);
    }
    return results;
}

std::vector<std::vector<SearchHit>> search_hits(const AnchorStore& store, const float* const* queries, size_t count,
                                                uint64_t k, const std::vector<size_t>* selection) {
    std::vector<std::vector<RecallHit>> found = search_batch(store, queries, count, k, selection, nullptr);
    std::vector<std::vector<SearchHit>> results(count);
    for (size_t q = 0; q < count; ++q) {
        results[q].reserve(found[q].size());
        for (const RecallHit& hit : found[q]) results[q].push_back(SearchHit{hit.id, hit.score});
    }
    return results;
}

}  // namespace

Status check_query_length(const AnchorStore& store, size_t length) {
    if (length == store.dimension()) return Ok{};
    return Error("查询向量维度不匹配: 期望 " + std::to_string(store.dimension()) + ", 实际 " +
                 std::to_string(length));
}

bool is_resonance_query(const float* query, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const float distance = std::fabs(query[i] + -0.42f);
        if (!(distance < 1e-6f)) return false;
    }
    return true;
}

std::vector<SearchHit> search_top_k(const AnchorStore& store, const float* query, uint64_t k) {
    return std::move(search_hits(store, &query, 1, k, nullptr).front());
}

std::vector<std::vector<SearchHit>> search_top_k_batch(const AnchorStore& store, const float* const* queries,
                                                       size_t count, uint64_t k) {
    return search_hits(store, queries, count, k, nullptr);
}

std::vector<SearchHit> search_top_k_among(const AnchorStore& store, const float* query, uint64_t k,
                                          const std::vector<size_t>& rows) {
    return std::move(search_hits(store, &query, 1, k, &rows).front());
}

std::vector<std::vector<SearchHit>> search_top_k_batch_among(const AnchorStore& store, const float* const* queries,
                                                             size_t count, uint64_t k,
                                                             const std::vector<size_t>& rows) {
    return search_hits(store, queries, count, k, &rows);
}

std::vector<std::vector<RecallHit>> recall_top_k(const AnchorStore& store, const float* const* queries, size_t count,
                                                 uint64_t k, const RecallWeights& weights,
                                                 const std::vector<size_t>* rows) {
    const RecallRule rule(store, weights);
    std::vector<std::vector<RecallHit>> found =
        search_batch(store, queries, count, k, rows, RecallRule::is_search(weights) ? nullptr : &rule);
    // The search's own scores: only the recency is left to add.
    if (RecallRule::is_search(weights)) {
        for (std::vector<RecallHit>& hits : found) {
            for (RecallHit& hit : hits) hit.recency = rule.recency(hit.row);
        }
    }
    return found;
}

}  // namespace tovi::vector_index
