"""batch_search_similar_vectors (two passes: a fused multiply-add panel, then
the exact kernel on the rows that may reach the best k) against faiss's BLAS
path. Random unit vectors, 100 queries x n = 100,000, d = 384, k = 10.

Two settings: both single-threaded (set_thread_count(1), one OpenMP thread
for faiss, one BLAS thread), and both at their defaults. CPU time for the
single-threaded pair, wall time for the defaults (threads' CPU time would
count every thread). The cases of one comparison run interleaved
(harness.time_cases), the ratios use their medians.

The fraction of (query, row) pairs rescored comes from
`batch_rescore_test --fraction` when the C++ tests are built
(build/dev-*/batch_rescore_test; pass the path with --tool)."""

import subprocess
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

from harness import Case, print_table, time_cases
import tovi_memory_core as core
import faiss

D, K, N, COUNT = 384, 10, 100_000, 100
QUICK = "--quick" in sys.argv


def unit_rows(rng, n):
    m = rng.standard_normal((n, D), dtype=np.float32)
    m /= np.linalg.norm(m, axis=1, keepdims=True)
    return m


def compare(label, index, flat, queries, clock, rounds):
    t = time_cases([Case("ours", lambda: index.batch_search_similar_vectors(queries, K)),
                    Case("faiss", lambda: flat.search(queries, K))],
                   repeat=rounds, clock=clock, title=label)
    return t["ours"].median, t["faiss"].median


def main():
    rng = np.random.default_rng(1)
    m = unit_rows(rng, N)
    queries = unit_rows(rng, COUNT)
    index = core.SemanticVectorIndex(D, 0)
    index.batch_insert_vectors(np.arange(N, dtype=np.uint64), m)
    flat = faiss.IndexFlatIP(D)
    flat.add(m)
    # Same answers first: the ids of the best k.
    ours = index.batch_search_similar_vectors(queries, K)
    _, theirs = flat.search(queries, K)
    agree = np.mean([[hit[0] for hit in row] == list(ids) for row, ids in zip(ours, theirs)])
    print(f"queries whose ids agree with faiss: {agree:.0%}")
    previous = faiss.cvar.distance_compute_blas_threshold
    faiss.cvar.distance_compute_blas_threshold = 20  # its BLAS path from 20 queries on
    rounds = 5 if QUICK else 11
    rows = []
    label = f"batch, {COUNT} queries x n = {N:,}"
    try:
        default_threads = faiss.omp_get_max_threads()
        our_default = core.get_thread_count()
        with threadpool_limits(1):
            faiss.omp_set_num_threads(1)
            core.set_thread_count(1)
            ours_t, faiss_t = compare(label + ", 1 thread", index, flat, queries, time.process_time, rounds)
        rows.append((label + ", 1 thread each", ours_t, "faiss `IndexFlatIP`, BLAS path, 1 thread", faiss_t,
                     "<= 0.7x", ours_t <= 0.7 * faiss_t))
        faiss.omp_set_num_threads(default_threads)
        core.set_thread_count(our_default)
        ours_t, faiss_t = compare(label + ", defaults", index, flat, queries, time.perf_counter, rounds)
        rows.append((label + ", default threads", ours_t, "faiss `IndexFlatIP`, BLAS path, defaults", faiss_t,
                     "<= 0.8x", ours_t <= 0.8 * faiss_t))
    finally:
        faiss.cvar.distance_compute_blas_threshold = previous
    print_table("batch search in two passes", rows)
    if "--tool" in sys.argv:
        tool = sys.argv[sys.argv.index("--tool") + 1]
        print(subprocess.run([tool, "--fraction"], capture_output=True, text=True, check=True).stdout)


if __name__ == "__main__":
    main()
