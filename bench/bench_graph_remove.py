"""Node removal and edge read-back: ratios of tovi_memory_core against peers.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_graph_remove.py [--quick]

The graph of bench_graph.py: 100,000 nodes from 500,000 connections with
weights in (0, 1], max_fan_out 20, about 1,000,000 stored directed edges.
Rows:
  remove     remove_nodes of k random nodes (k = 1, 100, 10% of the nodes) /
             networkx DiGraph.remove_nodes_from on the same graph, and / a
             numpy lower bound: the edge arrays (source, target, weight)
             filtered by np.isin on both ends, without renumbering or lists.
             Every sample removes from a fresh copy made outside the timing.
  get_edges  get_edges of 1,000 random nodes / networkx
             list(G.edges(nbunch, data="weight")).
Every time is a median over interleaved runs (bench/harness.py); only ratios
are meant to be read.
"""

import argparse
import time

import networkx as nx
import numpy as np

from harness import Case, add_results_option, print_table, time_cases
import tovi_memory_core as tmc

NODES = 100_000
CONNECTIONS = 500_000
FAN_OUT = 20


def make_connections(seed=1):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, NODES, CONNECTIONS)
    b = rng.integers(0, NODES, CONNECTIONS)
    w = 1.0 - rng.random(CONNECTIONS)  # (0, 1]
    return list(zip(a.tolist(), b.tolist(), w.tolist()))


def build_engine(conns):
    engine = tmc.CognitiveGraphEngine()
    engine.configure(10000, FAN_OUT)
    engine.batch_add_connections(conns)
    return engine


def engine_edges(engine):
    """The engine's stored edges as arrays and as a networkx DiGraph with the
    same lists (same order, same float32 weights)."""
    edges = engine.get_edges(range(NODES))
    src = np.fromiter((s for s, _, _ in edges), np.int64, len(edges))
    dst = np.fromiter((t for _, t, _ in edges), np.int64, len(edges))
    weight = np.fromiter((w for _, _, w in edges), np.float32, len(edges))
    graph = nx.DiGraph()
    graph.add_nodes_from(range(NODES))
    graph.add_weighted_edges_from(edges)
    return src, dst, weight, graph


def numpy_remove(arrays, removed):
    src, dst, weight = arrays
    keep = ~(np.isin(src, removed) | np.isin(dst, removed))
    return src[keep], dst[keep], weight[keep]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer repeats")
    add_results_option(parser)
    args = parser.parse_args()
    repeats = 5 if args.quick else 11

    conns = make_connections()
    engine = build_engine(conns)
    src, dst, weight, graph = engine_edges(engine)
    print(f"graph: {NODES:,} nodes, {len(src):,} stored directed edges")
    rows = []
    rng = np.random.default_rng(2)

    for k in (1, 100, NODES // 10):
        removed = rng.choice(NODES, k, replace=False)
        removed_list = removed.tolist()
        # The three agree on what is left.
        check = build_engine(conns)
        count = check.remove_nodes(removed_list)
        left = numpy_remove((src, dst, weight), removed)
        peer = graph.copy()
        peer.remove_nodes_from(removed_list)
        assert count == len(src) - left[0].size == graph.number_of_edges() - peer.number_of_edges()
        assert check.get_edges(range(NODES)) == list(zip(left[0].tolist(), left[1].tolist(), left[2].tolist()))

        # Copies are made in each sample's setup, outside the timing. A
        # rebuilt engine is the engine's copy: it has the same lists.
        t = time_cases([
            Case("remove_nodes", lambda e: e.remove_nodes(removed_list), setup=lambda: build_engine(conns)),
            Case("networkx", lambda g: g.remove_nodes_from(removed_list), setup=graph.copy),
            Case("numpy isin", lambda: numpy_remove((src, dst, weight), removed)),
        ], repeat=repeats, clock=time.process_time, title=f"remove {k:,} nodes")
        ours = t["remove_nodes"]
        # networkx finds a node's in-edges through its predecessor maps, so
        # its cost follows the degrees removed; ours is one pass over every
        # edge (no in-edge index: 6 bytes per edge), so few nodes favour it.
        goal = {1: None, 100: 1.0}.get(k, 0.1)
        rows.append((f"remove {k:,} nodes", ours, "networkx remove_nodes_from", t["networkx"],
                     "- (O(degree) peer)" if goal is None else f"<= {goal}x",
                     goal is None or ours.median <= goal * t["networkx"].median))
        rows.append((f"remove {k:,} nodes", ours, "numpy isin filter (lower bound)", t["numpy isin"], "<= 1.0x",
                     ours.median <= t["numpy isin"].median))

    nbunch = rng.choice(NODES, 1000, replace=False).tolist()
    assert engine.get_edges(nbunch) == [(s, t, w) for s, t, w in graph.edges(nbunch, data="weight")]
    t = time_cases([
        Case("get_edges", lambda: engine.get_edges(nbunch), number=None),
        Case("networkx", lambda: list(graph.edges(nbunch, data="weight")), number=None),
    ], repeat=repeats, clock=time.process_time, title="edges of 1,000 nodes")
    rows.append(("get_edges, 1,000 nodes", t["get_edges"], "networkx G.edges(nbunch, data=...)", t["networkx"],
                 "<= 0.5x", t["get_edges"].median <= 0.5 * t["networkx"].median))

    print_table("Graph removal and read-back", rows)


if __name__ == "__main__":
    main()
