"""The graph that learns: personalized_pagerank, reinforce and decay_edges
against numpy, scipy and networkx doing the same arithmetic.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_graph_learning.py [--quick]

A random graph over 100,000 nodes from 500,000 connections with weights in
(0, 1] (max_fan_out 64, so nothing is cut): about 1,000,000 stored edges.
Rows:
  pagerank    30 iterations (tolerance 0) from 100 seeds, 1 thread / scipy's
              power iteration with the same formula on a prebuilt CSR matrix of
              P^T (conversion not counted), float64, checked against ours within
              1e-12, in CPU time; the first call on a fresh copy (it groups the
              edges by target, which later calls reuse) / the same; and on
              every core (the default thread count) / scipy, in wall time
  networkx    networkx.pagerank with the same personalization, 30 iterations
              at most, on a networkx graph built beforehand (not counted) /
              ours on 1 thread
  reinforce   10,000 pairs of existing edges, amount 0.1 / numpy on the edge
              arrays: each pair's two edge positions found by searchsorted on
              the sorted (source, target) keys, then w + amount * (1 - w) in
              float32 and the quantisation, written back
  decay       decay_edges(0.9, 0.05) on a fresh copy / numpy on the edge
              arrays: the same float32 arithmetic, the mask of edges kept and
              the compaction of targets, weights and list sizes
Wall time, cases interleaved (harness.time_cases), medians; only ratios are
meant to be read.
"""

import copy
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, print_table, time_cases  # noqa: E402
import tovi_memory_core as tmc  # noqa: E402

QUICK = "--quick" in sys.argv
NODES = 100_000
CONNECTIONS = 500_000
ITERATIONS = 30
DAMPING = 0.85
ROUNDS = 5 if QUICK else 11
F32 = np.float32


def make_graph():
    rng = np.random.default_rng(1)
    a = rng.integers(0, NODES, CONNECTIONS)
    b = rng.integers(0, NODES, CONNECTIONS)
    w = 1.0 - rng.random(CONNECTIONS)
    engine = tmc.CognitiveGraphEngine()
    engine.configure(0, 64)
    engine.batch_add_connections(list(zip(a.tolist(), b.tolist(), w.tolist())))
    seeds = {int(n): float(s) for n, s in zip(rng.choice(NODES, 100, replace=False), 1.0 - rng.random(100))}
    return engine, seeds


def edge_arrays(engine):
    """(node ids in first-seen order, sources, targets, q) as node indices."""
    edges = engine.get_edges(range(NODES))
    ids = np.array(sorted({e[0] for e in edges} | {e[1] for e in edges}), dtype=np.int64)
    src = np.array([e[0] for e in edges], dtype=np.int64)
    tgt = np.array([e[1] for e in edges], dtype=np.int64)
    q = np.array([round(e[2] * 65535) for e in edges], dtype=np.uint16)
    return ids, src, tgt, q


def scipy_pagerank(matrix, s, dangling):
    p = s.copy()
    for _ in range(ITERATIONS):
        p = (1 - DAMPING) * s + DAMPING * (matrix @ p + p[dangling].sum() * s)
    return p


def numpy_reinforce(keys, q, pair_keys, amount):
    pos = np.searchsorted(keys, pair_keys)
    w = q[pos].astype(F32) / F32(65535)
    x = w + amount * (F32(1) - w)
    q[pos] = (np.clip(x, F32(0), F32(1)) * F32(65535)).astype(np.uint16)


def numpy_decay(arrays, factor, floor):
    src, tgt, q = arrays
    w = q.astype(F32) / F32(65535) * factor
    q2 = (np.clip(w, F32(0), F32(1)) * F32(65535)).astype(np.uint16)
    keep = (q2.astype(F32) / F32(65535)) >= floor
    sizes = np.bincount(src[keep], minlength=NODES)
    return tgt[keep], q2[keep], sizes


def main():
    engine, seeds = make_graph()
    ids, src, tgt, q = edge_arrays(engine)
    n_edges = len(src)
    print(f"graph: {len(ids):,} nodes, {n_edges:,} stored edges")

    # P^T as CSR over the node ids (ids are 0 .. NODES-1 here).
    totals = np.bincount(src, weights=q.astype(float), minlength=NODES)
    share = q / totals[src]
    matrix = sp.csr_matrix((share, (tgt, src)), shape=(NODES, NODES))
    dangling = totals == 0
    s = np.zeros(NODES)
    for node, weight in seeds.items():
        s[node] = weight
    s /= s.sum()

    ours = engine.personalized_pagerank(seeds, DAMPING, ITERATIONS, 0.0)
    reference = scipy_pagerank(matrix, s, dangling)
    worst = max(abs(ours.get(i, 0.0) - reference[i]) for i in range(NODES))
    print(f"largest difference from scipy: {worst:.3g}")
    assert worst <= 1e-12

    before = tmc.get_thread_count()

    def ours_on(threads):
        def run():
            tmc.set_thread_count(threads)
            engine.personalized_pagerank(seeds, DAMPING, ITERATIONS, 0.0)
        return run

    # One thread against scipy in CPU time (steadier on a shared machine);
    # "first call" runs on a fresh copy, so it groups the edges by target,
    # which later calls on an unchanged graph reuse.
    tmc.set_thread_count(1)
    t = time_cases([
        Case("pagerank, 1 thread", lambda: engine.personalized_pagerank(seeds, DAMPING, ITERATIONS, 0.0)),
        Case("pagerank, 1 thread, first call", lambda fresh: fresh.personalized_pagerank(seeds, DAMPING, ITERATIONS, 0.0),
             setup=lambda: copy.copy(engine)),
        Case("scipy CSR power iteration", lambda: scipy_pagerank(matrix, s, dangling)),
    ], repeat=ROUNDS, clock=time.process_time,
        title=f"personalized_pagerank, {n_edges:,} edges, {ITERATIONS} iterations, CPU time")
    one, first, peer = (t[k].median for k in ("pagerank, 1 thread", "pagerank, 1 thread, first call",
                                               "scipy CSR power iteration"))
    # Every core against the same scipy run, in wall time.
    t = time_cases([
        Case(f"pagerank, {before} threads", ours_on(before)),
        Case("scipy CSR power iteration", lambda: scipy_pagerank(matrix, s, dangling)),
    ], repeat=ROUNDS, title=f"personalized_pagerank on {before} threads, wall time")
    tmc.set_thread_count(before)
    every, wall_peer = t[f"pagerank, {before} threads"].median, t["scipy CSR power iteration"].median
    rows = [
        ("personalized_pagerank, 1 thread", one, "scipy power iteration, prebuilt CSR", peer, "<= 0.7x",
         one <= 0.7 * peer),
        ("personalized_pagerank, 1 thread, first call", first, "scipy power iteration, prebuilt CSR", peer,
         "report", True),
        (f"personalized_pagerank, {before} threads", every, "scipy power iteration, prebuilt CSR", wall_peer,
         "<= 0.4x", every <= 0.4 * wall_peer),
    ]

    import networkx as nx
    graph = nx.DiGraph()
    graph.add_weighted_edges_from(zip(src.tolist(), tgt.tolist(), q.tolist()))
    graph.add_nodes_from(range(NODES))

    def networkx_pagerank():
        try:
            nx.pagerank(graph, alpha=DAMPING, personalization=seeds, max_iter=ITERATIONS, tol=1e-300,
                        dangling=seeds)
        except nx.PowerIterationFailedConvergence:
            pass

    tmc.set_thread_count(1)
    t = time_cases([
        Case("pagerank, 1 thread", lambda: engine.personalized_pagerank(seeds, DAMPING, ITERATIONS, 0.0)),
        Case("networkx.pagerank", networkx_pagerank),
    ], repeat=3, title="personalized_pagerank against networkx")
    tmc.set_thread_count(before)
    rows.append(("personalized_pagerank, 1 thread", t["pagerank, 1 thread"].median, "networkx.pagerank",
                 t["networkx.pagerank"].median, "report", True))
    del graph

    # reinforce: 10,000 pairs of existing edges.
    rng = np.random.default_rng(2)
    picked = rng.choice(n_edges, 10_000, replace=False)
    pairs = list(zip(src[picked].tolist(), tgt[picked].tolist()))
    order = np.lexsort((tgt, src))
    keys = src[order] * NODES + tgt[order]
    q_sorted = q[order].copy()
    pair_keys = np.concatenate([src[picked] * NODES + tgt[picked], tgt[picked] * NODES + src[picked]])
    amount = F32(0.1)
    t = time_cases([
        Case("reinforce", lambda: engine.reinforce(pairs, 0.1), number=5),
        Case("numpy", lambda: numpy_reinforce(keys, q_sorted, pair_keys, amount), number=5),
    ], repeat=ROUNDS, title="reinforce, 10,000 pairs")
    rows.append(("reinforce, 10,000 pairs", t["reinforce"].median, "numpy on the edge arrays",
                 t["numpy"].median, "<= 1.0x", t["reinforce"].median <= t["numpy"].median))

    # decay: each sample on a fresh copy (made outside the timing).
    arrays = (src, tgt, q)
    t = time_cases([
        Case("decay_edges", lambda fresh: fresh.decay_edges(0.9, 0.05), setup=lambda: copy.copy(engine)),
        Case("numpy", lambda: numpy_decay(arrays, F32(0.9), 0.05)),
    ], repeat=ROUNDS, title=f"decay_edges, {n_edges:,} edges")
    rows.append((f"decay_edges, {n_edges:,} edges", t["decay_edges"].median, "numpy on the edge arrays",
                 t["numpy"].median, "<= 1.0x", t["decay_edges"].median <= t["numpy"].median))

    print_table("The graph that learns", rows)


if __name__ == "__main__":
    started = time.perf_counter()
    main()
    print(f"\n({time.perf_counter() - started:.0f} s)")
