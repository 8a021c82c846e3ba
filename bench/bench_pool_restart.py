"""What restarting the propagation worker pool costs: the propagation case of
bench_graph.py (3 steps from 100 seeds, decay 0.5, threshold 0.01, layer limit
10,000, on the 100,000-node graph) timed back to back, with the pool's workers
kept busy, and after a pause longer than the pool's idle time, when the workers
have left the process and the call starts them again.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_pool_restart.py [--quick]

Calls alternate between the two cases; each figure is a median. The pause alone
also cools caches, so compare the ratio with that of a build whose workers stay
parked (build the previous worker pool into another directory and run this there).
"""

import argparse
import gc
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_graph as b  # noqa: E402
import tovi_memory_core as tmc  # noqa: E402

PAUSE = 0.5  # seconds; longer than the pool's idle time


def threads():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer repeats")
    args = parser.parse_args()
    rounds = 15 if args.quick else 41

    engine = tmc.CognitiveGraphEngine()
    engine.batch_add_connections(b.make_connections(b.NODES, b.CONNECTIONS))
    rng = np.random.default_rng(2)
    seeds = {int(n): float(s) for n, s in zip(rng.choice(b.NODES, 100, replace=False), 1.0 - rng.random(100))}
    call = (3, 0.5, 0.01, 10_000)
    engine.propagate_activation(seeds, *call)

    warm, restarted, idle_threads, busy_threads = [], [], [], []
    for _ in range(rounds):
        gc.collect()
        engine.propagate_activation(seeds, *call)
        start = time.perf_counter()
        engine.propagate_activation(seeds, *call)
        warm.append(time.perf_counter() - start)
        busy_threads.append(threads())
        time.sleep(PAUSE)
        idle_threads.append(threads())
        gc.collect()
        start = time.perf_counter()
        engine.propagate_activation(seeds, *call)
        restarted.append(time.perf_counter() - start)

    print(f"threads after a call: {statistics.median(busy_threads):.0f}, after the pause: "
          f"{statistics.median(idle_threads):.0f} (CPUs: {len(os.sched_getaffinity(0))})")
    print(f"back to back: {statistics.median(warm) * 1e3:.2f} ms; after the pause: "
          f"{statistics.median(restarted) * 1e3:.2f} ms; ratio {statistics.median(restarted) / statistics.median(warm):.3f}")


if __name__ == "__main__":
    main()
