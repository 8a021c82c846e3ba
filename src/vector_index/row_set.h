// RowSet: a bitmap over the rows of a store, for marking the rows that a
// removal or a filtered search selects, and walking them in row order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovi::vector_index {

class RowSet {
public:
    explicit RowSet(size_t rows) : words_((rows + 63) / 64, 0), rows_(rows) {}

    size_t rows() const { return rows_; }
    bool contains(size_t row) const { return (words_[row >> 6] >> (row & 63)) & 1u; }
    void insert(size_t row) { words_[row >> 6] |= uint64_t{1} << (row & 63); }
    // The number of members.
    size_t count() const {
        size_t n = 0;
        for (uint64_t w : words_) n += static_cast<size_t>(std::popcount(w));
        return n;
    }

    // Calls f(row) for every member, in increasing order.
    template <class F>
    void for_each(F&& f) const {
        for (size_t w = 0; w < words_.size(); ++w) {
            for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
                f(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
            }
        }
    }

    // Calls f(begin, end) for every maximal run [begin, end) of rows that
    // are not members, in increasing order, from row `from` on.
    template <class F>
    void for_each_gap(size_t from, F&& f) const {
        size_t row = from;
        while (row < rows_) {
            const size_t member = next_member(row);
            if (member > row) f(row, member);
            if (member == rows_) return;
            row = next_non_member(member);
        }
    }

    // The first member at or after `row` (rows() if none).
    size_t next_member(size_t row) const {
        if (row >= rows_) return rows_;
        size_t w = row >> 6;
        uint64_t bits = words_[w] & (~uint64_t{0} << (row & 63));
        while (bits == 0) {
            if (++w == words_.size()) return rows_;
            bits = words_[w];
        }
        const size_t found = w * 64 + static_cast<size_t>(std::countr_zero(bits));
        return found < rows_ ? found : rows_;
    }

private:
    size_t next_non_member(size_t row) const {
        size_t w = row >> 6;
        uint64_t bits = ~words_[w] & (~uint64_t{0} << (row & 63));
        while (bits == 0) {
            if (++w == words_.size()) return rows_;
            bits = ~words_[w];
        }
        const size_t found = w * 64 + static_cast<size_t>(std::countr_zero(bits));
        return found < rows_ ? found : rows_;
    }

    std::vector<uint64_t> words_;
    size_t rows_;
};

}  // namespace tovi::vector_index
