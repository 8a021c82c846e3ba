// The sizes behind a search's parts, measured on the search paths.
#include "vector_index/search_split.h"

#include <algorithm>
#include <cstdint>

namespace tovi::vector_index {

namespace {

// The smallest part worth a thread, in multiply-adds (rows x dimension x
// queries). Measured on a 2-core x86-64 (d = 384, one query and eight):
// while the workers of an earlier run are still there, waking one costs
// some microseconds and two parts win from about a million multiply-adds
// (60 us on one thread; 1.5 million: 0.6x the time of one thread). Once they
// have left (200 ms idle), starting a thread on a core that was asleep adds
// about 100 us, and two parts win only from about ten million.
constexpr size_t kMinPartWorkWarm = size_t{1} << 19;
constexpr size_t kMinPartWorkCold = size_t{1} << 22;

// Parts per thread when the work allows: the pool hands parts out as
// threads become free, so a thread slowed by other load takes fewer.
constexpr size_t kPartsPerThread = 4;

}  // namespace

size_t search_parts(size_t threads, size_t rows, size_t dimension, size_t queries, bool warm) {
    if (threads < 2 || rows < 2) return 1;
    // rows x dimension x queries, saturating: any product this large splits.
    const size_t per_row = dimension * queries;
    const size_t work = per_row != 0 && rows > SIZE_MAX / per_row ? SIZE_MAX : rows * per_row;
    const size_t paying = work / (warm ? kMinPartWorkWarm : kMinPartWorkCold);
    if (paying < 2) return 1;
    const size_t wanted = threads > SIZE_MAX / kPartsPerThread ? SIZE_MAX : threads * kPartsPerThread;
    return std::min({paying, wanted, rows});
}

std::vector<size_t> even_cuts(size_t count, size_t parts) {
    std::vector<size_t> cuts(parts + 1);
    const size_t base = count / parts;
    const size_t extra = count % parts;  // the first `extra` parts take one more
    for (size_t p = 0; p < parts; ++p) cuts[p + 1] = cuts[p] + base + (p < extra ? 1 : 0);
    return cuts;
}

std::vector<size_t> row_cuts(const size_t* selection, size_t count, size_t parts) {
    const size_t first = selection[0];
    const std::vector<size_t> rows = even_cuts(selection[count - 1] + 1 - first, parts);
    std::vector<size_t> cuts(parts + 1);
    for (size_t p = 1; p < parts; ++p) {
        cuts[p] = static_cast<size_t>(std::lower_bound(selection, selection + count, first + rows[p]) - selection);
    }
    cuts[parts] = count;
    return cuts;
}

}  // namespace tovi::vector_index
