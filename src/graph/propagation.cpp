// The propagation loop: active list, layer-limit cut (graph/layer_cut),
// spreading, merge.
#include "graph/propagation.h"

#include "graph/layer_cut.h"
#include "support/allocation_failure.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

namespace tovi::graph {

namespace {

// Zero-filled storage from calloc: large arrays come as fresh zero pages, so
// a call that touches few nodes of a big graph pays for few pages.
template <class T>
class ZeroedArray {
public:
    explicit ZeroedArray(size_t count) : data_(static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T)))) {
        if (data_ == nullptr) throw AllocationFailure("the per-node arrays of propagation");
    }
    T& operator[](size_t i) { return data_.get()[i]; }
    const T& operator[](size_t i) const { return data_.get()[i]; }

private:
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T, Free> data_;
};

class Bitmap {
public:
    explicit Bitmap(size_t bits) : words_((bits + 63) / 64), count_(bits) {}
    bool test(size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1u; }
    void set(size_t i) { words_[i >> 6] |= uint64_t{1} << (i & 63); }
    void reset(size_t i) { words_[i >> 6] &= ~(uint64_t{1} << (i & 63)); }
    // Calls f(i) for every set bit, in increasing order.
    template <class F>
    void for_each(F&& f) const {
        for (size_t w = 0; w < (count_ + 63) / 64; ++w) {
            for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) f(w * 64 + std::countr_zero(bits));
        }
    }

    // Calls f(i) for every set bit i in [first, last), in increasing order,
    // and clears those bits; first and last are multiples of 64, or last is
    // the bitmap's size.
    template <class F>
    void take_each(size_t first, size_t last, F&& f) {
        for (size_t w = first / 64; w < (last + 63) / 64; ++w) {
            for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) f(w * 64 + std::countr_zero(bits));
            words_[w] = 0;
        }
    }

private:
    ZeroedArray<uint64_t> words_;
    size_t count_;
};

struct Contribution {
    uint32_t target;
    float energy;
};

// Target ranges per pool thread in a parallel step: a few per thread so
// that a slow thread does not hold up the rest.
constexpr size_t kTasksPerThread = 4;
// The first piece of a parallel step sums its contributions straight away;
// it takes this many times the edges of each other piece, which lists them.
constexpr double kDirectShare = 1.5;

class Propagation {
public:
    Propagation(const GraphStore& graph, const PropagationParams& params, const Parallelism& parallelism,
                const StepGate& gate)
        : graph_(graph),
          params_(params),
          parallelism_(parallelism),
          gate_(gate),
          nodes_(graph.node_count()),
          half_threshold_(0.5f * params.min_threshold) {}

    std::optional<ScoreList> run(std::span<const std::pair<int64_t, float>> seeds);

private:
    int64_t id_of(uint32_t index) const {
        return index < nodes_ ? graph_.id_of(index) : extra_.id_of(index - static_cast<uint32_t>(nodes_));
    }
    void build_active_list();
    // Spreads the active list and merges into the scores; false when no
    // score changed (the next step would then repeat this one exactly).
    bool spread_on_caller();
    // The same for large steps, on `pool` when there is one.
    bool spread_large(WorkerPool* pool, size_t active_edges);
    // Adds one target's summed energy into its score.
    bool merge(uint32_t target, float energy);

    template <class Sink>
    void spread_node(const ActiveNode& a, Sink&& sink) const {
        if (a.index >= nodes_) return;  // seed unknown to the graph: no edges
        const EdgeSpan edges = graph_.edges(a.index);
        // Locals, so that the sink's stores cannot force reloads.
        const float score = a.score;
        const float decay = params_.decay;
        const float half = half_threshold_;
        for (uint32_t i = 0; i < edges.size; ++i) {
            const float energy = (score * dequantize_weight(edges.weights[i])) * decay;
            if (energy >= half) sink(edges.targets[i], energy);  // NaN is dropped
        }
    }

    const GraphStore& graph_;
    const PropagationParams& params_;
    const Parallelism& parallelism_;
    const StepGate& gate_;
    const size_t nodes_;  // graph nodes; seeds unknown to the graph follow them
    const float half_threshold_;

    NodeTable extra_;  // seed ids unknown to the graph
    std::unique_ptr<ZeroedArray<float>> scores_;
    std::unique_ptr<Bitmap> scored_;  // which indices hold a score
    std::vector<ActiveNode> active_;

    // Per-step sums by target; only graph nodes receive energy. Between
    // steps every sum is 0.0 and no bit of `received_` is set.
    std::unique_ptr<ZeroedArray<float>> sums_;
    std::unique_ptr<Bitmap> received_;
    std::vector<std::vector<Contribution>> lists_;  // contributions by (listed piece, target range)
};

std::optional<ScoreList> Propagation::run(std::span<const std::pair<int64_t, float>> seeds) {
    std::vector<ActiveNode> initial;
    initial.reserve(seeds.size());
    for (const auto& [id, score] : seeds) {
        const std::optional<uint32_t> known = graph_.find(id);
        const uint64_t index = known ? *known : nodes_ + extra_.intern(id);
        if (index > UINT32_MAX) throw AllocationFailure("the node indices of propagation (2**32 at most)");
        initial.push_back(ActiveNode{static_cast<uint32_t>(index), score});
    }
    const size_t total = nodes_ + extra_.size();
    scores_ = std::make_unique<ZeroedArray<float>>(total);
    scored_ = std::make_unique<Bitmap>(total);
    for (const ActiveNode& a : initial) {  // later repeats overwrite earlier ones
        (*scores_)[a.index] = a.score;
        scored_->set(a.index);
    }
    initial = {};

    if (params_.steps > 0) {
        sums_ = std::make_unique<ZeroedArray<float>>(nodes_);
        received_ = std::make_unique<Bitmap>(nodes_);
    }
    for (uint64_t step = 0; step < params_.steps; ++step) {
        if (step > 0 && gate_.proceed != nullptr && !gate_.proceed(gate_.context)) return std::nullopt;
        build_active_list();
        if (active_.empty()) break;
        cut_to_layer_limit(active_, params_.layer_limit, [this](uint32_t index) { return id_of(index); });
        if (active_.empty()) break;
        size_t active_edges = 0;
        for (const ActiveNode& a : active_) {
            if (a.index < nodes_) active_edges += graph_.edges(a.index).size;
        }
        const bool large = active_edges > 0 && active_edges >= parallelism_.min_edges;
        WorkerPool* pool = nullptr;
        if (large) {
            pool = parallelism_.pool;
            if (pool == nullptr && parallelism_.use_shared_pool) {
                pool = &WorkerPool::shared();
                if (pool->threads() < 2) pool = nullptr;
            }
        }
        const bool changed = large ? spread_large(pool, active_edges) : spread_on_caller();
        if (!changed) break;
    }

    ScoreList result;
    scored_->for_each([&](size_t i) {
        result.ids.push_back(id_of(static_cast<uint32_t>(i)));
        result.scores.push_back((*scores_)[i]);
    });
    return result;
}

void Propagation::build_active_list() {
    active_.clear();
    const float threshold = params_.min_threshold;
    scored_->for_each([&](size_t i) {
        const float score = (*scores_)[i];
        if (score >= threshold) active_.push_back(ActiveNode{static_cast<uint32_t>(i), score});  // never NaN
    });
}

bool Propagation::merge(uint32_t target, float energy) {
    float& score = (*scores_)[target];
    const bool had = scored_->test(target);
    const float before = had ? score : 0.0f;
    // The smaller of the sum and 2.0, and 2.0 when the sum is NaN.
    const float sum = before + energy;
    const float after = sum < 2.0f ? sum : 2.0f;
    const bool changed = !had || std::memcmp(&after, &score, sizeof after) != 0;
    score = after;
    scored_->set(target);
    return changed;
}

bool Propagation::spread_on_caller() {
    std::vector<uint32_t> touched;
    ZeroedArray<float>& sums = *sums_;
    Bitmap& received = *received_;
    for (const ActiveNode& a : active_) {
        spread_node(a, [&](uint32_t target, float energy) {
            if (!received.test(target)) {
                received.set(target);
                touched.push_back(target);
            }
            sums[target] += energy;
        });
    }
    bool changed = false;
    for (uint32_t target : touched) {
        received.reset(target);
        changed |= merge(target, sums[target]);
        sums[target] = 0.0f;
    }
    return changed;
}

bool Propagation::spread_large(WorkerPool* pool, size_t active_edges) {
    // How the work is cut changes nothing in the result: every target still
    // receives its contributions in list order, starting from 0.0.
    //
    // The active list is cut into one piece per thread. The first piece sums
    // straight into the per-target sums while the others list their
    // contributions by target range (phase 1); then each target range adds
    // the listed contributions, piece by piece, after the first piece's and
    // merges (phase 2). Summing straight costs less per edge than listing
    // and adding later, so the first piece gets the larger share.
    const size_t threads = pool != nullptr ? pool->threads() : 1;
    const auto run_tasks = [pool](size_t count, const std::function<void(size_t)>& task) {
        if (pool != nullptr) {
            pool->run(count, task);
        } else {
            for (size_t i = 0; i < count; ++i) task(i);
        }
    };
    const size_t pieces = std::min(threads, active_.size());
    std::vector<size_t> piece_starts{0};
    {
        // Edges before each cut, in shares kDirectShare : 1 : 1 ...
        const double share = static_cast<double>(active_edges) / (kDirectShare + static_cast<double>(pieces - 1));
        size_t edges = 0;
        double next_cut = share * kDirectShare;
        for (size_t i = 0; i < active_.size() && piece_starts.size() < pieces; ++i) {
            if (active_[i].index < nodes_) edges += graph_.edges(active_[i].index).size;
            if (static_cast<double>(edges) >= next_cut && i + 1 < active_.size()) {
                piece_starts.push_back(i + 1);
                next_cut += share;
            }
        }
    }
    piece_starts.push_back(active_.size());
    const size_t listed_pieces = piece_starts.size() - 2;  // pieces after the first

    // Target ranges of 2^shift indices, at least 64 so that ranges own whole
    // bitmap words.
    const size_t range_tasks = kTasksPerThread * threads;
    const int shift = std::max(6, static_cast<int>(std::bit_width((nodes_ - 1) / range_tasks)));
    const size_t ranges = ((nodes_ - 1) >> shift) + 1;

    // The lists keep their room from step to step.
    if (lists_.size() < listed_pieces * ranges) lists_.resize(listed_pieces * ranges);
    ZeroedArray<float>& sums = *sums_;
    Bitmap& received = *received_;
    const std::function<void(size_t)> spread_piece = [&](size_t p) {
        const size_t begin = piece_starts[p];
        const size_t end = piece_starts[p + 1];
        if (p == 0) {
            // Sums start at 0.0 (phase 2 clears every sum it merges).
            for (size_t i = begin; i < end; ++i) {
                spread_node(active_[i], [&](uint32_t target, float energy) {
                    received.set(target);
                    sums[target] += energy;
                });
            }
            return;
        }
        size_t edges = 0;
        for (size_t i = begin; i < end; ++i) {
            if (active_[i].index < nodes_) edges += graph_.edges(active_[i].index).size;
        }
        std::vector<Contribution>* row = &lists_[(p - 1) * ranges];
        const size_t expected = edges / ranges + edges / ranges / 4 + 64;
        for (size_t r = 0; r < ranges; ++r) {
            row[r].clear();
            row[r].reserve(expected);
        }
        for (size_t i = begin; i < end; ++i) {
            spread_node(active_[i], [&](uint32_t target, float energy) {
                row[target >> shift].push_back(Contribution{target, energy});
            });
        }
    };
    run_tasks(piece_starts.size() - 1, spread_piece);

    std::vector<char> range_changed(ranges, 0);
    const std::function<void(size_t)> sum_range = [&](size_t r) {
        for (size_t p = 0; p < listed_pieces; ++p) {
            for (const Contribution& c : lists_[p * ranges + r]) {
                received.set(c.target);
                sums[c.target] += c.energy;
            }
        }
        bool changed = false;
        const size_t first = r << shift;
        const size_t last = std::min(nodes_, (r + 1) << shift);
        received.take_each(first, last, [&](size_t target) {
            changed |= merge(static_cast<uint32_t>(target), sums[target]);
            sums[target] = 0.0f;
        });
        range_changed[r] = changed;
    };
    run_tasks(ranges, sum_range);
    return std::find(range_changed.begin(), range_changed.end(), 1) != range_changed.end();
}

}  // namespace

std::optional<ScoreList> propagate_activation(const GraphStore& graph,
                                              std::span<const std::pair<int64_t, float>> seeds,
                                              const PropagationParams& params, const Parallelism& parallelism,
                                              const StepGate& gate) {
    return Propagation(graph, params, parallelism, gate).run(seeds);
}

ScoreList propagate_activation(const GraphStore& graph, std::span<const std::pair<int64_t, float>> seeds,
                               const PropagationParams& params, const Parallelism& parallelism) {
    return *propagate_activation(graph, seeds, params, parallelism, StepGate{});
}

}  // namespace tovi::graph
