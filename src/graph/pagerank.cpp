// Personalized PageRank: power iterations that push each node's share along
// its edges, block by block (see pagerank.h for the order of every sum).
#include "graph/pagerank.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "graph/worker_pool.h"

namespace tovi::graph {

namespace {

// Sum of the stored weights of each node's edges: integers, exact in double.
std::vector<double> outgoing_totals(const GraphStore& graph) {
    std::vector<double> totals(graph.node_count());
    for (size_t a = 0; a < totals.size(); ++a) {
        const EdgeSpan edges = graph.edges(static_cast<uint32_t>(a));
        uint64_t total = 0;
        for (uint32_t i = 0; i < edges.size; ++i) total += edges.weights[i];
        totals[a] = static_cast<double>(total);
    }
    return totals;
}

// The seed vector s over the graph's nodes, normalised to sum 1; empty when
// no known seed weighs anything.
std::vector<double> seed_vector(const GraphStore& graph, std::span<const std::pair<int64_t, double>> seeds) {
    std::vector<double> s(graph.node_count(), 0.0);
    for (const auto& [id, weight] : seeds) {
        if (const std::optional<uint32_t> index = graph.find(id)) s[*index] = weight;
    }
    const auto sum_in_order = [&s] {
        double total = 0.0;
        for (const double w : s) total += w;
        return total;
    };
    double total = sum_in_order();
    if (total == 0.0) return {};
    if (std::isinf(total)) {
        // Weights near the largest double: brought to at most 1 first.
        const double largest = *std::max_element(s.begin(), s.end());
        for (double& w : s) w /= largest;
        total = sum_in_order();
    }
    for (double& w : s) w /= total;
    return s;
}

// The edges whose targets fall in one range of nodes, in the order of their
// sources (each source's in list order), without the edges of weight 0.
struct EdgeBucket {
    std::vector<uint32_t> sources;
    std::vector<uint32_t> targets;
    std::vector<uint16_t> weights;
};

// The iterations push each source's share p[a] / Q[a] along its edges into
// per-target sums. Sources go in index order, so each target receives its
// contributions in the order of its sources' indices, whichever part of
// the targets a task owns: on the pool, each task owns a range of whole
// blocks of targets and pushes only the edges into them (its bucket), then
// finishes its blocks. A source whose share is 0 is skipped: it would add
// +0.0 to sums that are >= +0.0.
class PowerIteration {
public:
    PowerIteration(const GraphStore& graph, std::vector<double> seeds, const PageRankParams& params, size_t ranges)
        : graph_(graph),
          nodes_(graph.node_count()),
          blocks_((nodes_ + kPageRankBlock - 1) / kPageRankBlock),
          damping_(params.damping),
          keep_(1.0 - params.damping),
          totals_(outgoing_totals(graph)),
          s_(std::move(seeds)),
          p_(s_),
          next_(nodes_),
          sums_(nodes_, 0.0),
          share_(nodes_),
          next_share_(nodes_),
          block_dangling_(blocks_),
          block_change_(blocks_) {
        for (size_t block = 0; block < blocks_; ++block) {
            double dangling = 0.0;
            for (size_t a = block * kPageRankBlock; a < block_end(block); ++a) {
                if (totals_[a] == 0.0) {
                    share_[a] = 0.0;
                    dangling += p_[a];
                } else {
                    share_[a] = p_[a] / totals_[a];
                }
            }
            block_dangling_[block] = dangling;
        }
        ranges = std::max<size_t>(1, std::min(ranges, blocks_));
        for (size_t r = 0; r <= ranges; ++r) range_blocks_.push_back(blocks_ * r / ranges);
        if (ranges > 1) buckets_.resize(ranges);
    }

    // The tasks of an iteration, one per range of target blocks.
    size_t tasks() const { return range_blocks_.size() - 1; }
    bool bucketed() const { return !buckets_.empty(); }

    // Fills the bucket of range `r` (a task of its own, before the first
    // iteration).
    void fill_bucket(size_t r) {
        EdgeBucket& bucket = buckets_[r];
        const size_t first = range_blocks_[r] * kPageRankBlock;
        const size_t last = std::min(nodes_, range_blocks_[r + 1] * kPageRankBlock);
        for (size_t a = 0; a < nodes_; ++a) {
            const EdgeSpan edges = graph_.edges(static_cast<uint32_t>(a));
            for (uint32_t i = 0; i < edges.size; ++i) {
                const uint32_t t = edges.targets[i];
                if (t >= first && t < last && edges.weights[i] != 0) {
                    bucket.sources.push_back(static_cast<uint32_t>(a));
                    bucket.targets.push_back(t);
                    bucket.weights.push_back(edges.weights[i]);
                }
            }
        }
    }

    // Sums the dangling mass of the current scores, block sums in order.
    void begin_iteration() {
        mass_ = 0.0;
        for (const double d : block_dangling_) mass_ += d;
    }

    // One task: the pushes into its targets, then its blocks.
    void iterate(size_t r) {
        double* sums = sums_.data();
        const double* share = share_.data();
        if (bucketed()) {
            const EdgeBucket& bucket = buckets_[r];
            const uint32_t* sources = bucket.sources.data();
            const uint32_t* targets = bucket.targets.data();
            const uint16_t* weights = bucket.weights.data();
            for (size_t e = 0; e < bucket.sources.size(); ++e) {
                const double from = share[sources[e]];
                if (from != 0.0) sums[targets[e]] += from * static_cast<double>(weights[e]);
            }
        } else {
            for (size_t a = 0; a < nodes_; ++a) {
                const double from = share[a];
                if (from == 0.0) continue;
                const EdgeSpan edges = graph_.edges(static_cast<uint32_t>(a));
                for (uint32_t i = 0; i < edges.size; ++i) {
                    sums[edges.targets[i]] += from * static_cast<double>(edges.weights[i]);
                }
            }
        }
        for (size_t block = range_blocks_[r]; block < range_blocks_[r + 1]; ++block) finish_block(block);
    }

    // Makes the next scores current; returns the iteration's L1 change.
    double end_iteration() {
        p_.swap(next_);
        share_.swap(next_share_);
        double change = 0.0;
        for (const double c : block_change_) change += c;
        return change;
    }

    PageRankScores scores() const {
        PageRankScores out;
        for (size_t a = 0; a < nodes_; ++a) {
            if (p_[a] > 0.0) {
                out.ids.push_back(graph_.id_of(static_cast<uint32_t>(a)));
                out.scores.push_back(p_[a]);
            }
        }
        return out;
    }

private:
    size_t block_end(size_t block) const { return std::min(nodes_, (block + 1) * kPageRankBlock); }

    // The next scores of one block of targets from their sums (cleared for
    // the next iteration), the shares they send next, and the block's
    // dangling mass and L1 change.
    void finish_block(size_t block) {
        double dangling = 0.0;
        double change = 0.0;
        for (size_t b = block * kPageRankBlock; b < block_end(block); ++b) {
            const double next = keep_ * s_[b] + damping_ * (sums_[b] + mass_ * s_[b]);
            sums_[b] = 0.0;
            change += std::fabs(next - p_[b]);
            next_[b] = next;
            if (totals_[b] == 0.0) {
                next_share_[b] = 0.0;
                dangling += next;
            } else {
                next_share_[b] = next / totals_[b];
            }
        }
        block_dangling_[block] = dangling;
        block_change_[block] = change;
    }

    const GraphStore& graph_;
    const size_t nodes_;
    const size_t blocks_;
    const double damping_;
    const double keep_;  // 1 - damping
    const std::vector<double> totals_;
    const std::vector<double> s_;
    std::vector<double> p_;
    std::vector<double> next_;
    std::vector<double> sums_;   // per target, 0.0 between iterations
    std::vector<double> share_;  // p[a] / Q[a], 0 for dangling nodes
    std::vector<double> next_share_;
    std::vector<double> block_dangling_;
    std::vector<double> block_change_;
    std::vector<size_t> range_blocks_;  // the first block of each range, then the block count
    std::vector<EdgeBucket> buckets_;   // one per range when there are several
    double mass_ = 0.0;
};

// Ranges per pool thread: a few, so that a slow thread holds up little.
constexpr size_t kRangesPerThread = 2;

}  // namespace

std::optional<PageRankScores> personalized_pagerank(const GraphStore& graph,
                                                    std::span<const std::pair<int64_t, double>> seeds,
                                                    const PageRankParams& params, const Parallelism& parallelism,
                                                    const StepGate& gate) {
    std::vector<double> s = seed_vector(graph, seeds);
    if (s.empty()) return PageRankScores{};

    WorkerPool* pool = nullptr;
    if (graph.edge_count() >= parallelism.min_edges && graph.node_count() > kPageRankBlock) {
        pool = parallelism.pool;
        if (pool == nullptr && parallelism.use_shared_pool) {
            pool = &WorkerPool::shared();
            if (pool->threads() < 2) pool = nullptr;
        }
    }
    const size_t ranges = pool != nullptr ? pool->threads() * kRangesPerThread : 1;
    PowerIteration iteration(graph, std::move(s), params, ranges);
    const auto run = [&](const std::function<void(size_t)>& task) {
        if (pool != nullptr && iteration.tasks() > 1) {
            pool->run(iteration.tasks(), task);
        } else {
            for (size_t r = 0; r < iteration.tasks(); ++r) task(r);
        }
    };
    if (iteration.bucketed()) run([&iteration](size_t r) { iteration.fill_bucket(r); });
    const std::function<void(size_t)> step = [&iteration](size_t r) { iteration.iterate(r); };
    for (uint64_t i = 0; i < params.iterations; ++i) {
        if (i > 0 && gate.proceed != nullptr && !gate.proceed(gate.context)) return std::nullopt;
        iteration.begin_iteration();
        run(step);
        if (iteration.end_iteration() < params.tolerance) break;
    }
    return iteration.scores();
}

}  // namespace tovi::graph
