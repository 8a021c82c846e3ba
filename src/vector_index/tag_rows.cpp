// The tag map: kept up to date by inserts and removals, rebuilt by loads.
#include "vector_index/tag_rows.h"

#include <algorithm>

#include "vector_index/anchor_store.h"

namespace tovi::vector_index {

void TagRows::add(std::string_view tags, size_t row) {
    if (tags.empty()) return;
    auto found = rows_.find(tags);
    if (found == rows_.end()) found = rows_.emplace(std::string(tags), std::vector<size_t>()).first;
    found->second.push_back(row);
}

void TagRows::rebuild(const TextColumn& column) {
    rows_.clear();
    if (column.ends().empty()) return;  // every text empty
    for (size_t row = 0; row < column.size(); ++row) add(column[row], row);
}

void TagRows::remove(const RowSet& removed, size_t first) {
    if (rows_.empty()) return;
    // The kept runs and how far each moves down; a listed row maps through
    // the run that holds it, or is dropped.
    struct Run {
        size_t begin, end, shift;
    };
    std::vector<Run> runs;
    size_t kept = first;
    runs.push_back(Run{0, first, 0});
    removed.for_each_gap(first, [&](size_t begin, size_t end) {
        runs.push_back(Run{begin, end, begin - kept});
        kept += end - begin;
    });
    for (auto entry = rows_.begin(); entry != rows_.end();) {
        std::vector<size_t>& rows = entry->second;
        size_t out = 0;
        for (size_t row : rows) {
            // The last run beginning at or before the row (runs[0] begins at 0).
            const auto run = std::upper_bound(runs.begin(), runs.end(), row,
                                              [](size_t r, const Run& x) { return r < x.begin; }) - 1;
            if (row < run->end) rows[out++] = row - run->shift;
        }
        rows.resize(out);
        if (rows.empty()) {
            entry = rows_.erase(entry);
        } else {
            rows.shrink_to_fit();
            ++entry;
        }
    }
}

std::vector<size_t> TagRows::rows_of(std::string_view tags, const TextColumn& column) const {
    if (!tags.empty()) {
        const auto found = rows_.find(tags);
        return found == rows_.end() ? std::vector<size_t>() : found->second;
    }
    std::vector<size_t> rows;
    if (column.ends().empty()) {
        rows.resize(column.size());
        for (size_t row = 0; row < rows.size(); ++row) rows[row] = row;
        return rows;
    }
    for (size_t row = 0; row < column.size(); ++row) {
        if (column[row].empty()) rows.push_back(row);
    }
    return rows;
}

size_t TagRows::memory_bytes() const {
    size_t bytes = rows_.bucket_count() * sizeof(void*);
    for (const auto& [tags, rows] : rows_) bytes += sizeof(*rows_.begin()) + tags.capacity() + rows.capacity() * sizeof(size_t);
    return bytes;
}

}  // namespace tovi::vector_index
