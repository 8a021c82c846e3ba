// The repeat check of loaded edge lists: the scalar and the AVX-512 passes
// against a plain model on lists of every length around 16, with a repeat
// planted at each position pair of short lists, far apart in long ones, in
// the last list, and none at all.
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "snapshot/repeated_targets.h"

namespace {

using tovi::snapshot::RepeatedTarget;
using tovi::testing::check;
namespace kernels = tovi::snapshot::kernels;

struct Lists {
    std::vector<uint32_t> sizes;
    std::vector<uint32_t> targets;
};

// The first list with a repeat and the first target seen again, read in order.
std::optional<RepeatedTarget> model(const Lists& lists) {
    size_t begin = 0;
    for (size_t n = 0; n < lists.sizes.size(); ++n) {
        std::set<uint32_t> seen;
        for (uint32_t i = 0; i < lists.sizes[n]; ++i) {
            const uint32_t t = lists.targets[begin + i];
            if (!seen.insert(t).second) return RepeatedTarget{n, t};
        }
        begin += lists.sizes[n];
    }
    return std::nullopt;
}

// Lists of the given sizes over `nodes` nodes, each without repeats; the
// nodes after them have empty lists (a target must name a list).
Lists distinct_lists(const std::vector<uint32_t>& sizes, uint32_t nodes, std::mt19937& rng) {
    Lists lists{sizes, {}};
    lists.sizes.resize(nodes, 0);
    for (uint32_t size : sizes) {
        std::set<uint32_t> used;
        while (used.size() < size) {
            const auto t = static_cast<uint32_t>(rng() % nodes);
            if (used.insert(t).second) lists.targets.push_back(t);
        }
    }
    return lists;
}

bool same(const std::optional<RepeatedTarget>& a, const std::optional<RepeatedTarget>& b) {
    return a.has_value() == b.has_value() && (!a || (a->list == b->list && a->target == b->target));
}

void expect_all_agree(const Lists& lists, const std::string& what) {
    const std::optional<RepeatedTarget> expected = model(lists);
    check(same(kernels::find_repeated_target_portable(lists.sizes, lists.targets), expected), what + ": scalar");
    if (kernels::conflict_detection_supported()) {
        check(same(kernels::find_repeated_target_avx512(lists.sizes, lists.targets), expected), what + ": AVX-512");
    }
    check(same(tovi::snapshot::find_repeated_target(lists.sizes, lists.targets), expected), what + ": chosen");
}

void every_length_and_position() {
    std::mt19937 rng(7);
    for (uint32_t size = 0; size <= 33; ++size) {
        std::vector<uint32_t> sizes = {3, size, 16, 0, 17, size};
        const Lists clean = distinct_lists(sizes, 200, rng);
        expect_all_agree(clean, "no repeat");
        // A repeat at every pair of positions of list 1 (the first of that size).
        const size_t begin = 3;
        for (uint32_t i = 0; i < size; ++i) {
            for (uint32_t j = i + 1; j < size; ++j) {
                Lists planted = clean;
                planted.targets[begin + j] = planted.targets[begin + i];
                expect_all_agree(planted, "planted repeat");
            }
        }
        // Only the last list repeats: the others must not stop the pass.
        if (size >= 2) {
            Lists last = clean;
            last.targets.back() = last.targets[last.targets.size() - size];
            expect_all_agree(last, "repeat in the last list");
        }
    }
    // Node indices across many 64-bit words, lists long and short.
    std::vector<uint32_t> sizes;
    for (int n = 0; n < 3000; ++n) sizes.push_back(static_cast<uint32_t>(rng() % 40));
    Lists many = distinct_lists(sizes, 100000, rng);
    expect_all_agree(many, "many lists");
    many.targets[many.targets.size() / 2 + 1] = many.targets[many.targets.size() / 2];
    expect_all_agree(many, "many lists, one repeat");
}

}  // namespace

int main() {
    every_length_and_position();
    return tovi::testing::finish("repeated_targets_test");
}
