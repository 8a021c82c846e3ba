"""Search time against the number of rows: search_similar_vectors (pruning
on, the default, and off) against numpy, faiss IndexFlatIP, hnswlib and the
fastest plain read of the float32 matrix, one query at a time. d = 384,
k = 10, one thread everywhere (threadpoolctl for numpy's BLAS, one OpenMP
thread for faiss, num_threads=1 for hnswlib's queries).

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_search_sizes.py \\
        [--sizes 10000,100000,1000000] [--data clustered] [--hnsw-max 300000] [--rounds 5] [--results PATH]

Data (bench_pruning's sets): *clustered* by default, rows of 1,000 Gaussian
clusters with queries near their centres, which is closer to text embeddings
than uniform random vectors; *random* unit vectors on request. The exact
searches cost the same on both; pruning and hnswlib depend on the data (on
random vectors in 384 dimensions hnswlib finds few of the best 10: recall@10
0.12 at 100,000 rows with the settings below).

hnswlib is approximate: its graph is built (on every core, not timed) with
M = 16 and ef_construction = 100 and searched with ef = 100; its recall@10
against the exact best 10 is measured on 100 queries and stored beside its
times. Sizes above --hnsw-max skip it (building its graph of 1M x 384 takes
a quarter of an hour on two busy cores).

CPU time (time.process_time); at each size the cases run interleaved in a
rotating order (harness.time_cases), each sample the same few queries in
turn, and the figures are medians per query. Pruning is process-wide: the
pruned case turns it on before its samples (building the copy outside the
timing), the plain case turns it off. Every figure goes to the results file
(bench/plot.py draws them)."""

import argparse
import gc
import time

import numpy as np
from threadpoolctl import threadpool_limits

from bench_pruning import clustered_data, random_data
from bench_search import D, K, build_index, faiss, flat_index, numpy_top_k, plain_reads
from harness import Case, add_results_option, print_markdown, record, time_cases
import tovi_memory_core as core

try:
    import hnswlib
except ImportError:  # optional, like faiss
    hnswlib = None

QUERIES = 8  # queries per sample, searched in turn
RECALL_QUERIES = 100
DATA = {"clustered": clustered_data, "random": random_data}
HNSW = {"M": 16, "ef_construction": 100, "ef": 100}


def hnsw_index(m):
    graph = hnswlib.Index(space="ip", dim=D)
    graph.init_index(max_elements=len(m), ef_construction=HNSW["ef_construction"], M=HNSW["M"], random_seed=1)
    start = time.perf_counter()
    graph.add_items(m, np.arange(len(m)), num_threads=-1)
    graph.set_ef(HNSW["ef"])
    return graph, time.perf_counter() - start


def recall(index, graph, queries):
    """hnswlib's share of the exact best K (our index, pruned or not, is exact)."""
    exact = index.batch_search_similar_vectors(queries, K)
    found, _ = graph.knn_query(queries, k=K, num_threads=1)
    return float(np.mean([len({i for i, _ in hits} & set(ids.tolist())) / K for hits, ids in zip(exact, found)]))


def measure(rng, n, args):
    started = time.perf_counter()
    m, queries = DATA[args.data](rng, n, max(QUERIES, RECALL_QUERIES))
    singles = queries[:QUERIES]
    index = build_index(m)
    cases = {}

    def ours(pruned):
        def setup():
            if core.get_search_pruning() != pruned:
                core.set_search_pruning(pruned)
                index.search_similar_vectors(singles[0], K)  # builds the copy when turned on
        return setup

    def run_ours():
        for q in singles:
            index.search_similar_vectors(q, K)

    cases["ours, pruned (default)"] = Case("ours, pruned (default)", run_ours, number=None, setup=ours(True))
    cases["ours, pruning off"] = Case("ours, pruning off", run_ours, number=None, setup=ours(False))
    cases["numpy"] = Case("numpy", lambda: [numpy_top_k(m, q) for q in singles], number=None)
    if faiss is not None:
        flat = flat_index(m)
        rows = [q[None, :] for q in singles]
        cases["faiss IndexFlatIP"] = Case("faiss IndexFlatIP", lambda: [flat.search(q, K) for q in rows],
                                          number=None)
    graph = None
    if hnswlib is not None and n <= args.hnsw_max:
        graph, build = hnsw_index(m)
        rows = [q[None, :] for q in singles]
        cases["hnswlib"] = Case("hnswlib", lambda: [graph.knn_query(q, k=K, num_threads=1) for q in rows],
                                number=None)
    reads = plain_reads(m)
    for name, fn in reads.items():
        cases[name] = Case(name, lambda fn=fn: [fn() for _ in singles], number=None)

    t = time_cases(list(cases.values()), repeat=args.rounds, clock=time.process_time,
                   title=f"search, {args.data}, n = {n:,} ({QUERIES} queries per sample)",
                   tags={"n": n, "data": args.data, "queries": QUERIES})
    fastest = min(reads, key=lambda name: t[name].median)
    results = {}
    for name in cases:
        if name in reads and name != fastest:
            continue
        label = "plain read of the matrix" if name == fastest else name
        timing = t[name]
        fields = {}
        if name == "hnswlib":
            fields = dict(HNSW, recall_at_10=recall(index, graph, queries[:RECALL_QUERIES]), build_seconds=build)
        if name == fastest:
            fields = {"read": name}
        record("search_size", n=n, data=args.data, case=label, seconds=timing.median / QUERIES,
               min=timing.min / QUERIES, max=timing.max / QUERIES, **fields)
        results[label] = (timing.median / QUERIES, fields)
    core.set_search_pruning(True)
    print(f"(n = {n:,} took {time.perf_counter() - started:.0f} s)", flush=True)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="10000,30000,100000,300000,1000000",
                        help="row counts, comma-separated (default 10000,30000,100000,300000,1000000)")
    parser.add_argument("--data", choices=sorted(DATA), default="clustered", help="data set (default clustered)")
    parser.add_argument("--hnsw-max", type=int, default=300_000,
                        help="largest size hnswlib is built for (default 300,000)")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved samples per case (default 5)")
    add_results_option(parser)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    rng = np.random.default_rng(1)
    core.set_thread_count(1)
    table = []
    with threadpool_limits(1):
        if faiss is not None:
            faiss.omp_set_num_threads(1)
        for n in sizes:
            results = measure(rng, n, args)
            ours = results["ours, pruned (default)"][0]
            for label, (seconds, fields) in results.items():
                note = f"recall@10 {fields['recall_at_10']:.3f}" if "recall_at_10" in fields else ""
                table.append((f"{n:,}", label, f"{seconds * 1e3:.3f} ms", f"{ours / seconds:.2f}x", note))
            gc.collect()
    print_markdown(f"## Search time per query against size ({args.data}, d = {D}, k = {K}, 1 thread, CPU time)",
                   ["rows", "case", "median per query", "ours pruned / case", "note"], table)
    if hnswlib is not None:
        print(f"\nhnswlib: M = {HNSW['M']}, ef_construction = {HNSW['ef_construction']}, ef = {HNSW['ef']}")


if __name__ == "__main__":
    main()
