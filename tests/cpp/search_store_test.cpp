// The store paths that batch insertion and search rely on: batch insertion
// against single insertion (bits, growth, partial failure), and text columns
// that start out all empty.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "vector_index/anchor_store.h"

namespace {

using tovi::vector_index::AnchorStore;
using tovi::vector_index::TextColumn;

using tovi::testing::check;

// Rows match only if count and capacity agree and, for each row, the id, importance and raw vector
// bytes agree; memcmp lets the NaN and infinity rows compare equal when bit-identical, where float
// == would fail on NaN.
bool same_rows(const AnchorStore& a, const AnchorStore& b) {
    if (a.size() != b.size() || a.capacity() != b.capacity()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a.id(i) != b.id(i) || a.importance(i) != b.importance(i)) return false;
        if (std::memcmp(a.vector(i), b.vector(i), a.dimension() * sizeof(float)) != 0) return false;
    }
    return true;
}

}  // namespace

int main() {
    {
        TextColumn texts;
        // Two empty texts come first, so the column must index correctly across a run of empty
        // entries before any non-empty one.
        for (const char* t : {"", "", "abc", "", "de"}) texts.push_back(t);
        check(texts.size() == 5, "text column counts every text");
        check(texts[0].empty() && texts[1].empty() && texts[2] == "abc" && texts[3].empty() && texts[4] == "de",
               "texts after a run of empty ones");
        TextColumn empty;
        empty.push_back("");
        check(empty.size() == 1 && empty[0].empty(), "all-empty column");
    }

    std::mt19937 rng(3);
    std::normal_distribution<float> normal;
    for (size_t dim : {1, 5, 37}) {
        // 21 rows: blocks of eight plus a remainder; zero, tiny and NaN rows.
        const size_t n = 21;
        std::vector<std::vector<float>> rows(n, std::vector<float>(dim));
        for (auto& row : rows)
            for (float& v : row) v = normal(rng) * 10.0f;
        std::fill(rows[3].begin(), rows[3].end(), 0.0f);
        std::fill(rows[9].begin(), rows[9].end(), 1e-30f);
        rows[12][0] = std::nanf("");
        // dim - 1 is 0 when dim is 1, so there row 17's only value is infinity.
        rows[17][dim - 1] = INFINITY;

        std::vector<int64_t> ids(n);
        std::vector<const float*> pointers(n);
        std::vector<size_t> lengths(n, dim);
        for (size_t i = 0; i < n; ++i) {
            // Ids run from -5 to 15, so negative ids and zero are stored too.
            ids[i] = static_cast<int64_t>(i) - 5;
            pointers[i] = rows[i].data();
        }

        AnchorStore single = std::move(tovi::vector_index::make_store(dim).value());
        for (size_t i = 0; i < n; ++i) check(single.insert_anchor(ids[i], rows[i].data(), dim).ok(), "single");
        AnchorStore batch = std::move(tovi::vector_index::make_store(dim).value());
        // Each row arrives as its own pointer and length, so the batch path must check every
        // length separately.
        check(batch.insert_batch(ids.data(), pointers.data(), lengths.data(), n).ok(), "batch succeeds");
        // Capacity is compared as well, so batch insertion must grow the store exactly as n single
        // inserts do.
        check(same_rows(single, batch), "batch stores what single insertion stores");

        // A wrong length at position 10: rows 0..9 stay, capacity as ten appends.
        std::vector<float> longer(dim + 1, 1.0f);
        pointers[10] = longer.data();
        lengths[10] = dim + 1;
        AnchorStore partial = std::move(tovi::vector_index::make_store(dim).value());
        tovi::Status failed = partial.insert_batch(ids.data(), pointers.data(), lengths.data(), n);
        // The message must name the expected dimension, then the actual one: for dim 5, 5 and then
        // 6.
        check(!failed.ok() && failed.error().message() == "向量维度不匹配: 期望 " + std::to_string(dim) +
                                                              ", 实际 " + std::to_string(dim + 1),
               "batch failure message");
        // Ten rows, indices 0 to 9, precede the bad one at index 10.
        check(partial.size() == 10 && partial.capacity() == 16, "pairs before the failure stay");
        // Row 9, the last one kept, is checked for empty description and tags.
        check(partial.description(9).empty() && partial.tags(9).empty(), "inserted anchors carry empty texts");
    }

    return tovi::testing::finish("search_store_test");
}
