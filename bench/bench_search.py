"""search_similar_vectors against numpy and faiss, and its scan rate against
the machine's streaming read bandwidth. Random unit vectors, d = 384, k = 10.

Times are medians of CPU time (time.process_time) over several runs: the
machine is shared, so wall time would mostly measure the neighbours. Every
peer runs single-threaded (threadpoolctl for numpy's BLAS, faiss with one
OpenMP thread)."""

import statistics
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

from harness import print_table
import tovi_memory_core as core

try:
    import faiss
except ImportError:  # faiss-cpu is optional
    faiss = None

D, K = 384, 10


def cpu_median(fn, number, repeat):
    samples = []
    for _ in range(repeat):
        start = time.process_time()
        for _ in range(number):
            fn()
        samples.append((time.process_time() - start) / number)
    return statistics.median(samples)


def unit_rows(rng, n):
    m = rng.standard_normal((n, D), dtype=np.float32)
    m /= np.linalg.norm(m, axis=1, keepdims=True)
    return m


def build_index(m):
    index = core.SemanticVectorIndex(D, 0)
    step = 100_000
    for start in range(0, len(m), step):
        chunk = m[start:start + step]
        index.batch_insert_vectors(np.arange(start, start + len(chunk), dtype=np.uint64), chunk)
    return index


def numpy_top_k(m, q):
    scores = m @ q
    top = np.argpartition(-scores, K)[:K]
    return top[np.argsort(-scores[top])]


def search_100k(rng, rows):
    m = unit_rows(rng, 100_000)
    q = unit_rows(rng, 1)[0]
    index = build_index(m)
    ours = cpu_median(lambda: index.search_similar_vectors(q, K), number=5, repeat=15)
    t_numpy = cpu_median(lambda: numpy_top_k(m, q), number=5, repeat=15)
    rows.append(("n = 100,000", ours, "numpy `M @ q` + argpartition", t_numpy, "<= 1.0x the faster peer", None))
    if faiss is not None:
        flat = faiss.IndexFlatIP(D)
        flat.add(m)
        q2 = q[None, :]
        t_faiss = cpu_median(lambda: flat.search(q2, K), number=5, repeat=15)
        rows.append(("n = 100,000", ours, "faiss `IndexFlatIP`, 1 thread", t_faiss, "<= 1.0x the faster peer", None))
    best = min(r[3] for r in rows)
    for i, r in enumerate(rows):
        rows[i] = r[:5] + (ours <= best,)


def search_1k(rng, rows):
    m = unit_rows(rng, 1_000)
    q_list = unit_rows(rng, 1)[0].tolist()
    index = build_index(m)
    ours = cpu_median(lambda: index.search_similar_vectors(q_list, K), number=2_000, repeat=9)
    peer = cpu_median(lambda: numpy_top_k(m, np.asarray(q_list, dtype=np.float32)), number=2_000, repeat=9)
    rows.append(("n = 1,000, query as a list", ours, "numpy, same list query", peer, "<= 2.0x", ours <= 2.0 * peer))


def scan_1m(rng, rows):
    n = 1_000_000
    m = np.empty((n, D), dtype=np.float32)
    for start in range(0, n, 100_000):
        m[start:start + 100_000] = unit_rows(rng, 100_000)
    index = build_index(m)
    q = unit_rows(rng, 1)[0]
    ours = cpu_median(lambda: index.search_similar_vectors(q, K), number=1, repeat=7)
    # The plain read: the fastest of a few memory-bound reductions over a
    # matrix of the same size and layout.
    words = m.view(np.uint64)
    reads = {
        "`M.sum()`": cpu_median(lambda: m.sum(), number=1, repeat=7),
        "`M.view(int32).max()`": cpu_median(lambda: m.view(np.int32).max(), number=1, repeat=7),
        "`bitwise_or.reduce(M.view(uint64))`": cpu_median(lambda: np.bitwise_or.reduce(words, axis=None),
                                                         number=1, repeat=7),
    }
    name, plain = min(reads.items(), key=lambda kv: kv[1])
    gb = m.nbytes / 1e9
    print(f"\nscan of {gb:.2f} GB: search {gb / ours:.1f} GB/s, plain read {name} {gb / plain:.1f} GB/s "
          f"(reads: {', '.join(f'{k} {gb / v:.1f} GB/s' for k, v in reads.items())})")
    # Ratio of times (ours / plain read): at most 1 / 0.7 means at least 70% of the bandwidth.
    rows.append(("n = 1,000,000, scan", ours, f"plain read {name}", plain, "<= 1.43x (>= 70% bandwidth)",
                 ours <= plain / 0.7))


def main():
    rng = np.random.default_rng(1)
    with threadpool_limits(1):
        if faiss is not None:
            faiss.omp_set_num_threads(1)
        rows = []
        search_100k(rng, rows)
        search_1k(rng, rows)
        if "--quick" not in sys.argv:
            scan_1m(rng, rows)
    print_table("search_similar_vectors (CPU time, single thread)", rows)


if __name__ == "__main__":
    main()
