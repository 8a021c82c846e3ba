// CopyOnWriteArray: an array that owns its elements (a std::vector) or reads
// them in place from memory that an owner keeps alive (a mapped file, or its
// own vector once shared), and copies them into a vector of its own before
// the first change.
//
// Only own() gives write access, so no path can write into the borrowed
// memory, which may be mapped read-only or held by someone else. share()
// lets others keep the current elements: the array then borrows its own
// vector, and takes it back without a copy when nobody else holds it by the
// next change.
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
        shared_.reset();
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
    // first unless it is the array's own shared vector that nobody else holds
    // any more (throws std::bad_alloc when that copy cannot be made).
    std::vector<T>& own() {
        if (borrowed()) {
            // Only this array's two handles left: the vector is its again.
            if (shared_ != nullptr && shared_.use_count() == 2) {
                owned_ = std::move(*shared_);
            } else {
                owned_.assign(borrowed_, borrowed_ + size_);
            }
            owner_.reset();
            shared_.reset();
            borrowed_ = nullptr;
            size_ = 0;
        }
        return owned_;
    }

    // An owner that keeps the current elements alive and unchanged for as
    // long as it is held; the array goes on working as before.
    std::shared_ptr<const void> share() {
        if (!borrowed()) {
            shared_ = std::make_shared<std::vector<T>>(std::move(owned_));
            owned_ = std::vector<T>();
            borrowed_ = shared_->data();
            size_ = shared_->size();
            owner_ = shared_;
        }
        return owner_;
    }

private:
    std::vector<T> owned_;
    std::shared_ptr<std::vector<T>> shared_;  // set while the borrowed memory is the array's own
    const T* borrowed_ = nullptr;
    size_t size_ = 0;
    std::shared_ptr<const void> owner_;
};

}  // namespace tovi
