"""associative_recall at 1M x 384 anchors (random unit vectors, k = 10,
importances uniform in [0, 1], last accesses spread over weeks) and a graph
of 1M directed edges over the anchors' ids (500,000 random connections, both
ways): the one call against `recall` + `propagate_activation` run one after
the other (what the call must at least do), and against the Python way:
search, propagate, score the reached anchors with a filtered recall, merge
the two rankings with dicts.

CPU time (time.process_time), the cases interleaved (harness.time_cases),
medians; one thread for the module."""

import sys
import time

import numpy as np

from harness import Case, print_table, time_cases
import tovi_memory_core as core

D, K, SEEDS = 384, 10, 10
QUICK = "--quick" in sys.argv
N = 100_000 if QUICK else 1_000_000
CONNECTIONS = N // 2
ROUNDS = 5 if QUICK else 11
NOW = 1.7e9
DAY = 86400.0
WEIGHTS = dict(relevance=1.0, importance=0.3, recency=0.3, half_life=3 * DAY)
SPREAD = dict(steps=2, decay=0.5, min_threshold=0.01)
ASSOCIATION = 0.5


def unit_rows(rng, count):
    rows = rng.standard_normal((count, D)).astype(np.float32)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return rows


def ours(index, graph, query):
    return index.associative_recall(query, K, graph, seed_count=SEEDS, spread_steps=SPREAD["steps"],
                                    spread_decay=SPREAD["decay"], spread_threshold=SPREAD["min_threshold"],
                                    association=ASSOCIATION, now=NOW, **WEIGHTS)


def recall_then_propagate(index, graph, query):
    hits = index.recall(query, SEEDS, now=NOW, **WEIGHTS)
    return graph.propagate_activation({h[0]: h[1] for h in hits}, **SPREAD)


def python_way(index, graph, query):
    """Search, propagate, score the reached anchors, merge with dicts."""
    hits = index.recall(query, K + SEEDS, now=NOW, **WEIGHTS)
    seeds = {}
    for h in hits[:SEEDS]:
        seeds.setdefault(h[0], h[1])
    a = graph.propagate_activation(seeds, **SPREAD)
    reached = index.recall(query, len(a), now=NOW, among=list(a), **WEIGHTS)
    score = {h[0]: h[1] for h in hits}
    score.update((h[0], h[1]) for h in reached)
    final = {i: np.float32(s + np.float32(np.float32(ASSOCIATION) * np.float32(a.get(i, 0.0))))
             for i, s in score.items()}
    return sorted(final.items(), key=lambda item: -item[1])[:K]


def main():
    rng = np.random.default_rng(0)
    matrix = unit_rows(rng, N)
    importances = rng.uniform(0, 1, N).astype(np.float32)
    times = NOW - rng.exponential(7 * DAY, N)
    index = core.SemanticVectorIndex(D, 0)
    index.insert_anchors(np.arange(N, dtype=np.uint64), matrix, importances=importances, times=times)
    del matrix
    graph = core.CognitiveGraphEngine()
    graph.configure(10000, 1000)
    ends = rng.integers(0, N, (CONNECTIONS, 2))
    graph.batch_add_connections([(int(a), int(b), float(w)) for (a, b), w in zip(ends, rng.uniform(0.1, 1, CONNECTIONS))])
    queries = unit_rows(rng, 4)
    core.set_thread_count(1)
    index.search_similar_vectors(queries[0], K)  # builds the compact copy
    for q in queries:
        got = ours(index, graph, q)
        assert [h[0] for h in got] == [i for i, _ in python_way(index, graph, q)]
    reached = len(recall_then_propagate(index, graph, queries[0]))
    rows = []
    for number, query in enumerate(queries[:2]):
        t = time_cases([
            Case("associative_recall", lambda: ours(index, graph, query)),
            Case("recall + propagate_activation", lambda: recall_then_propagate(index, graph, query)),
            Case("python way", lambda: python_way(index, graph, query)),
        ], repeat=ROUNDS, clock=time.process_time, title=f"associative recall, query {number}")
        mine = t["associative_recall"]
        rows.append((f"associative_recall, query {number}", mine, "recall + propagate_activation",
                     t["recall + propagate_activation"], "≤ 1.1x",
                     mine.median <= 1.1 * t["recall + propagate_activation"].median))
        rows.append((f"associative_recall, query {number}", mine, "Python: recall, propagate, recall among, dicts",
                     t["python way"], "report", True))
    print_table(f"Associative recall, {N:,} x {D} anchors, {2 * CONNECTIONS:,} edges, k = {K}", rows)
    print(f"\nnodes the activation reaches from {SEEDS} seeds in {SPREAD['steps']} steps: {reached}")


if __name__ == "__main__":
    main()
