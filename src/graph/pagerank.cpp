// Personalized PageRank: power iterations over the graph's incoming edges
// (kept by the store between calls), block by block (see pagerank.h for the
// order of every sum).
#include "graph/pagerank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

#include "graph/worker_pool.h"

namespace tovi::graph {

namespace {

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

// Each task is one block of targets; each target pulls its sum over its
// incoming edges in their order (sources by index). Four targets of like
// in-degree are summed side by side, each in its own order, so that their
// additions overlap instead of waiting on one another.
class PowerIteration {
public:
    PowerIteration(const GraphStore& graph, std::vector<double> seeds, const PageRankParams& params)
        : track_change_(params.tolerance > 0.0),
          graph_(graph),
          in_(graph.incoming_edges()),
          nodes_(graph.node_count()),
          blocks_((nodes_ + kPageRankBlock - 1) / kPageRankBlock),
          damping_(params.damping),
          keep_(1.0 - params.damping),
          p_(std::move(seeds)),
          next_(nodes_),
          share_(nodes_),
          next_share_(nodes_),
          block_dangling_(blocks_),
          block_change_(blocks_) {
        for (size_t block = 0; block < blocks_; ++block) {
            double dangling = 0.0;
            for (size_t a = block * kPageRankBlock; a < block_end(block); ++a) {
                if (in_.totals[a] == 0.0) {
                    share_[a] = 0.0;
                    dangling += p_[a];
                } else {
                    share_[a] = p_[a] / in_.totals[a];
                }
            }
            block_dangling_[block] = dangling;
        }
        // The seeds by index, and where each block's begin: most nodes have
        // s = 0, and for them the formula reduces to damping * sum exactly.
        for (size_t block = 0; block < blocks_; ++block) {
            block_seeds_.push_back(seed_nodes_.size());
            for (size_t a = block * kPageRankBlock; a < block_end(block); ++a) {
                if (p_[a] != 0.0) seed_nodes_.push_back(SeedNode{a, p_[a]});
            }
        }
        block_seeds_.push_back(seed_nodes_.size());
        seed_nodes_.push_back(SeedNode{SIZE_MAX, 0.0});
        group_by_degree();
    }

    size_t blocks() const { return blocks_; }

    // Sums the dangling mass of the current scores, block sums in order.
    void begin_iteration() {
        mass_ = 0.0;
        for (const double d : block_dangling_) mass_ += d;
    }

    // One block of targets: their next scores, the shares they send in the
    // next iteration, and the block's dangling mass and L1 change. The raw
    // sums are pulled first, in groups of like in-degree (next_ holds them),
    // then finished in node order, so the block sums keep their order.
    void iterate_block(size_t block) {
        const uint32_t* offsets = in_.offsets.data();
        const uint32_t* sources = in_.sources.data();
        const uint16_t* weights = in_.weights.data();
        const double* share = share_.data();
        double* raw = next_.data();
        const auto pull = [&](uint32_t e) { return share[sources[e]] * static_cast<double>(weights[e]); };
        const size_t first = block * kPageRankBlock;
        const size_t end = block_end(block);
        const uint32_t* order = order_.data();
        size_t i = first;
        for (; i + 4 <= end; i += 4) {
            const uint32_t b0 = order[i], b1 = order[i + 1], b2 = order[i + 2], b3 = order[i + 3];
            uint32_t e0 = offsets[b0], e1 = offsets[b1], e2 = offsets[b2], e3 = offsets[b3];
            const uint32_t end0 = offsets[b0 + 1], end1 = offsets[b1 + 1], end2 = offsets[b2 + 1],
                           end3 = offsets[b3 + 1];
            const uint32_t common = std::min(std::min(end0 - e0, end1 - e1), std::min(end2 - e2, end3 - e3));
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (uint32_t j = 0; j < common; ++j) {
                s0 += pull(e0 + j);
                s1 += pull(e1 + j);
                s2 += pull(e2 + j);
                s3 += pull(e3 + j);
            }
            for (e0 += common; e0 < end0; ++e0) s0 += pull(e0);
            for (e1 += common; e1 < end1; ++e1) s1 += pull(e1);
            for (e2 += common; e2 < end2; ++e2) s2 += pull(e2);
            for (e3 += common; e3 < end3; ++e3) s3 += pull(e3);
            raw[b0] = s0;
            raw[b1] = s1;
            raw[b2] = s2;
            raw[b3] = s3;
        }
        for (; i < end; ++i) {
            const uint32_t b = order[i];
            double sum = 0.0;
            for (uint32_t e = offsets[b]; e < offsets[b + 1]; ++e) sum += pull(e);
            raw[b] = sum;
        }
        BlockSums sums;
        sums.next_seed = seed_nodes_.data() + block_seeds_[block];
        for (size_t b = first; b < end; ++b) finish(b, raw[b], sums);
        block_dangling_[block] = sums.dangling;
        block_change_[block] = sums.change;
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
    struct SeedNode {
        size_t index;
        double s;
    };

    // A block's sums over its nodes, in node order, and its next seed.
    struct BlockSums {
        double dangling = 0.0;
        double change = 0.0;
        const SeedNode* next_seed = nullptr;
    };

    size_t block_end(size_t block) const { return std::min(nodes_, (block + 1) * kPageRankBlock); }

    // Each block's targets by in-degree (a counting sort, degrees above
    // kDegreeBuckets - 1 sharing the last bucket), so that the four targets
    // pulled side by side mostly have lists of one length and the single
    // tails, whose loop exits are hard to predict, stay short. Which targets
    // share a group changes no sum: each is its own, in its own order.
    void group_by_degree() {
        constexpr size_t kDegreeBuckets = 64;
        order_.resize(nodes_);
        for (size_t block = 0; block < blocks_; ++block) {
            const size_t first = block * kPageRankBlock, end = block_end(block);
            const auto bucket = [&](size_t b) {
                return std::min<size_t>(in_.offsets[b + 1] - in_.offsets[b], kDegreeBuckets - 1);
            };
            size_t starts[kDegreeBuckets + 1] = {};
            for (size_t b = first; b < end; ++b) ++starts[bucket(b) + 1];
            starts[0] = first;
            for (size_t k = 0; k < kDegreeBuckets; ++k) starts[k + 1] += starts[k];
            for (size_t b = first; b < end; ++b) order_[starts[bucket(b)]++] = static_cast<uint32_t>(b);
        }
    }

    // Target b's next score from its pulled sum, and the share it sends next.
    void finish(size_t b, double sum, BlockSums& sums) {
        // For s = 0 the formula is (1 - d) * 0 + d * (sum + D * 0): with
        // sum >= +0.0 every step but d * sum is exact, so d * sum are its bits.
        double next;
        if (sums.next_seed->index == b) {
            const double s = sums.next_seed->s;
            next = keep_ * s + damping_ * (sum + mass_ * s);
            ++sums.next_seed;
        } else {
            next = damping_ * sum;
        }
        // Without a tolerance the change decides nothing and is not summed.
        if (track_change_) sums.change += std::fabs(next - p_[b]);
        next_[b] = next;
        if (in_.totals[b] == 0.0) {
            next_share_[b] = 0.0;
            sums.dangling += next;
        } else {
            next_share_[b] = next / in_.totals[b];
        }
    }

    const bool track_change_;
    const GraphStore& graph_;
    const IncomingEdges& in_;
    const size_t nodes_;
    const size_t blocks_;
    const double damping_;
    const double keep_;  // 1 - damping
    std::vector<SeedNode> seed_nodes_;  // by index, then a sentinel past every node
    std::vector<size_t> block_seeds_;   // each block's first entry of seed_nodes_
    std::vector<uint32_t> order_;       // each block's targets, grouped by in-degree
    std::vector<double> p_;
    std::vector<double> next_;
    std::vector<double> share_;  // p[a] / Q[a], 0 for dangling nodes
    std::vector<double> next_share_;
    std::vector<double> block_dangling_;
    std::vector<double> block_change_;
    double mass_ = 0.0;
};

}  // namespace

std::optional<PageRankScores> personalized_pagerank(const GraphStore& graph,
                                                    std::span<const std::pair<int64_t, double>> seeds,
                                                    const PageRankParams& params, const Parallelism& parallelism,
                                                    const StepGate& gate) {
    std::vector<double> s = seed_vector(graph, seeds);
    if (s.empty()) return PageRankScores{};
    PowerIteration iteration(graph, std::move(s), params);

    WorkerPool* pool = nullptr;
    if (graph.edge_count() >= parallelism.min_edges && iteration.blocks() > 1) {
        pool = parallelism.pool;
        if (pool == nullptr && parallelism.use_shared_pool) {
            pool = &WorkerPool::shared();
            if (pool->threads() < 2) pool = nullptr;
        }
    }
    const std::function<void(size_t)> task = [&iteration](size_t block) { iteration.iterate_block(block); };
    for (uint64_t i = 0; i < params.iterations; ++i) {
        if (i > 0 && gate.proceed != nullptr && !gate.proceed(gate.context)) return std::nullopt;
        iteration.begin_iteration();
        if (pool != nullptr) {
            pool->run(iteration.blocks(), task);
        } else {
            for (size_t block = 0; block < iteration.blocks(); ++block) task(block);
        }
        if (iteration.end_iteration() < params.tolerance) break;
    }
    return iteration.scores();
}

}  // namespace tovi::graph
