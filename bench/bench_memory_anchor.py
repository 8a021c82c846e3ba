"""Memory per stored anchor: growth of the process's resident set while
100,000 random unit vectors (d = 384) are inserted, against the 4 * d bytes of
the raw float32 vector. Goal: at most 4 * d + 64 bytes per anchor."""

import gc

import numpy as np
import psutil

from harness import print_table
import tovi_memory_core as core

N, D = 100_000, 384


def rss():
    gc.collect()
    return psutil.Process().memory_info().rss


def measure(fill):
    before = rss()
    index = core.SemanticVectorIndex(D, 0)
    fill(index)
    grown = rss() - before
    assert index.size() == N
    return grown / N, index


def main():
    rng = np.random.default_rng(3)
    m = rng.standard_normal((N, D), dtype=np.float32)
    m /= np.linalg.norm(m, axis=1, keepdims=True)
    ids = np.arange(N, dtype=np.uint64)

    def batches(index):
        for start in range(0, N, 10_000):
            index.batch_insert_vectors(ids[start:start + 10_000], m[start:start + 10_000])

    def singles(index):
        for i in range(N):
            index.insert_vector(i, m[i])

    raw = 4 * D
    goal = 4 * D + 64
    rows = []
    for name, fill in [("batch_insert_vectors, 10 batches from a float32 array", batches),
                       ("insert_vector, one at a time", singles)]:
        per_anchor, index = measure(fill)
        print(f"{name}: {per_anchor:.0f} bytes per anchor (capacity {index.capacity()})")
        rows.append((name, per_anchor, "raw vector, 4 * d bytes", raw, f"<= {goal / raw:.3f}x ({goal} bytes)",
                     per_anchor <= goal))
        del index
    print_table("Resident memory per anchor, d = 384, 100,000 anchors", rows)


if __name__ == "__main__":
    main()
