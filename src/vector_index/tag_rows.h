// TagRows: the rows of every tags text, so that a search restricted to one
// tag reads that tag's rows alone instead of the whole tag column.
//
// Only non-empty texts are listed (a store without tags keeps nothing); the
// rows of the empty text are those that no entry lists.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vector_index/row_set.h"

namespace tovi::vector_index {

class TextColumn;

class TagRows {
public:
    // Row `row` (after every row listed so far) has tags `tags`.
    void add(std::string_view tags, size_t row);
    // The rows of the texts of `column`, from scratch.
    void rebuild(const TextColumn& column);
    // The store dropped the rows in `removed` (none before `first`): the
    // others move down in order.
    void remove(const RowSet& removed, size_t first);

    // The increasing rows whose tags text is `tags`, among `rows` rows whose
    // texts are `column`.
    std::vector<size_t> rows_of(std::string_view tags, const TextColumn& column) const;

    size_t memory_bytes() const;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::vector<size_t>, Hash, std::equal_to<>> rows_;
};

}  // namespace tovi::vector_index
