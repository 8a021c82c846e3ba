"""Search pruning (the compact 8-bit copy of an index's rows, with per-row
error bounds) against the same searches with pruning off, the plain read of
the float32 matrix, and faiss's approximate 8-bit IndexScalarQuantizer.
d = 384, k = 10, n = 1,000,000 rows by default (--rows 200000 for a quick run).

Data sets:
  random     random unit vectors, random unit queries;
  clustered  a mixture of 1,000 Gaussian clusters, a fifth of the rows near
             duplicates of another row of the same cluster, queries drawn
             near cluster centres;
  equal      every row the same vector: every score equal, to the bit;
  ulp        one vector with one element of each row moved by one ulp,
             the rows kept only when every query scores them within an ulp
             of the k-th (the spread is measured again and printed).
The adversarial two have nothing to prune: pruning should cost next to
nothing there (single searches; their batches with --tied-batch).

Every comparison runs at 1 thread (CPU time, time.process_time; numpy BLAS
and faiss at one thread too) and at all cores (wall time, time.perf_counter;
faiss at as many OpenMP threads). The cases of one comparison run
interleaved in a rotating order (harness.time_cases) and the ratios use their
medians. Pruning is process-wide: the "off" case turns it off before its
samples (which frees the copy), the "on" case turns it on and runs one search
on all cores to rebuild the copy before its samples, outside the timing. A
single-search sample runs the same few queries in turn; times are per
search. faiss's batch (some seconds a sample) is timed against ours in a
comparison of its own, with fewer samples.

Once per data set and thread count, the results with pruning on are compared
with those with pruning off (ids and score bits, single and batch), and the
share of rows rescored comes from `_search_pruning_counts()` deltas. A
difference is printed as a FAILURE and makes the exit status 1.

Extra memory: a child process builds an index of random rows, searches once
with pruning off, then turns pruning on and searches again (which builds the
copy); the growth of VmRSS is the copy's resident size (with a fixed mmap
threshold for malloc, so that the copy takes fresh pages). The peak during
the build (VmHWM, reset through /proc/self/clear_refs) is printed beside it."""

import argparse
import gc
import json
import os
import struct
import subprocess
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

from bench_search import plain_reads
from harness import Case, add_results_option, format_seconds, print_markdown, print_table, record, time_cases, yes_no
import tovi_memory_core as core

try:
    import faiss
except ImportError:  # faiss-cpu is optional
    faiss = None

D, K = 384, 10
CHUNK = 100_000
CLUSTERS = 1_000
SINGLE_QUERIES = 4  # queries per single-search sample
RECALL_QUERIES = 25  # queries for faiss's recall
ALL_CORES = len(os.sched_getaffinity(0))


# -- data -----------------------------------------------------------------------

def normalised(a):
    a /= np.linalg.norm(a, axis=1, keepdims=True)
    return a


def random_rows(rng, n):
    m = np.empty((n, D), dtype=np.float32)
    for start in range(0, n, CHUNK):
        count = min(CHUNK, n - start)
        m[start:start + count] = normalised(rng.standard_normal((count, D), dtype=np.float32))
    return m


def random_data(rng, n, count):
    return random_rows(rng, n), random_rows(rng, count)


def clustered_data(rng, n, count):
    """Rows at cosine about 0.7 from their cluster's centre; a fifth of them
    copies of another row of the same chunk (so of its cluster) moved by
    about 1% of their length. Queries at cosine about 0.95 from a centre.
    A row's noise is the sum of two rows of a pool of Gaussian rows, scaled:
    as good as fresh noise here, and far quicker to draw."""
    centres = random_rows(rng, CLUSTERS)
    pool = rng.standard_normal((1 << 16, D), dtype=np.float32)
    pool *= np.float32(1.0 / np.sqrt(2 * D))

    def noise(size):
        return pool[rng.integers(len(pool), size=size)] + pool[rng.integers(len(pool), size=size)]

    m = np.empty((n, D), dtype=np.float32)
    for start in range(0, n, CHUNK):
        size = min(CHUNK, n - start)
        part = centres[rng.integers(CLUSTERS, size=size)]
        part += noise(size)
        normalised(part)
        copies = np.nonzero(rng.random(size) < 0.2)[0]
        sources = rng.integers(size, size=len(copies))
        part[copies] = part[sources] + np.float32(0.01) * noise(len(copies))
        m[start:start + size] = normalised(part)
    queries = normalised(centres[rng.integers(CLUSTERS, size=count)] + np.float32(0.3) * noise(count))
    return m, queries


def tied_queries(rng, v, count):
    """Queries at cosine about 0.8 from `v`: the scores are far from 0."""
    noise = normalised(rng.standard_normal((count, D), dtype=np.float32))
    return normalised(v[None, :] + np.float32(0.75) * noise)


def equal_data(rng, n, count):
    v = random_rows(rng, 1)[0]
    return np.tile(v, (n, 1)), tied_queries(rng, v, count)


def ulp_data(rng, n, count):
    """Rows: `v`, and copies of `v` with one element moved one ulp up or
    down, kept only when every query scores them (as the index does, after
    its normalisation) at `v`'s score or one ulp below: every row is then
    within an ulp of the k-th best, which is `v`'s score. The queries that
    see the most kept rows one ulp below come first (the single searches
    use the first ones), and half the rows are drawn from those below for
    one of them."""
    v = random_rows(rng, 1)[0]
    queries = tied_queries(rng, v, count)
    pool = np.tile(v, (8192, 1))
    rows = np.arange(len(pool))
    columns = rng.integers(D, size=len(pool))
    towards = np.where(rng.random(len(pool)) < 0.5, np.float32(np.inf), np.float32(-np.inf))
    pool[rows, columns] = np.nextafter(pool[rows, columns], towards)
    pool[0] = v
    small = core.SemanticVectorIndex(D, 0)  # too small to prune: exact scores
    small.batch_insert_vectors(rows.astype(np.int64), pool)
    scores = np.empty((count, len(pool)), dtype=np.float32)
    for q, hits in enumerate(small.batch_search_similar_vectors(queries, len(pool))):
        for i, score in hits:
            scores[q, i] = score
    top = scores[:, :1]
    lower = scores == np.nextafter(top, np.float32(-np.inf))
    keep = np.all((scores == top) | lower, axis=0)
    lower = lower[:, keep]
    order = np.argsort(-lower.sum(axis=1), kind="stable")
    queries, lower, pool = queries[order], lower[order], pool[keep]
    below = pool[np.any(lower[:SINGLE_QUERIES], axis=0)]
    if len(below) == 0:
        below = pool
    m = np.empty((n, D), dtype=np.float32)
    for start in range(0, n, CHUNK):
        size = min(CHUNK, n - start)
        half = size // 2
        m[start:start + half] = below[rng.integers(len(below), size=half)]
        m[start + half:start + size] = pool[rng.integers(len(pool), size=size - half)]
    m[0] = v
    return m, queries


DATA = {"random": random_data, "clustered": clustered_data, "equal": equal_data, "ulp": ulp_data}


def build_index(m):
    index = core.SemanticVectorIndex(D, 0)
    for start in range(0, len(m), CHUNK):
        chunk = m[start:start + CHUNK]
        index.batch_insert_vectors(np.arange(start, start + len(chunk), dtype=np.int64), chunk)
    return index


def faiss_sq(m):
    sq = faiss.IndexScalarQuantizer(D, faiss.ScalarQuantizer.QT_8bit, faiss.METRIC_INNER_PRODUCT)
    sq.train(m)
    sq.add(m)
    return sq


# -- settings -------------------------------------------------------------------

def set_threads(n):
    core.set_thread_count(n)
    if faiss is not None:
        faiss.omp_set_num_threads(n)


def pruning_off():
    core.set_search_pruning(False)


def pruning_on(rebuild):
    """Turns pruning on; when it was off, `rebuild()` builds the copy again."""
    if not core.get_search_pruning():
        core.set_search_pruning(True)
        rebuild()


def counts():
    return np.array(core._search_pruning_counts(), dtype=np.int64)


def bits(results):
    """Ids and the bits of the scores, for an exact comparison."""
    return [[(i, struct.pack("<d", s)) for i, s in hits] for hits in results]


def ulp_spread(index, queries, n):
    """How far the exact scores lie from the k-th, in ulps of the k-th (the
    widest below and above over `queries`), and the mean share of rows
    below it (all n scores of each query, read with k = n, which never
    prunes)."""
    below = above = share = 0.0
    for query in queries:
        scores = np.array([s for _, s in index.search_similar_vectors(query, n)], dtype=np.float64)
        kth = np.float32(scores[K - 1])
        ulp = float(np.spacing(kth))
        below, above = max(below, (kth - scores.min()) / ulp), max(above, (scores.max() - kth) / ulp)
        share += np.mean(scores < kth) / len(queries)
    return below, above, share


# -- one data set -----------------------------------------------------------------

def check(name, index, singles, queries, n, threads, notes, info):
    """Pruning on against off at `threads` threads: the same results, and the
    share of rows rescored."""
    set_threads(threads)
    pruning_off()
    off_single = [index.search_similar_vectors(q, K) for q in singles]
    off_batch = index.batch_search_similar_vectors(queries, K)
    core.set_search_pruning(True)
    start = time.perf_counter()
    first = index.search_similar_vectors(singles[0], K)
    build = time.perf_counter() - start
    before = counts()
    on_single = [index.search_similar_vectors(q, K) for q in singles]
    middle = counts()
    on_batch = index.batch_search_similar_vectors(queries, K)
    after = counts()
    same_single = bits(on_single) == bits(off_single) and bits([first]) == bits(off_single[:1])
    same_batch = bits(on_batch) == bits(off_batch)
    if not (same_single and same_batch):
        which = " and ".join(w for w, same in (("single", same_single), ("batch", same_batch)) if not same)
        print(f"\nFAILURE: {name}, {threads} thread(s): {which} results with pruning on differ from pruning off")
        notes.append(f"FAILURE: {name}, {threads} thread(s): {which} results differ with pruning on")
    single, batch = middle - before, after - middle
    info.append((name, threads,
                 f"{single[0] / (n * len(singles)):.1%}", f"{single[1] / (n * len(singles)):.3%}",
                 f"{batch[0] / (n * len(queries)):.1%}", f"{batch[1] / (n * len(queries)):.3%}",
                 format_seconds(build), yes_no(same_single and same_batch)))


def run_data(name, make, rng, args, rows, info, notes, recalls):
    n = args.rows
    started = time.perf_counter()
    m, queries = make(rng, n, args.queries)
    singles = queries[:SINGLE_QUERIES]
    index = build_index(m)
    tied = name in ("equal", "ulp")
    batch_too = args.tied_batch or not tied
    with_faiss = faiss is not None and not tied
    sq = faiss_sq(m) if with_faiss else None
    print(f"\n# {name}: {n:,} x {D}, data and indexes built in {time.perf_counter() - started:.0f} s", flush=True)

    if tied:
        measured = singles if name == "ulp" else singles[:1]
        below, above, share = ulp_spread(index, measured, n)
        which = "the first query" if len(measured) == 1 else f"the first {len(measured)} queries"
        notes.append(f"{name}: the exact scores of {which} lie from {below:.0f} ulp below to {above:.0f} ulp above "
                     f"the k-th ({share:.0%} of the rows below it)")
    if with_faiss:
        # faiss's answers are approximate: their recall of the exact best k.
        set_threads(ALL_CORES)
        exact = index.batch_search_similar_vectors(queries[:RECALL_QUERIES], K)
        _, theirs = sq.search(queries[:RECALL_QUERIES], K)
        recalls.append((name, np.mean([len({i for i, _ in hits} & set(ids.tolist())) / K
                                       for hits, ids in zip(exact, theirs)])))

    for threads in (1, ALL_CORES):
        check(name, index, singles, queries, n, threads, notes, info)
    print(f"(checked by {time.perf_counter() - started:.0f} s)", flush=True)

    def searches():
        for q in singles:
            index.search_similar_vectors(q, K)

    def batch():
        index.batch_search_similar_vectors(queries, K)

    reads = None
    if name == "random":
        # The fastest plain read of the matrix, picked in a short run first.
        candidates = plain_reads(m)
        with threadpool_limits(1):
            set_threads(1)
            t = time_cases([Case(r, fn) for r, fn in candidates.items()], repeat=3, clock=time.process_time)
        fastest = min(t, key=lambda r: t[r].median)
        reads = (fastest, candidates[fastest])

    for threads in (1, ALL_CORES):
        one = threads == 1
        label = f"{name}, {'1 thread' if one else f'{threads} threads'}"
        set_threads(threads)

        def rebuild():
            # The copy is built on all cores, outside the timing.
            set_threads(ALL_CORES)
            index.search_similar_vectors(singles[0], K)
            set_threads(threads)

        # Cases with pruning on side by side, and those with it off: a
        # round rebuilds the copy once or twice. Building the copy (378 MiB
        # written at 1M x 384) and freeing it leave the memory system busy
        # for a while, so an "off" sample is preceded by the same build and
        # free as an "on" sample by its build: the two see the same wake.
        def off_after_build():
            pruning_on(rebuild)
            pruning_off()

        cases = [Case("on, single", searches, setup=lambda: pruning_on(rebuild))]
        if batch_too:
            cases.append(Case("on, batch", batch, setup=lambda: pruning_on(rebuild)))
        cases.append(Case("off, single", searches, setup=off_after_build))
        if batch_too:
            cases.append(Case("off, batch", batch, setup=off_after_build))
        if with_faiss:
            q_rows = [q[None, :] for q in singles]
            cases.append(Case("faiss SQ8, single", lambda: [sq.search(q, K) for q in q_rows]))
        if reads is not None and one:
            cases.append(Case(reads[0], reads[1]))
        clock = time.process_time if one else time.perf_counter
        with threadpool_limits(1 if one else None):
            # On the adversarial data the goal is within 5%: more samples.
            t = time_cases(cases, repeat=args.rounds + 2 if tied else args.rounds, clock=clock,
                           title=f"{label}, n = {n:,} (single: {SINGLE_QUERIES} searches per sample)")
            ours = {case_name: timing.median for case_name, timing in t.items()}
            if with_faiss:
                # faiss's batch scans its codes once per query, some seconds
                # a sample at a million rows: fewer samples, in a comparison
                # of its own (pruning stays on: no rebuilds).
                t.update(time_cases([Case("on, batch", batch, setup=lambda: pruning_on(rebuild)),
                                     Case("faiss SQ8, batch", lambda: sq.search(queries, K))],
                                    repeat=max(2, args.rounds - 3), clock=clock,
                                    title=f"{label}, n = {n:,}, against faiss's batch"))

        on = ours["on, single"] / SINGLE_QUERIES
        off = ours["off, single"] / SINGLE_QUERIES
        case = f"single search, {label}"
        goal = 1.05 if tied else (0.5 if name == "clustered" else None)
        rows.append((case, on, "pruning off", off, f"<= {goal}x" if goal else "report (below 1x)",
                     on <= goal * off if goal else on <= off))
        record("pruning", data=name, rows=n, threads=threads, search="single", on=on, off=off)
        if reads is not None and one:
            plain = t[reads[0]].median
            rows.append((case, on, f"plain read ({reads[0]})", plain, "<= 0.35x", on <= 0.35 * plain))
        if with_faiss:
            theirs = t["faiss SQ8, single"].median / SINGLE_QUERIES
            rows.append((case, on, "faiss `IndexScalarQuantizer` QT_8bit", theirs, "<= 1.2x", on <= 1.2 * theirs))
        if batch_too:
            case = f"batch {len(queries)} queries, {label}"
            goal = 1.05 if tied else 0.5
            on, off = ours["on, batch"], ours["off, batch"]
            rows.append((case, on, "pruning off", off, f"<= {goal}x", on <= goal * off))
            record("pruning", data=name, rows=n, threads=threads, search=f"batch of {len(queries)}",
                   on=on, off=off)
            if with_faiss:
                on, theirs = t["on, batch"].median, t["faiss SQ8, batch"].median
                rows.append((case, on, "faiss `IndexScalarQuantizer` QT_8bit", theirs, "<= 1.2x",
                             on <= 1.2 * theirs))
    del index, sq, m
    gc.collect()


# -- memory ---------------------------------------------------------------------------

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))


def memory_child(n):
    """In a child process: the resident growth from the compact copy."""
    rng = np.random.default_rng(7)
    index = core.SemanticVectorIndex(D, 0)
    for start in range(0, n, CHUNK):
        count = min(CHUNK, n - start)
        rows = normalised(rng.standard_normal((count, D), dtype=np.float32))
        index.batch_insert_vectors(np.arange(start, start + count, dtype=np.int64), rows)
        del rows
    query = normalised(rng.standard_normal((1, D), dtype=np.float32))[0]
    core.set_search_pruning(False)
    index.search_similar_vectors(query, K)  # the search's own buffers, before the copy
    gc.collect()
    before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    core.set_search_pruning(True)
    index.search_similar_vectors(query, K)  # builds the copy
    index.search_similar_vectors(query, K)
    gc.collect()
    after, peak = status("VmRSS"), status("VmHWM")
    core.set_search_pruning(False)
    freed = status("VmRSS")
    print(json.dumps({"before": before, "after": after, "peak": peak, "freed": freed}))


def memory(n, rows, notes):
    # A fixed mmap threshold: every large block is mapped afresh and unmapped
    # when freed, so the copy's arrays cannot land in heap pages that an
    # earlier free left resident (which would hide them from VmRSS).
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072", MALLOC_TRIM_THRESHOLD_="131072")
    child = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child", "--rows", str(n)],
                           capture_output=True, text=True, env=env)
    if child.returncode != 0:
        print(child.stderr)
        notes.append("FAILURE: the memory child failed")
        return
    r = json.loads(child.stdout.strip().splitlines()[-1])
    per_row = (r["after"] - r["before"]) / n
    rows.append((f"extra resident memory per anchor, n = {n:,}", per_row, "d bytes", D, f"<= {D + 16} bytes",
                 per_row <= D + 16))
    added = (r["after"] - r["before"]) / 2**20
    notes.append(f"memory: the copy adds {per_row:.1f} bytes per anchor ({added:.0f} MiB); "
                 f"peak while building {(r['peak'] - r['before']) / n:.1f} bytes per anchor above the start; "
                 f"turning pruning off gives back {(r['after'] - r['freed']) / 2**20:.0f} MiB")


# -- main -------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows per data set (default 1,000,000)")
    parser.add_argument("--queries", type=int, default=100, help="queries per batch (default 100)")
    parser.add_argument("--rounds", type=int, default=5,
                        help="interleaved samples per case (default 5; two more on the adversarial data, "
                             "three fewer, at least 2, against faiss's batch)")
    parser.add_argument("--data", default=",".join(DATA), help="data sets, comma-separated: " + ", ".join(DATA))
    parser.add_argument("--tied-batch", action="store_true",
                        help="time batches on the adversarial data sets too (about a minute more at 1M rows)")
    parser.add_argument("--memory-child", action="store_true", help=argparse.SUPPRESS)
    add_results_option(parser)
    args = parser.parse_args()
    if args.memory_child:
        memory_child(args.rows)
        return
    if args.rows < 65_536:
        parser.error("pruning starts at 65,536 rows")

    started = time.perf_counter()
    rng = np.random.default_rng(1)
    rows, info, notes, recalls = [], [], [], []
    memory(args.rows, rows, notes)
    for name in args.data.split(","):
        run_data(name, DATA[name], rng, args, rows, info, notes, recalls)
    core.set_search_pruning(True)

    print_markdown("## Rows read through the copy and rows rescored (shares of rows x queries)",
                   ["data", "threads", "single: scanned", "single: rescored", "batch: scanned", "batch: rescored",
                    "first search after turning on (builds the copy)", "results equal with pruning off"], info)
    if recalls:
        print_markdown("## Recall of faiss IndexScalarQuantizer (QT_8bit) against the exact best k",
                       ["data", f"recall@{K}"], [(name, f"{r:.3f}") for name, r in recalls])
    print_table(f"search pruning, n = {args.rows:,}, d = {D}, k = {K}", rows)
    print()
    for note in notes:
        print(f"- {note}")
    print(f"\n(run took {time.perf_counter() - started:.0f} s)")
    if any(note.startswith("FAILURE") for note in notes):
        sys.exit(1)


if __name__ == "__main__":
    main()
