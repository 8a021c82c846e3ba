// Personalized PageRank: the incoming lists built once per call, then power
// iterations that pull each target's sum over its incoming edges, block by
// block (see pagerank.h for the order of every sum).
#include "graph/pagerank.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "graph/worker_pool.h"

namespace tovi::graph {

namespace {

// The graph's edges by target: for each target, its sources in increasing
// index order with the stored weights. Edges of weight 0 are left out: they
// would only add +0.0 to a sum of values >= 0.
struct IncomingEdges {
    std::vector<uint32_t> offsets;  // node count + 1
    std::vector<uint32_t> sources;
    std::vector<uint16_t> weights;
};

IncomingEdges incoming_edges(const GraphStore& graph) {
    const size_t nodes = graph.node_count();
    IncomingEdges in;
    in.offsets.assign(nodes + 1, 0);
    for (size_t a = 0; a < nodes; ++a) {
        const EdgeSpan edges = graph.edges(static_cast<uint32_t>(a));
        for (uint32_t i = 0; i < edges.size; ++i) {
            if (edges.weights[i] != 0) ++in.offsets[edges.targets[i] + 1];
        }
    }
    for (size_t b = 0; b < nodes; ++b) in.offsets[b + 1] += in.offsets[b];
    in.sources.resize(in.offsets[nodes]);
    in.weights.resize(in.offsets[nodes]);
    std::vector<uint32_t> cursor(in.offsets.begin(), in.offsets.end() - 1);
    for (size_t a = 0; a < nodes; ++a) {
        const EdgeSpan edges = graph.edges(static_cast<uint32_t>(a));
        for (uint32_t i = 0; i < edges.size; ++i) {
            if (edges.weights[i] == 0) continue;
            const uint32_t slot = cursor[edges.targets[i]]++;
            in.sources[slot] = static_cast<uint32_t>(a);
            in.weights[slot] = edges.weights[i];
        }
    }
    return in;
}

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

class PowerIteration {
public:
    PowerIteration(const GraphStore& graph, std::vector<double> seeds, const PageRankParams& params)
        : nodes_(graph.node_count()),
          blocks_((nodes_ + kPageRankBlock - 1) / kPageRankBlock),
          damping_(params.damping),
          keep_(1.0 - params.damping),
          in_(incoming_edges(graph)),
          totals_(outgoing_totals(graph)),
          s_(std::move(seeds)),
          p_(s_),
          next_(nodes_),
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
    }

    size_t blocks() const { return blocks_; }

    // Sums the dangling mass of the current scores, block sums in order.
    void begin_iteration() {
        mass_ = 0.0;
        for (const double d : block_dangling_) mass_ += d;
    }

    // One block of targets: their next scores, the shares they send in the
    // next iteration, and the block's dangling mass and L1 change.
    void iterate_block(size_t block) {
        double dangling = 0.0;
        double change = 0.0;
        const uint32_t* offsets = in_.offsets.data();
        const uint32_t* sources = in_.sources.data();
        const uint16_t* weights = in_.weights.data();
        const double* share = share_.data();
        for (size_t b = block * kPageRankBlock; b < block_end(block); ++b) {
            double sum = 0.0;
            for (uint32_t e = offsets[b]; e < offsets[b + 1]; ++e) {
                sum += share[sources[e]] * static_cast<double>(weights[e]);
            }
            const double next = keep_ * s_[b] + damping_ * (sum + mass_ * s_[b]);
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

    // Makes the next scores current; returns the iteration's L1 change.
    double end_iteration() {
        p_.swap(next_);
        share_.swap(next_share_);
        double change = 0.0;
        for (const double c : block_change_) change += c;
        return change;
    }

    PageRankScores scores(const GraphStore& graph) const {
        PageRankScores out;
        for (size_t a = 0; a < nodes_; ++a) {
            if (p_[a] > 0.0) {
                out.ids.push_back(graph.id_of(static_cast<uint32_t>(a)));
                out.scores.push_back(p_[a]);
            }
        }
        return out;
    }

private:
    size_t block_end(size_t block) const { return std::min(nodes_, (block + 1) * kPageRankBlock); }

    const size_t nodes_;
    const size_t blocks_;
    const double damping_;
    const double keep_;  // 1 - damping
    const IncomingEdges in_;
    const std::vector<double> totals_;
    const std::vector<double> s_;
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
    return iteration.scores(graph);
}

}  // namespace tovi::graph
