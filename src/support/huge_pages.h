// Hints for large arrays: huge pages before first touch, and vectors that
// skip filling elements that a read is about to overwrite.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tovi {

// Asks for huge pages over the whole 2 MiB pages of [data, data + bytes)
// before they are first touched: a large array then costs a fault per 2 MiB
// instead of per 4 KiB, and random look-ups in it rarely miss the TLB. Only
// a hint; without huge pages nothing changes.
inline void advise_huge_pages(void* data, size_t bytes) {
    constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// An allocator whose construction without a value leaves trivial elements
// uninitialised: a vector sized for a read that fills it at once is not
// written twice. Growth with a value (resize(n, v)) still writes v.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

}  // namespace tovi
