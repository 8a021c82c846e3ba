// The store behind SemanticVectorIndex: an append-only list of anchors.
//
// Columns rather than records: the vectors sit in one row-major float matrix
// (one row of `dimension` floats per anchor) so that search streams through
// contiguous memory; ids, importances and the two texts are parallel columns.
// Anchors created by insertion carry empty texts, which cost nothing until
// some anchor of the store has a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace tovi::vector_index {

// One anchor as it travels in and out of the store (file reader, tests).
struct IntentAnchor {
    int64_t id = 0;
    std::vector<float> vector;
    std::string description;
    float importance = 1.0f;
    std::string tags;
};

// A column of UTF-8 texts in one byte arena. Inserted anchors all carry
// empty texts, so a column holding nothing but empty texts keeps only its
// count; the end offsets appear with the first non-empty text.
class TextColumn {
public:
    void push_back(std::string_view text);
    std::string_view operator[](size_t i) const;
    size_t size() const { return count_; }

private:
    std::string bytes_;
    std::vector<uint64_t> ends_;  // empty while every text so far is empty
    size_t count_ = 0;
};

// Raw float storage with the capacity rule the Python API reports: empty at
// first, then max(2 * capacity, 4) rows whenever an append finds it full.
// Small matrices come from realloc. From 4 MiB on the matrix has a mapping of
// its own, advised for transparent huge pages (fewer page faults while it
// fills, fewer TLB misses while search streams through it), and grows by
// remapping its pages. Either way rows never touched never become resident.
class FloatMatrix {
public:
    explicit FloatMatrix(size_t columns) : columns_(columns) {}
    ~FloatMatrix();
    FloatMatrix(FloatMatrix&& other) noexcept;
    FloatMatrix& operator=(FloatMatrix&& other) noexcept;
    FloatMatrix(const FloatMatrix&) = delete;
    FloatMatrix& operator=(const FloatMatrix&) = delete;

    size_t rows() const { return rows_; }
    size_t columns() const { return columns_; }
    size_t capacity() const { return capacity_; }
    const float* data() const { return data_; }
    float* row(size_t i) { return data_ + i * columns_; }
    const float* row(size_t i) const { return data_ + i * columns_; }

    // Appends one uninitialised row and returns it; nullptr when memory runs out.
    float* append_row();

private:
    bool grow(size_t rows);
    void release();

    size_t columns_;
    size_t rows_ = 0;
    size_t capacity_ = 0;
    float* data_ = nullptr;
    size_t mapped_bytes_ = 0;  // 0 while data_ comes from realloc
};

class AnchorStore {
public:
    // `dimension` must not be 0 (see make_store).
    explicit AnchorStore(uint64_t dimension) : dimension_(dimension), vectors_(dimension) {}

    uint64_t dimension() const { return dimension_; }
    size_t size() const { return ids_.size(); }
    size_t capacity() const { return vectors_.capacity(); }

    int64_t id(size_t i) const { return ids_[i]; }
    const float* vector(size_t i) const { return vectors_.row(i); }
    const FloatMatrix& vectors() const { return vectors_; }
    std::string_view description(size_t i) const { return descriptions_[i]; }
    float importance(size_t i) const { return importances_[i]; }
    std::string_view tags(size_t i) const { return tags_[i]; }

    // Checks the vector's length, normalises a copy into the store and appends
    // the anchor. Fails with "向量维度不匹配: 期望 {}, 实际 {}" and leaves the
    // store unchanged when the length is not `dimension`.
    Status insert_anchor(int64_t id, const float* vector, size_t length,
                         std::string_view description = {}, float importance = 1.0f,
                         std::string_view tags = {});

    // insert_anchor for `count` inserted anchors (empty texts, importance 1)
    // in order: vectors[i] holds lengths[i] floats. Stops at the first vector
    // of the wrong length with insert_anchor's error; the anchors before it
    // stay. Storage grows exactly as the same single appends would grow it,
    // and every stored vector has the bits insert_anchor would give it.
    Status insert_batch(const int64_t* ids, const float* const* vectors, const size_t* lengths, size_t count);

private:
    uint64_t dimension_;
    FloatMatrix vectors_;
    std::vector<int64_t> ids_;
    std::vector<float> importances_;
    TextColumn descriptions_;
    TextColumn tags_;
};

// Fails with "向量维度不能为 0" for a zero dimension.
Result<AnchorStore> make_store(uint64_t dimension);

}  // namespace tovi::vector_index
