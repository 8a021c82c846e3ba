// Propagation gives the same bits on the calling thread and on pools of any
// size; the worker pool runs every task once and reports failures.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "check.h"
#include "graph/graph_store.h"
#include "graph/propagation.h"
#include "graph/worker_pool.h"

namespace {

using namespace tovi::graph;

using tovi::testing::check;

// Compares the raw bytes, so a change in the last bit, or 0.0 against -0.0, counts as a
// difference; plain == would miss both.
bool same_bits(const ScoreList& a, const ScoreList& b) {
    return a.ids == b.ids && a.scores.size() == b.scores.size() &&
           std::memcmp(a.scores.data(), b.scores.data(), a.scores.size() * sizeof(float)) == 0;
}

void pool_runs_every_task_once() {
    for (size_t threads : {1, 2, 5}) {
        WorkerPool pool(threads);
        bool ok = true;
        for (size_t round = 0; round < 300; ++round) {
            // Task counts cycle through 0 to 36, zero included, all on the same pool, so it must
            // come back to idle correctly after every run.
            const size_t tasks = round % 37;
            // The counters are atomic because tasks may run at the same time on different threads;
            // a count above 1 means a task ran twice.
            std::vector<std::atomic<int>> hits(tasks);
            pool.run(tasks, [&](size_t i) { hits[i].fetch_add(1); });
            for (auto& h : hits) ok &= h.load() == 1;
        }
        check(ok, "each task runs exactly once");
        bool thrown = false;
        std::atomic<int> ran{0};
        try {
            pool.run(20, [&](size_t i) {
                ran.fetch_add(1);
                if (i == 3) throw std::bad_alloc();
            });
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
        // The exception from task 3 must come out of run, but only after all 20 tasks have run.
        check(thrown && ran.load() == 20, "a failing task is reported after all ran");
        std::atomic<int> after{0};
        pool.run(4, [&](size_t) { after.fetch_add(1); });
        check(after.load() == 4, "the pool works after a failure");
    }
}

GraphStore random_graph(uint32_t seed, int nodes, int connections, uint64_t fan_out) {
    std::mt19937_64 rng(seed);
    std::vector<Connection> batch;
    for (int i = 0; i < connections; ++i) {
        // Ids spread over the whole 64-bit range.
        batch.push_back(Connection{static_cast<int64_t>((rng() % nodes) * 0x9E3779B97F4A7C15ULL),
                                   static_cast<int64_t>((rng() % nodes) * 0x9E3779B97F4A7C15ULL),
                                   static_cast<float>(rng() % 100000) / 100000.0f});
    }
    GraphStore g(seed, seed + 1);
    g.max_fan_out = fan_out;
    g.batch_add_connections(batch);
    return g;
}

void same_bits_on_every_pool_size() {
    const GraphStore g = random_graph(21, 30000, 200000, 16);
    std::mt19937_64 rng(4);
    std::vector<std::pair<int64_t, float>> seeds;
    for (int i = 0; i < 500; ++i) {
        seeds.emplace_back(static_cast<int64_t>((rng() % 30000) * 0x9E3779B97F4A7C15ULL),
                           static_cast<float>(rng() % 1000) / 1000.0f);
    }
    seeds.emplace_back(42, 0.5f);  // not in the graph
    for (uint64_t limit : {uint64_t{10000}, uint64_t{3000}}) {
        const PropagationParams params{4, 0.8f, 0.002f, limit};
        const ScoreList alone = propagate_activation(g, seeds, params, Parallelism{});
        // Both limits must still reach over 10000 nodes, so the pooled runs have a large graph to
        // split.
        check(alone.ids.size() > 10000, "the run reaches a large part of the graph");
        for (size_t threads : {1, 2, 3, 8}) {
            WorkerPool pool(threads);
            // Parallelism{} keeps the run on the calling thread; every pool size must match that
            // result exactly.
            const ScoreList spread = propagate_activation(g, seeds, params, Parallelism{&pool, false, 0});
            check(same_bits(alone, spread), "pool result equals the calling thread's, bit for bit");
        }
    }
}

void empty_and_tiny_graphs_on_a_pool() {
    WorkerPool pool(3);
    const Parallelism always{&pool, false, 0};
    GraphStore empty;
    const std::vector<std::pair<int64_t, float>> seeds = {{1, 1.0f}, {1, 0.25f}, {-4, 3.0f}};
    const ScoreList r = propagate_activation(empty, seeds, PropagationParams{5, 0.5f, 0.01f, 10000}, always);
    // With no edges, the result is just the seeds. A repeated id appears once, in its first
    // position, and takes its last score (0.25), not the sum 1.25.
    check(r.ids == std::vector<int64_t>{1, -4} && r.scores == std::vector<float>{0.25f, 3.0f},
          "a repeated seed keeps its last score");
    GraphStore one;
    one.add_single_edge(1, 2, 1.0f);
    const ScoreList s = propagate_activation(one, seeds, PropagationParams{1, 0.5f, 0.01f, 10000}, always);
    // In one step, node 2 gets 0.25 × 0.5 × 1.0 = 0.125 from seed 1's last score, the 0.5 in the
    // parameters and the edge weight. Node -4 has no edges and keeps 3.0.
    check(s.ids == std::vector<int64_t>{1, 2, -4} && s.scores == std::vector<float>{0.25f, 0.125f, 3.0f},
          "one edge on a pool");
}

}  // namespace

int main() {
    pool_runs_every_task_once();
    same_bits_on_every_pool_size();
    empty_and_tiny_graphs_on_a_pool();
    return tovi::testing::finish("graph_propagation_test");
}
