// An allocation the core could not make, named for the user: the boundary
// turns it into MemoryError("cannot allocate memory for the vector matrix
// in ..."). The name is a static text, so reporting the failure allocates
// nothing.
#pragma once

#include <new>

namespace tovi {

class AllocationFailure : public std::bad_alloc {
public:
    explicit AllocationFailure(const char* what) noexcept : what_(what) {}
    const char* what() const noexcept override { return what_; }

private:
    const char* what_;
};

}  // namespace tovi
