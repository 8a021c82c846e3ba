// The rows a search scores, named by their position among the scored rows:
// consecutive rows of the store, or the increasing rows of a selection. A
// part of a search is the same over some of the positions, numbered from 0.
#pragma once

#include <cstddef>
#include <vector>

#include "vector_index/anchor_store.h"

namespace tovi::vector_index {

class ScoredRows {
public:
    ScoredRows(const AnchorStore& store, const std::vector<size_t>* selection)
        : selection_(selection != nullptr && selection->size() != store.size() ? selection->data() : nullptr),
          count_(selection_ != nullptr ? selection->size() : store.size()) {}

    bool all() const { return selection_ == nullptr; }
    size_t count() const { return count_; }
    size_t row(size_t position) const { return all() ? first_row_ + position : selection_[position]; }
    const size_t* selection() const { return selection_; }

    // Positions [begin, end) as positions 0 .. end - begin.
    ScoredRows part(size_t begin, size_t end) const {
        ScoredRows piece = *this;
        if (all()) {
            piece.first_row_ += begin;
        } else {
            piece.selection_ += begin;
        }
        piece.count_ = end - begin;
        return piece;
    }

private:
    const size_t* selection_;  // nullptr: consecutive rows from first_row_
    size_t first_row_ = 0;
    size_t count_;
};

}  // namespace tovi::vector_index
