// normalize_rows: every row ends with exactly the bits normalize_l2 gives it,
// whether it falls in a block of eight rows or in the tail.
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "check.h"
#include "vector_index/normalize.h"

using tovi::testing::fail;
using tovi::vector_index::normalize_l2;
using tovi::vector_index::normalize_rows;

namespace {

uint32_t bits(float value) {
    uint32_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

}  // namespace

int main() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> wide(-1e3f, 1e3f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    for (size_t columns : {0, 1, 3, 8, 17, 384}) {
        for (size_t count : {0, 1, 7, 8, 9, 16, 23}) {
            std::vector<float> rows(count * columns);
            for (float& x : rows) x = wide(rng);
            // Rows the guard leaves alone, and rows whose scores would be NaN.
            for (size_t r = 0; r < count; r += 5) {
                for (size_t c = 0; c < columns; ++c) rows[r * columns + c] = r % 10 == 0 ? 0.0f : 1e-30f;
            }
            if (count > 3 && columns > 0) rows[3 * columns] = nan;
            if (count > 6 && columns > 0) rows[6 * columns] = inf;

            std::vector<float> expected = rows;
            for (size_t r = 0; r < count; ++r) normalize_l2(expected.data() + r * columns, columns);
            normalize_rows(rows.data(), count, columns);
            for (size_t i = 0; i < rows.size(); ++i) {
                if (bits(rows[i]) != bits(expected[i])) {
                    fail("columns %zu, rows %zu: element %zu is %08x, normalize_l2 gives %08x", columns, count, i,
                         bits(rows[i]), bits(expected[i]));
                }
            }
        }
    }
    return tovi::testing::finish("normalize_test");
}
