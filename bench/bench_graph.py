"""Graph engine benchmark: ratios of tovi_memory_core against peers.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_graph.py [--quick]

A random graph over 100,000 nodes from 1,000,000 connections with weights in
(0, 1], max_fan_out 20. Rows:
  batch      batch_add_connections of the list of tuples / a symmetric
             scipy.sparse CSR matrix built from the same list (numpy array
             from the list, then COO to CSR)
  propagate  3 steps from 100 seeds, decay 0.5, threshold 0.01, layer limit
             10,000 / the same rules vectorised with scipy and numpy (checked
             against the module's scores), and / networkx on a 10,000-edge graph
  threads    one step with 50,000 active nodes (time of 3 steps minus 2),
             2 threads / 1 thread, each in a child process pinned to that many
             CPUs (the pool is sized from the CPUs the process may use); also
             the step's CPU time summed over threads, 2 threads / 1, which is
             the work the parallel path adds; and a control (hashing in two
             threads against one) showing how much a second CPU is free
  memory     process memory added by the graph per stored directed edge
Every time is a median over interleaved runs (bench/harness.py); only ratios
are meant to be read.
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import time

import numpy as np
import scipy.sparse as sp

from harness import Case, add_results_option, time_cases
import tovi_memory_core as tmc

NODES = 100_000
CONNECTIONS = 1_000_000
FAN_OUT = 20
F32 = np.float32


def make_connections(nodes, connections, seed=1):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, nodes, connections)
    b = rng.integers(0, nodes, connections)
    w = 1.0 - rng.random(connections)  # (0, 1]
    return list(zip(a.tolist(), b.tolist(), w.tolist()))


def scipy_csr_from_list(conns, nodes):
    arr = np.array(conns)
    a = arr[:, 0].astype(np.int64)
    b = arr[:, 1].astype(np.int64)
    w = arr[:, 2]
    coo = sp.coo_matrix((np.concatenate([w, w]), (np.concatenate([a, b]), np.concatenate([b, a]))), shape=(nodes, nodes))
    return coo.tocsr()


def quantize(w):
    w = np.clip(w.astype(F32), F32(0), F32(1)) * F32(65535)
    return np.nan_to_num(np.clip(w, F32(0), F32(65535))).astype(np.uint16)


def engine_graph_as_csr(conns, nodes, fan_out):
    """The graph the engine stores, built with numpy: both directions, one edge
    per (source, target) keeping the stronger weight at its first position,
    lists cut to the fan_out strongest (stable). Weights dequantised."""
    arr = np.array(conns)
    a, b = arr[:, 0].astype(np.int64), arr[:, 1].astype(np.int64)
    q = quantize(arr[:, 2])
    src = np.stack([a, b], 1).ravel()
    dst = np.stack([b, a], 1).ravel()
    qq = np.repeat(q, 2)
    pos = np.arange(src.size)
    key = src * nodes + dst
    order = np.lexsort((pos, key))
    key_s = key[order]
    starts = np.flatnonzero(np.r_[True, key_s[1:] != key_s[:-1]])
    first = order[starts]
    strongest = np.maximum.reduceat(qq[order], starts)
    src_u, dst_u, pos_u = src[first], dst[first], pos[first]
    # Per source: by weight descending, then first position.
    order = np.lexsort((pos_u, -strongest.astype(np.int64), src_u))
    src_u, dst_u, q_u = src_u[order], dst_u[order], strongest[order]
    group_start = np.r_[0, np.flatnonzero(src_u[1:] != src_u[:-1]) + 1]
    rank = np.arange(src_u.size) - np.repeat(group_start, np.diff(np.r_[group_start, src_u.size]))
    keep = rank < fan_out
    src_u, dst_u, q_u = src_u[keep], dst_u[keep], q_u[keep]
    weights = q_u.astype(F32) / F32(65535)
    return sp.csr_matrix((weights, (src_u, dst_u)), shape=(nodes, nodes), dtype=F32)


def scipy_propagate(csr, seeds, steps, decay, threshold, limit):
    """The engine's rules, vectorised. Sums are accumulated by bincount (in
    float64), so results match the engine within float tolerance only."""
    n = csr.shape[0]
    decay, threshold = F32(decay), F32(threshold)
    half = F32(0.5) * threshold
    scores = np.zeros(n, F32)
    present = np.zeros(n, bool)
    ids = np.fromiter(seeds.keys(), np.int64)
    scores[ids] = np.fromiter(seeds.values(), F32)
    present[ids] = True
    for _ in range(steps):
        active = np.flatnonzero(present & (scores >= threshold))
        if active.size > limit:
            top = np.argpartition(-scores[active], limit - 1)[:limit]
            active = np.sort(active[top])
        if active.size == 0:
            break
        rows = csr[active]
        counts = np.diff(rows.indptr)
        energy = (np.repeat(scores[active], counts) * rows.data) * decay
        kept = energy >= half
        targets = rows.indices[kept]
        sums = np.bincount(targets, weights=energy[kept], minlength=n).astype(F32)
        received = np.bincount(targets, minlength=n) > 0
        scores[received] = np.minimum(np.where(present[received], scores[received], F32(0)) + sums[received], F32(2))
        present |= received
    nodes = np.flatnonzero(present)
    return dict(zip(nodes.tolist(), scores[nodes].tolist()))


def networkx_propagate(graph, seeds, steps, decay, threshold, limit):
    decay, threshold = F32(decay), F32(threshold)
    half = F32(0.5) * threshold
    scores = {n: F32(s) for n, s in seeds.items()}
    for _ in range(steps):
        active = [(n, s) for n, s in scores.items() if s >= threshold]
        if len(active) > limit:
            active = sorted(active, key=lambda item: (-item[1], item[0]))[:limit]
        if not active:
            break
        sums = {}
        for node, score in active:
            if node not in graph:
                continue
            for target, data in graph[node].items():
                energy = (score * data["weight"]) * decay
                if energy >= half:
                    sums[target] = sums.get(target, F32(0)) + energy
        for target, energy in sums.items():
            scores[target] = min(scores.get(target, F32(0)) + energy, F32(2))
    return {n: float(s) for n, s in scores.items()}


def check_close(got, expected, what):
    assert got.keys() == expected.keys(), f"{what}: different nodes"
    worst = max(abs(got[k] - expected[k]) / max(1.0, abs(expected[k])) for k in got)
    assert worst < 1e-4, f"{what}: differs by {worst}"


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def trim():
    import ctypes

    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)


def child_memory():
    conns = make_connections(NODES, CONNECTIONS)
    trim()
    before = rss_bytes()
    engine = tmc.CognitiveGraphEngine()
    engine.batch_add_connections(conns)
    after_untrimmed = rss_bytes()
    trim()
    after = rss_bytes()
    edges = engine_graph_as_csr(conns, NODES, FAN_OUT).nnz
    print(json.dumps({"edges": edges, "bytes": after - before, "bytes_untrimmed": after_untrimmed - before}))


def child_step(repeats):
    conns = make_connections(NODES, CONNECTIONS)
    engine = tmc.CognitiveGraphEngine()
    engine.batch_add_connections(conns)
    rng = np.random.default_rng(3)
    seeds = {int(n): 1.0 for n in rng.choice(NODES, 20_000, replace=False)}
    call = lambda steps: engine.propagate_activation(seeds, steps, 0.5, 0.01, 50_000)
    call(3)  # warm: pool created, pages touched
    cases = [Case("3 steps", lambda: call(3)), Case("2 steps", lambda: call(2))]
    wall = time_cases(cases, repeat=repeats)
    # CPU time of the whole process (every thread): the work a step costs.
    cpu = time_cases(cases, repeat=repeats, clock=time.process_time)
    print(json.dumps({"step": wall["3 steps"].median - wall["2 steps"].median,
                      "step_cpu": cpu["3 steps"].median - cpu["2 steps"].median,
                      "cpus": len(os.sched_getaffinity(0))}))


def machine_speedup(repeats=5):
    """How much two threads gain on this machine right now: hashlib releases
    the interpreter lock, so two threads hashing can use two CPUs."""
    import hashlib
    import threading

    block = os.urandom(16 << 20)

    def work(count):
        for _ in range(count):
            hashlib.sha256(block).digest()

    def two_threads():
        threads = [threading.Thread(target=work, args=(2,)) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    t = time_cases([Case("one thread", lambda: work(4)), Case("two threads", two_threads)], repeat=repeats)
    return t["one thread"].median / t["two threads"].median


def run_child(kind, cpus, repeats):
    code = (f"import os, sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); "
            f"os.sched_setaffinity(0, {cpus!r}); import bench_graph as b; b.child_{kind}(*{[repeats] if kind == 'step' else []!r})")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer repeats")
    add_results_option(parser)
    args = parser.parse_args()
    repeats = 3 if args.quick else 7
    rows = []

    conns = make_connections(NODES, CONNECTIONS)

    def build():
        engine = tmc.CognitiveGraphEngine()
        engine.batch_add_connections(conns)
        return engine

    t = time_cases([Case("batch_add_connections", build), Case("scipy COO->CSR", lambda: scipy_csr_from_list(conns, NODES))],
                   repeat=repeats, title="building the graph")
    rows.append(("batch_add_connections / scipy COO->CSR from the list",
                 t["batch_add_connections"].median / t["scipy COO->CSR"].median, "<= 1.0"))

    engine = build()
    csr = engine_graph_as_csr(conns, NODES, FAN_OUT)
    rng = np.random.default_rng(2)
    seeds = {int(n): float(s) for n, s in zip(rng.choice(NODES, 100, replace=False), 1.0 - rng.random(100))}
    call = (3, 0.5, 0.01, 10_000)
    check_close(engine.propagate_activation(seeds, *call), scipy_propagate(csr, seeds, *call), "scipy peer")
    # Both sides end by building the same dict of every reached node; taking
    # that time off both shows how the spreading itself compares.
    result = engine.propagate_activation(seeds, *call)
    keys, values = np.fromiter(result.keys(), np.int64), np.fromiter(result.values(), F32)
    t = time_cases([Case("propagate_activation", lambda: engine.propagate_activation(seeds, *call)),
                    Case("scipy+numpy", lambda: scipy_propagate(csr, seeds, *call)),
                    Case("result dict alone", lambda: dict(zip(keys.tolist(), values.tolist())))],
                   repeat=repeats * 3, title="propagation, 100,000 nodes")
    t_prop, t_scipy, t_dict = (t[name].median for name in ("propagate_activation", "scipy+numpy", "result dict alone"))
    rows.append(("propagate_activation / scipy+numpy, same rules", t_prop / t_scipy, "<= 0.2"))
    rows.append((f"  same, both minus building the {len(result):,}-entry dict", (t_prop - t_dict) / (t_scipy - t_dict), "-"))

    import networkx as nx

    small_conns = make_connections(5_000, 5_000, seed=4)  # 10,000 directed edges
    small_engine = tmc.CognitiveGraphEngine()
    small_engine.batch_add_connections(small_conns)
    small_csr = engine_graph_as_csr(small_conns, 5_000, FAN_OUT).tocoo()
    graph = nx.DiGraph()
    graph.add_weighted_edges_from(zip(small_csr.row.tolist(), small_csr.col.tolist(), small_csr.data))
    small_seeds = {int(n): 1.0 for n in np.random.default_rng(5).choice(5_000, 100, replace=False)}
    check_close(small_engine.propagate_activation(small_seeds, *call), networkx_propagate(graph, small_seeds, *call),
                "networkx peer")
    t = time_cases([Case("propagate_activation", lambda: small_engine.propagate_activation(small_seeds, *call)),
                    Case("networkx", lambda: networkx_propagate(graph, small_seeds, *call))],
                   repeat=repeats, title="propagation, 10,000 edges")
    rows.append(("propagate_activation / networkx (10,000 edges)",
                 t["propagate_activation"].median / t["networkx"].median, "-"))

    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= 2:
        one = run_child("step", {cpus[0]}, repeats * 3)
        two = run_child("step", set(cpus[:2]), repeats * 3)
        rows.append(("step speed-up, 2 threads vs 1 (1-thread time / 2-thread time)", one["step"] / two["step"], ">= 1.5"))
        rows.append(("  CPU time of the step, 2 threads / 1 thread (parallel overhead)", two["step_cpu"] / one["step_cpu"], "-"))
        rows.append(("  control: sha256 of 4 x 16 MB, 2 threads vs 1 (free CPU capacity)", machine_speedup(), "~2 if idle"))
    else:
        rows.append(("step speed-up, 2 threads vs 1", float("nan"), "needs 2 CPUs"))

    memory = run_child("memory", set(cpus), repeats)
    rows.append(("bytes per stored directed edge (RSS, after malloc_trim)", memory["bytes"] / memory["edges"], "<= 12"))
    rows.append(("bytes per stored directed edge (RSS, untrimmed)", memory["bytes_untrimmed"] / memory["edges"], "-"))

    width = max(len(r[0]) for r in rows)
    print(f"{'measure':<{width}}  {'ratio':>8}  goal")
    for name, value, goal in rows:
        print(f"{name:<{width}}  {value:8.3f}  {goal}")
    print(f"(stored directed edges: {memory['edges']:,}; medians of {repeats}+ runs)")


if __name__ == "__main__":
    main()
