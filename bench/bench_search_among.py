"""search_among and batch_search_among at 1M x 384 (random unit vectors,
k = 10): a search among a set of ids against the plain search of an index
holding just those anchors and against the full search, with faiss's
IDSelectorBatch search and numpy's gather + matmul beside them.

CPU time (time.process_time), cases of one comparison interleaved
(harness.time_cases), medians; every peer single-threaded."""

import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

from harness import Case, print_table, time_cases
import tovi_memory_core as core

try:
    import faiss
except ImportError:  # faiss-cpu is optional
    faiss = None

D, K = 384, 10
QUICK = "--quick" in sys.argv
N = 100_000 if QUICK else 1_000_000
ROUNDS = 5 if QUICK else 9


def unit_rows(rng, count):
    rows = rng.standard_normal((count, D)).astype(np.float32)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return rows


def numpy_among(matrix, rows, query):
    scores = matrix[rows] @ query
    best = np.argpartition(-scores, min(K, len(rows) - 1))[:K]
    return rows[best[np.argsort(-scores[best], kind="stable")]]


def main():
    rng = np.random.default_rng(0)
    matrix = unit_rows(rng, N)
    ids = np.arange(N, dtype=np.uint64)
    index = core.SemanticVectorIndex(D, 0)
    index.batch_insert_vectors(ids, matrix)
    query = unit_rows(rng, 1)[0]
    queries = unit_rows(rng, 100)
    flat = None
    if faiss is not None:
        faiss.omp_set_num_threads(1)
        flat = faiss.IndexFlatIP(D)
        flat.add(matrix)

    rows_table = []
    core.set_thread_count(1)  # single-threaded like its peers
    with threadpool_limits(1):
        for label, count in (("100 ids", 100), ("1% of ids", N // 100), ("10% of ids", N // 10),
                             ("50% of ids", N // 2), ("70% of ids", N * 7 // 10), ("100% of ids", N)):
            allowed = np.sort(rng.choice(N, count, replace=False)).astype(np.int64)
            allowed_ids = allowed.astype(np.uint64)
            small = core.SemanticVectorIndex(D, 0)
            small.batch_insert_vectors(allowed_ids, matrix[allowed])
            cases = [
                Case("search_among", lambda: index.search_among(query, K, allowed_ids)),
                Case("full search", lambda: index.search_similar_vectors(query, K)),
                Case("index of the subset", lambda: small.search_similar_vectors(query, K)),
                Case("numpy gather + matmul", lambda: numpy_among(matrix, allowed, query)),
            ]
            if flat is not None:
                params = faiss.SearchParameters(sel=faiss.IDSelectorBatch(allowed))
                cases.append(Case("faiss IDSelectorBatch", lambda: flat.search(query[None, :], K, params=params)))
            t = time_cases(cases, repeat=ROUNDS, clock=time.process_time, title=f"search among {label} of {N:,}")
            ours = t["search_among"]
            if count == 100:
                rows_table.append((label, ours, "search of an index of just them", t["index of the subset"],
                                   "≤ 3x", ours.median <= 3 * t["index of the subset"].median))
            goal = {N // 10: 0.3, N: 1.1}.get(count)
            rows_table.append((label, ours, "full search", t["full search"], f"≤ {goal}x" if goal else "report",
                               ours.median <= goal * t["full search"].median if goal else True))
            rows_table.append((label, ours, "numpy gather + matmul", t["numpy gather + matmul"], "report", True))
            if flat is not None:
                rows_table.append((label, ours, "faiss IDSelectorBatch", t["faiss IDSelectorBatch"], "report", True))

        allowed_ids = np.sort(rng.choice(N, N // 10, replace=False)).astype(np.uint64)
        cases = [
            Case("batch_search_among", lambda: index.batch_search_among(queries, K, allowed_ids), number=1),
            Case("batch full search", lambda: index.batch_search_similar_vectors(queries, K), number=1),
        ]
        if flat is not None:
            params = faiss.SearchParameters(sel=faiss.IDSelectorBatch(allowed_ids.astype(np.int64)))
            cases.append(Case("faiss batch IDSelectorBatch", lambda: flat.search(queries, K, params=params), number=1))
        t = time_cases(cases, repeat=max(3, ROUNDS // 3), clock=time.process_time,
                       title="100 queries among 10% of ids")
        rows_table.append(("batch of 100, 10% of ids", t["batch_search_among"], "batch full search",
                           t["batch full search"], "report", True))
        if flat is not None:
            rows_table.append(("batch of 100, 10% of ids", t["batch_search_among"], "faiss IDSelectorBatch",
                               t["faiss batch IDSelectorBatch"], "report", True))
    print_table(f"Search among ids, {N:,} x {D}, k = {K}", rows_table)


if __name__ == "__main__":
    main()
