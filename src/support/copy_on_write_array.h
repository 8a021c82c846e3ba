// CopyOnWriteArray: an array that owns its elements (a std::vector) or reads
// them in place from memory that an owner keeps alive (a mapped file), and
// copies them into a vector of its own before the first change.
//
// Only own() gives write access, so no path can write into the borrowed
// memory, which may be mapped read-only.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace tovi {

template <class T>
class CopyOnWriteArray {
public:
    CopyOnWriteArray() = default;
    explicit CopyOnWriteArray(std::vector<T> owned) : owned_(std::move(owned)) {}

    // Reads `size` elements at `data` (aligned for T) until the first
    // change; `owner` keeps the memory alive meanwhile.
    void borrow(const T* data, size_t size, std::shared_ptr<const void> owner) {
        owned_ = std::vector<T>();
        borrowed_ = data;
        size_ = size;
        owner_ = std::move(owner);
    }
    bool borrowed() const { return owner_ != nullptr; }

    size_t size() const { return borrowed() ? size_ : owned_.size(); }
    bool empty() const { return size() == 0; }
    const T* data() const { return borrowed() ? borrowed_ : owned_.data(); }
    const T& operator[](size_t i) const { return data()[i]; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }
    // Bytes of memory of its own.
    size_t owned_bytes() const { return owned_.capacity() * sizeof(T); }

    // The elements as a vector of their own, copied from the borrowed memory
    // first (throws std::bad_alloc when that copy cannot be made).
    std::vector<T>& own() {
        if (borrowed()) {
            owned_.assign(borrowed_, borrowed_ + size_);
            owner_.reset();
            borrowed_ = nullptr;
            size_ = 0;
        }
        return owned_;
    }

private:
    std::vector<T> owned_;
    const T* borrowed_ = nullptr;
    size_t size_ = 0;
    std::shared_ptr<const void> owner_;
};

}  // namespace tovi
