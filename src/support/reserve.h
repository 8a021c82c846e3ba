// Reserving room ahead of a change, with the container's usual doubling: a
// run of small reservations then costs what the appends alone would.
#pragma once

#include <algorithm>
#include <cstddef>

namespace tovi {

// Makes room for `size` elements in a std::vector or std::string; throws
// std::bad_alloc (or length_error) when memory runs out.
template <class Container>
void reserve_at_least(Container& c, size_t size) {
    if (size > c.capacity()) c.reserve(std::max(size, 2 * c.capacity()));
}

}  // namespace tovi
