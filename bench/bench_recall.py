"""recall and batch_recall at 1M x 384 (random unit vectors, k = 10,
importances uniform in [0, 1], last accesses spread over weeks): recall with
every weight above 0 against the pruned search, a recall restricted to a tag
held by 1% of the anchors against the unfiltered recall, 100 queries at once
against the batch search, and the same ranking done in Python with numpy
(scores of every row, the formula, argpartition). Then how often the usual
over-fetch (search the top 60, rerank those in Python) misses the exact top
10, and the memory the times and the tag map take.

CPU time (time.process_time), the cases of one comparison interleaved
(harness.time_cases), medians; one thread for the module and numpy alike."""

import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

from harness import Case, print_table, time_cases
import tovi_memory_core as core

D, K = 384, 10
QUICK = "--quick" in sys.argv
N = 100_000 if QUICK else 1_000_000
ROUNDS = 5 if QUICK else 9
NOW = 1.7e9
DAY = 86400.0
WEIGHTS = dict(relevance=1.0, importance=0.3, recency=0.3, half_life=3 * DAY)


def unit_rows(rng, count):
    rows = rng.standard_normal((count, D)).astype(np.float32)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return rows


def recency(times):
    return np.power(2.0, -np.maximum(0.0, NOW - times) / WEIGHTS["half_life"]).astype(np.float32)


def numpy_recall(matrix, importances, times, query):
    """The formula over every row in numpy, then the best k."""
    score = matrix @ query
    score += np.float32(WEIGHTS["importance"]) * importances
    score += np.float32(WEIGHTS["recency"]) * recency(times)
    best = np.argpartition(-score, K)[:K]
    return best[np.argsort(-score[best], kind="stable")]


def over_fetched(index, importances, times, query, fetch=60):
    """The usual way: the search's top `fetch`, reranked in Python."""
    hits = index.search_similar_vectors(query, fetch)
    rows = np.array([h[0] for h in hits], dtype=np.int64)
    r = np.array([h[1] for h in hits], dtype=np.float32)
    score = r + np.float32(WEIGHTS["importance"]) * importances[rows] + np.float32(WEIGHTS["recency"]) * recency(times[rows])
    return rows[np.argsort(-score, kind="stable")[:K]].tolist()


def main():
    rng = np.random.default_rng(0)
    matrix = unit_rows(rng, N)
    importances = rng.uniform(0, 1, N).astype(np.float32)
    times = NOW - rng.exponential(7 * DAY, N)
    tags = ["rare" if i % 100 == 0 else "common" for i in range(N)]
    index = core.SemanticVectorIndex(D, 0)
    index.insert_anchors(np.arange(N, dtype=np.uint64), matrix, importances=importances, tags=tags, times=times)
    del tags
    query = unit_rows(rng, 1)[0]
    queries = unit_rows(rng, 100)
    rows_table = []
    core.set_thread_count(1)
    with threadpool_limits(1):
        index.search_similar_vectors(query, K)  # builds the compact copy
        assert [h[0] for h in index.recall(query, K)] == [h[0] for h in index.search_similar_vectors(query, K)]
        t = time_cases([
            Case("recall, three weights", lambda: index.recall(query, K, now=NOW, **WEIGHTS)),
            Case("search_similar_vectors", lambda: index.search_similar_vectors(query, K)),
            Case("recall, tag on 1%", lambda: index.recall(query, K, now=NOW, tag="rare", **WEIGHTS)),
            Case("numpy formula + argpartition", lambda: numpy_recall(matrix, importances, times, query)),
        ], repeat=ROUNDS, clock=time.process_time, title=f"recall, {N:,} x {D}")
        ours = t["recall, three weights"]
        rows_table.append(("recall, all weights > 0", ours, "search_similar_vectors (pruned)",
                           t["search_similar_vectors"], "≤ 1.3x",
                           ours.median <= 1.3 * t["search_similar_vectors"].median))
        rows_table.append(("recall, tag on 1% of anchors", t["recall, tag on 1%"], "unfiltered recall", ours,
                           "≤ 0.1x", t["recall, tag on 1%"].median <= 0.1 * ours.median))
        rows_table.append(("recall, all weights > 0", ours, "numpy: every score + argpartition",
                           t["numpy formula + argpartition"], "report", True))

        t = time_cases([
            Case("batch_recall", lambda: index.batch_recall(queries, K, now=NOW, **WEIGHTS)),
            Case("batch search", lambda: index.batch_search_similar_vectors(queries, K)),
        ], repeat=max(3, ROUNDS // 3), clock=time.process_time, title="100 queries")
        rows_table.append(("batch_recall, 100 queries", t["batch_recall"], "batch_search_similar_vectors",
                           t["batch search"], "≤ 1.3x", t["batch_recall"].median <= 1.3 * t["batch search"].median))

    # The over-fetch's misses: exact top 10 against the search's top 60 reranked.
    probes = unit_rows(rng, 200)
    exact = index.batch_recall(probes, K, now=NOW, **WEIGHTS)
    differs = sum([h[0] for h in hits] != over_fetched(index, importances, times, q)
                  for q, hits in zip(probes, exact))
    print_table(f"Recall, {N:,} x {D}, k = {K}", rows_table)
    print(f"\nover-fetch (search top 60, rerank in Python): top {K} differs from the exact recall for "
          f"{differs} of {len(probes)} queries ({100 * differs / len(probes):.0f}%)")
    print(f"extra memory: 24 bytes per anchor for the times (created, last_access: float64; "
          f"access_count: uint64); the tag map: 8 bytes per tagged anchor plus one entry per distinct tags text")


if __name__ == "__main__":
    main()
