"""Searches on every core: search_similar_vectors and
batch_search_similar_vectors at the default thread count against faiss at its
default (all cores) and on one thread, and the scan rate against the fastest
plain read of the same bytes on all cores. Random unit vectors, d = 384,
k = 10.

Times are wall time (time.perf_counter): CPU time adds up the threads and
would hide what splitting gains. The machine is shared, so the cases of one
comparison run interleaved, in a rotating order (harness.time_cases), and
the ratios use their medians; the CPU time of our search is printed beside
them to show how much of the wall time the other threads of the machine
took.

The plain read runs on as many threads as the search, each over one slice of
the matrix (bench_search's reads: numpy reductions and the compiled C++
streaming loops, which release the interpreter lock). The thread count is
also swept, to show where the time goes on this machine."""

import concurrent.futures
import os
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

from bench_search import K, build_index, faiss, flat_index, plain_reads, unit_rows
from harness import Case, print_table, record, time_cases
import tovi_memory_core as core

QUICK = "--quick" in sys.argv
CPUS = len(os.sched_getaffinity(0))


def interleaved(title, cases, rounds):
    """Median wall seconds per call of each case (name -> function)."""
    timings = time_cases([Case(name, fn) for name, fn in cases.items()], repeat=rounds, title=title)
    return {name: t.median for name, t in timings.items()}


def faiss_threads(count):
    """A call of faiss with `count` OpenMP threads (None: its default)."""
    default = faiss.omp_get_max_threads()

    def wrap(fn):
        def run():
            faiss.omp_set_num_threads(count or default)
            try:
                return fn()
            finally:
                faiss.omp_set_num_threads(default)
        return run
    return wrap


def parallel_reads(m, executor, threads):
    """Each plain read of bench_search over `threads` slices of `m` at once."""
    slices = np.array_split(m, threads)
    per_slice = [plain_reads(s) for s in slices]

    def on_all(name):
        return lambda: list(executor.map(lambda reads: reads[name](), per_slice))
    return {f"{name}, {threads} threads": on_all(name) for name in per_slice[0]}


def cpu_seconds(fn, number=5):
    start = time.process_time()
    for _ in range(number):
        fn()
    return (time.process_time() - start) / number


def single_search(rng, rows, executor):
    n = 200_000 if QUICK else 1_000_000
    m = unit_rows(rng, n)
    q = unit_rows(rng, 1)[0]
    index = build_index(m)
    label = f"search, n = {n:,}"
    cases = {"ours": lambda: index.search_similar_vectors(q, K)}
    flat = flat_index(m) if faiss is not None else None
    if flat is not None:
        q2 = q[None, :]
        cases["faiss, default"] = faiss_threads(None)(lambda: flat.search(q2, K))
        cases["faiss, 1 thread"] = faiss_threads(1)(lambda: flat.search(q2, K))
    reads = parallel_reads(m, executor, core.get_thread_count())
    cases.update(reads)
    t = interleaved(f"{label}, {core.get_thread_count()} threads", cases, rounds=5 if QUICK else 15)
    ours = t["ours"]
    if flat is not None:
        rows.append((label, ours, "faiss `IndexFlatIP`, default threads", t["faiss, default"], "<= 0.5x",
                     ours <= 0.5 * t["faiss, default"]))
        rows.append((label, ours, "faiss `IndexFlatIP`, 1 thread", t["faiss, 1 thread"], "<= 0.6x",
                     ours <= 0.6 * t["faiss, 1 thread"]))
    read_name = min(reads, key=lambda name: t[name])
    plain = t[read_name]
    gb = m.nbytes / 1e9
    print(f"\n{label} ({gb:.2f} GB): search {gb / ours:.1f} GB/s wall, "
          f"{cpu_seconds(cases['ours']) / ours:.2f} CPU seconds per wall second; plain reads: "
          + ", ".join(f"{name} {gb / t[name]:.1f} GB/s" for name in reads))
    rows.append((label, ours, f"plain read ({read_name})", plain,
                 f">= 85% of its bandwidth (measured {plain / ours:.0%})", plain / ours >= 0.85))

    # The thread count swept: the same search on 1, 2, ... threads, with
    # faiss and the plain read on as many.
    counts = sorted({1, 2, CPUS, 2 * CPUS})
    sweep, peers = {}, {}
    for count in counts:
        def run(count=count):
            core.set_thread_count(count)
            index.search_similar_vectors(q, K)
        threads = f"{count} thread{'s' if count > 1 else ''}"
        sweep[threads] = run
        if flat is not None:
            peers[f"faiss, {threads}"] = ("faiss IndexFlatIP", count,
                                          faiss_threads(count)(lambda: flat.search(q2, K)))
        peers[f"plain read, {threads}"] = ("plain read", count, parallel_reads(m, executor, count)[
            f"{read_name.rsplit(', ', 1)[0]}, {count} threads"])
    try:
        s = interleaved(f"{label}: thread count swept", {**sweep, **{k: fn for k, (_, _, fn) in peers.items()}},
                        rounds=3 if QUICK else 9)
    finally:
        core.set_thread_count(CPUS)
    one = s["1 thread"]
    print("\n" + ", ".join(f"{name}: {one / s[name]:.2f}x the speed of 1 thread" for name in sweep))
    for count, name in zip(counts, sweep):
        record("threads", search=label, case="ours", threads=count, seconds=s[name])
    for name, (case, count, _) in peers.items():
        record("threads", search=label, case=case, threads=count, seconds=s[name])


def batch_search(rng, rows):
    n, count = 100_000, 100
    m = unit_rows(rng, n)
    queries = unit_rows(rng, count)
    index = build_index(m)
    label = f"batch, {count} queries x n = {n:,}"
    cases = {"ours": lambda: index.batch_search_similar_vectors(queries, K)}
    if faiss is not None:
        flat = flat_index(m)
        cases["faiss, default"] = faiss_threads(None)(lambda: flat.search(queries, K))
    t = interleaved(label, cases, rounds=5 if QUICK else 15)
    if faiss is not None:
        rows.append((label, t["ours"], "faiss `IndexFlatIP`, default threads and settings", t["faiss, default"],
                     "<= 0.8x", t["ours"] <= 0.8 * t["faiss, default"]))
    print(f"\n{label}: {cpu_seconds(cases['ours']) / t['ours']:.2f} CPU seconds per wall second")

    # The thread count swept for the batch, faiss beside it on its BLAS path
    # (as bench_search; its own path on one OpenMP thread is some twenty
    # times slower than on two), with as many BLAS threads.
    sweep = {}
    for count in sorted({1, 2, CPUS}):
        def run(count=count):
            core.set_thread_count(count)
            index.batch_search_similar_vectors(queries, K)
        sweep[("ours", count)] = run
        if faiss is not None:
            def theirs(count=count):
                with threadpool_limits(count):
                    faiss_threads(count)(lambda: flat.search(queries, K))()
            sweep[("faiss IndexFlatIP, BLAS path", count)] = theirs
    previous = faiss.cvar.distance_compute_blas_threshold if faiss is not None else None
    if faiss is not None:
        faiss.cvar.distance_compute_blas_threshold = 20
    try:
        s = interleaved(f"{label}: thread count swept", {f"{case}, {count} threads": fn
                                                        for (case, count), fn in sweep.items()},
                        rounds=3 if QUICK else 7)
    finally:
        core.set_thread_count(CPUS)
        if faiss is not None:
            faiss.cvar.distance_compute_blas_threshold = previous
    for case, count in sweep:
        record("threads", search=label, case=case, threads=count, seconds=s[f"{case}, {count} threads"])


def main():
    print(f"CPUs available: {CPUS}; thread count: {core.get_thread_count()}"
          + (f"; faiss threads: {faiss.omp_get_max_threads()}" if faiss is not None else "")
          + f"; load average before: {os.getloadavg()[0]:.2f}")
    rng = np.random.default_rng(1)
    rows = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(2 * CPUS, 2)) as executor:
        single_search(rng, rows, executor)
    batch_search(rng, rows)
    print_table("search on every core (wall time)", rows)
    print(f"\nload average after: {os.getloadavg()[0]:.2f} (other processes share the CPUs: "
          "CPU seconds per wall second well below the thread count mean a split run got fewer cores)")


if __name__ == "__main__":
    main()
