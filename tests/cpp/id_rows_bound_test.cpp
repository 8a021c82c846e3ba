// Look-ups in an id map taken unchecked (as a mapped load takes it) end
// whatever the map holds: a table with no empty slot, links that point
// forward or at themselves.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "vector_index/id_rows.h"

namespace {

using tovi::testing::check;
using tovi::vector_index::IdRows;

// A slot's bytes: the id, then the latest row + 1 with bit 63 for repeats.
void put_slot(std::string& slots, size_t i, int64_t id, uint64_t latest) {
    std::memcpy(slots.data() + 16 * i, &id, 8);
    std::memcpy(slots.data() + 16 * i + 8, &latest, 8);
}

// Rows visited by looking up `id`, capped so that a loop shows as a count.
size_t visits(const IdRows& map, int64_t id) {
    size_t count = 0;
    map.for_each_row(id, [&](size_t) { return ++count < 1000; });
    return count;
}

void full_table_ends() {
    constexpr size_t kSlots = 16, kRows = 4;
    const std::vector<int64_t> ids = {1, 2, 3, 4};
    std::string slots(16 * kSlots, '\0');
    std::string links(8 * kRows, '\0');
    // Taken while it is well formed (half full at most), then every slot
    // filled with ids that are not asked for, as a rewrite of the file
    // under the mapping could leave it.
    for (size_t i = 0; i < kRows; ++i) put_slot(slots, i, 100 + static_cast<int64_t>(i), i + 1);
    IdRows map;
    IdRows::Parts parts;
    parts.slots = slots;
    parts.links = links;
    parts.owner = std::make_shared<int>(0);
    check(map.assign(parts, ids.data(), ids.size(), false), "a well-shaped map is taken unchecked");
    for (size_t i = 0; i < kSlots; ++i) put_slot(slots, i, 100 + static_cast<int64_t>(i), 1);
    check(visits(map, 7) == 0, "an id in no slot of a full table is not found, and the look-up ends");
    int64_t asked[3] = {7, 8, 9};
    size_t found = 0;
    map.for_each_row_of(asked, 3, [&](size_t) { return ++found < 1000; });
    check(found == 0, "a block of look-ups in a full table ends");

    // Every slot holding the asked id, with links looping back on the row:
    // the rows visited fall strictly, so each look-up ends after a few.
    const uint64_t repeated = uint64_t{1} << 63;
    for (size_t i = 0; i < kSlots; ++i) put_slot(slots, i, 5, kRows | repeated);
    for (size_t r = 0; r < kRows; ++r) {
        const uint64_t self = (r + 1) | repeated;
        std::memcpy(links.data() + 8 * r, &self, 8);
    }
    check(visits(map, 5) == 1, "a link to the row itself ends the chain");
    const uint64_t forward = kRows | repeated;
    for (size_t r = 0; r < kRows; ++r) std::memcpy(links.data() + 8 * r, &forward, 8);
    check(visits(map, 5) == 1, "a link to a later row ends the chain");
}

}  // namespace

int main() {
    full_table_ends();
    return tovi::testing::finish("id_rows_bound_test");
}
