// Top-k search: score the stored rows chunk by chunk and keep the best k of
// each query. One query streams the matrix with the single-query kernel;
// several are scored together, each chunk of rows read once for all of them.
#include "vector_index/search.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "vector_index/dot_product.h"
#include "vector_index/normalize.h"
#include "vector_index/top_k.h"

namespace tovi::vector_index {

namespace {

// A matrix up to this size is served from L2 and L3, where scoring eight
// rows per pass is fastest. A larger one comes from memory and is read as a
// single forward stream: several rows per pass make short interleaved
// streams the hardware prefetcher hardly follows, which leaves only the
// lines that the L1 fill buffers hold in flight.
constexpr size_t kCacheResidentBytes = size_t{16} << 20;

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

std::vector<SearchHit> hits_of(const AnchorStore& store, std::vector<RankedRow> best) {
    std::vector<SearchHit> hits(best.size());
    for (size_t i = 0; i < best.size(); ++i) hits[i] = SearchHit{store.id(best[i].row), best[i].score};
    return hits;
}

// The best k rows for each of `count` normalised queries (row-major).
void scan_group(const AnchorStore& store, const float* queries, size_t count, uint64_t k,
                std::vector<SearchHit>* results) {
    const size_t rows = store.size();
    const size_t dimension = static_cast<size_t>(store.dimension());
    const float* matrix = store.vectors().data();
    std::vector<TopK> selections;
    selections.reserve(count);
    for (size_t q = 0; q < count; ++q) selections.emplace_back(k, rows);

    if (count == 1) {
        const RowSource source =
            rows * dimension * sizeof(float) > kCacheResidentBytes ? RowSource::Memory : RowSource::Cache;
        std::vector<float> scores(std::min(kScanChunkRows, rows));
        for (size_t start = 0; start < rows; start += kScanChunkRows) {
            const size_t chunk = std::min(kScanChunkRows, rows - start);
            score_rows(queries, matrix + start * dimension, chunk, dimension, dimension, scores.data(), source);
            selections[0].offer(scores.data(), chunk, start);
        }
    } else {
        const QueryPanel panel(queries, count, dimension);
        const size_t row_bytes = dimension * sizeof(float);
        const size_t chunk_rows = std::min(std::max<size_t>(kBlockChunkBytes / row_bytes / 4 * 4, 4), rows);
        std::vector<float> scores(count * chunk_rows);
        for (size_t start = 0; start < rows; start += chunk_rows) {
            const size_t chunk = std::min(chunk_rows, rows - start);
            const size_t next = start + chunk;
            const RowsAhead ahead{next < rows ? matrix + next * dimension : nullptr,
                                  std::min(chunk_rows, rows - next) * row_bytes};
            panel.score(matrix + start * dimension, chunk, dimension, scores.data(), ahead);
            for (size_t q = 0; q < count; ++q) selections[q].offer(scores.data() + q * chunk, chunk, start);
        }
    }
    for (size_t q = 0; q < count; ++q) results[q] = hits_of(store, selections[q].take_best());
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
    return std::move(search_top_k_batch(store, &query, 1, k).front());
}

std::vector<std::vector<SearchHit>> search_top_k_batch(const AnchorStore& store, const float* const* queries,
                                                       size_t count, uint64_t k) {
    std::vector<std::vector<SearchHit>> results(count);
    if (store.size() == 0 || k == 0) return results;
    const size_t dimension = static_cast<size_t>(store.dimension());
    const size_t group_limit = group_size(k, store.size());
    std::vector<float> normalized;
    for (size_t first = 0; first < count; first += group_limit) {
        const size_t group = std::min(group_limit, count - first);
        normalized.resize(group * dimension);
        for (size_t q = 0; q < group; ++q) {
            float* copy = normalized.data() + q * dimension;
            std::copy_n(queries[first + q], dimension, copy);
            normalize_l2(copy, dimension);
        }
        scan_group(store, normalized.data(), group, k, results.data() + first);
    }
    return results;
}

}  // namespace tovi::vector_index
