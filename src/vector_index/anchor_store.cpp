// The anchor store: columns, growth rule and the insertion step.
#include "vector_index/anchor_store.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "support/allocation_failure.h"
#include "vector_index/normalize.h"

namespace tovi::vector_index {

void TextColumn::push_back(std::string_view text) {
    if (ends_.empty()) {
        if (text.empty()) {
            ++count_;
            return;
        }
        ends_.assign(count_, 0);
    }
    bytes_.append(text);
    ends_.push_back(bytes_.size());
    ++count_;
}

std::string_view TextColumn::operator[](size_t i) const {
    if (ends_.empty()) return {};
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
}

namespace {

constexpr size_t kMappedFrom = size_t{4} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

// Whole huge pages, so the kernel can place and keep the mapping on a huge
// page boundary.
size_t mapping_size(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

FloatMatrix::~FloatMatrix() { release(); }

void FloatMatrix::release() {
    if (mapped_bytes_ != 0) {
        ::munmap(data_, mapped_bytes_);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    mapped_bytes_ = 0;
}

FloatMatrix::FloatMatrix(FloatMatrix&& other) noexcept
    : columns_(other.columns_), rows_(other.rows_), capacity_(other.capacity_), data_(other.data_),
      mapped_bytes_(other.mapped_bytes_) {
    other.rows_ = other.capacity_ = other.mapped_bytes_ = 0;
    other.data_ = nullptr;
}

FloatMatrix& FloatMatrix::operator=(FloatMatrix&& other) noexcept {
    if (this != &other) {
        release();
        columns_ = other.columns_;
        rows_ = other.rows_;
        capacity_ = other.capacity_;
        data_ = other.data_;
        mapped_bytes_ = other.mapped_bytes_;
        other.rows_ = other.capacity_ = other.mapped_bytes_ = 0;
        other.data_ = nullptr;
    }
    return *this;
}

bool FloatMatrix::grow(size_t rows) {
    if (rows > SIZE_MAX / sizeof(float) / columns_) return false;
    const size_t bytes = rows * columns_ * sizeof(float);
    if (bytes < kMappedFrom) {
        void* moved = std::realloc(data_, bytes);
        if (moved == nullptr) return false;
        data_ = static_cast<float*>(moved);
        return true;
    }
    const size_t length = mapping_size(bytes);
    void* moved = nullptr;
    if (mapped_bytes_ != 0) {
        moved = ::mremap(data_, mapped_bytes_, length, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return false;
    } else {
        moved = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (moved == MAP_FAILED) return false;
        if (rows_ != 0) std::memcpy(moved, data_, rows_ * columns_ * sizeof(float));
        std::free(data_);
    }
    // Only a hint: without huge pages the mapping works the same.
    ::madvise(moved, length, MADV_HUGEPAGE);
    data_ = static_cast<float*>(moved);
    mapped_bytes_ = length;
    return true;
}

float* FloatMatrix::append_row() {
    if (rows_ == capacity_) {
        const size_t grown = capacity_ * 2 > 4 ? capacity_ * 2 : 4;
        if (!grow(grown)) return nullptr;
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
    if (row == nullptr) throw AllocationFailure("the vector matrix");
    std::memcpy(row, vector, length * sizeof(float));
    normalize_l2(row, length);
    ids_.push_back(id);
    importances_.push_back(importance);
    descriptions_.push_back(description);
    tags_.push_back(tags);
    return Ok{};
}

Status AnchorStore::insert_batch(const int64_t* ids, const float* const* vectors, const size_t* lengths,
                                 size_t count) {
    size_t valid = 0;
    while (valid < count && lengths[valid] == dimension_) ++valid;
    const size_t columns = static_cast<size_t>(dimension_);
    // Blocks of rows are copied in, then normalised together in place.
    constexpr size_t kBlock = 64;
    for (size_t start = 0; start < valid; start += kBlock) {
        const size_t end = start + kBlock < valid ? start + kBlock : valid;
        const size_t first_row = vectors_.rows();
        for (size_t i = start; i < end; ++i) {
            float* row = vectors_.append_row();
            if (row == nullptr) throw AllocationFailure("the vector matrix");
            std::memcpy(row, vectors[i], columns * sizeof(float));
        }
        normalize_rows(vectors_.row(first_row), end - start, columns);
        for (size_t i = start; i < end; ++i) {
            ids_.push_back(ids[i]);
            importances_.push_back(1.0f);
            descriptions_.push_back({});
            tags_.push_back({});
        }
    }
    if (valid < count) return insert_anchor(ids[valid], vectors[valid], lengths[valid]);
    return Ok{};
}

Result<AnchorStore> make_store(uint64_t dimension) {
    if (dimension == 0) return Error("向量维度不能为 0");
    return AnchorStore(dimension);
}

}  // namespace tovi::vector_index
