// The anchor store: columns, growth rule and the insertion step.
#include "vector_index/anchor_store.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "vector_index/normalize.h"

namespace tovi::vector_index {

void TextColumn::push_back(std::string_view text) {
    bytes_.append(text);
    ends_.push_back(bytes_.size());
}

std::string_view TextColumn::operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
}

FloatMatrix::~FloatMatrix() { std::free(data_); }

FloatMatrix::FloatMatrix(FloatMatrix&& other) noexcept
    : columns_(other.columns_), rows_(other.rows_), capacity_(other.capacity_), data_(other.data_) {
    other.rows_ = other.capacity_ = 0;
    other.data_ = nullptr;
}

FloatMatrix& FloatMatrix::operator=(FloatMatrix&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        columns_ = other.columns_;
        rows_ = other.rows_;
        capacity_ = other.capacity_;
        data_ = other.data_;
        other.rows_ = other.capacity_ = 0;
        other.data_ = nullptr;
    }
    return *this;
}

float* FloatMatrix::append_row() {
    if (rows_ == capacity_) {
        const size_t grown = capacity_ * 2 > 4 ? capacity_ * 2 : 4;
        if (grown > SIZE_MAX / sizeof(float) / columns_) return nullptr;
        void* moved = std::realloc(data_, grown * columns_ * sizeof(float));
        if (moved == nullptr) return nullptr;
        data_ = static_cast<float*>(moved);
        capacity_ = grown;
    }
    return row(rows_++);
}

Status AnchorStore::insert_anchor(int64_t id, const float* vector, size_t length,
                                  std::string_view description, float importance,
                                  std::string_view tags) {
    if (length != dimension_) {
        return Error("向量维度不匹配: 期望 " + std::to_string(dimension_) + ", 实际 " +
                     std::to_string(length));
    }
    float* row = vectors_.append_row();
    if (row == nullptr) throw std::bad_alloc();
    std::memcpy(row, vector, length * sizeof(float));
    normalize_l2(row, length);
    ids_.push_back(id);
    importances_.push_back(importance);
    descriptions_.push_back(description);
    tags_.push_back(tags);
    return Ok{};
}

Result<AnchorStore> make_store(uint64_t dimension) {
    if (dimension == 0) return Error("向量维度不能为 0");
    return AnchorStore(dimension);
}

}  // namespace tovi::vector_index
