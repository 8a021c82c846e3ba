"""personalized_pagerank, reinforce and decay_edges against the independent
model of tests/graph_model.py: PageRank within 1e-12 of a numpy float64 power
iteration and bit-identical on every thread count, reinforcement and decay
exactly on the stored 16-bit weights, and all-or-nothing argument checks."""

import copy

import numpy as np
import pytest

import tovi_memory_core as tmc
from graph_model import GraphModel, bits


def build(connections=(), single_edges=(), fan_out=20):
    engine, model = tmc.CognitiveGraphEngine(), GraphModel(fan_out)
    engine.configure(0, fan_out)
    if connections:
        engine.batch_add_connections(list(connections))
        model.batch_add_connections(list(connections))
    for edge in single_edges:
        engine.add_single_edge(*edge)
        model.add_single_edge(*edge)
    return engine, model


def all_edges(engine, model):
    nodes = sorted(model.order, key=model.order.get)
    return engine.get_edges(nodes)


def assert_close(scores, expected):
    assert scores.keys() == expected.keys()
    for node, value in expected.items():
        assert abs(scores[node] - value) <= 1e-12, (node, scores[node], value)


# ---- personalized_pagerank ----

# 1 <-> 2 <-> 3 with a self-loop on 3; 4 -> 5 only (5 dangling); 6's only
# edges weigh 0 (dangling too); 7 <-> 8 apart from the seeds' part.
SMALL = dict(
    connections=[(1, 2, 0.9), (2, 3, 0.4), (3, 3, 0.7), (6, 1, 0.0), (7, 8, 0.5)],
    single_edges=[(4, 5, 0.8), (1, 4, 0.3), (3, 6, 0.6)],
)


@pytest.mark.parametrize(
    "seeds, damping, iterations",
    [
        ({1: 1.0}, 0.85, 30),
        ({2: 3.0, 5: 1.0, 10**12: 7.0}, 0.85, 50),  # an unknown seed is ignored, a dangling one kept
        ({6: 1.0, 7: 0.0, 8: 2.0}, 0.5, 40),  # a dangling seed and a disconnected part
        ({1: 1.0}, 0.0, 3),  # damping 0: the seeds themselves
        ({3: 0.25, 4: 0.75}, 0.99, 200),
    ],
)
def test_pagerank_matches_the_model(seeds, damping, iterations):
    engine, model = build(**SMALL)
    expected = model.pagerank(seeds, damping, iterations, 0.0)
    assert_close(engine.personalized_pagerank(seeds, damping, iterations, 0.0), expected)
    assert abs(sum(expected.values()) - 1.0) < 1e-12


def test_pagerank_stops_once_the_change_is_below_tolerance():
    engine, model = build(**SMALL)
    # A change of at most 2 ends the loop after the first iteration.
    assert_close(engine.personalized_pagerank({1: 1.0}, tolerance=2.5), model.pagerank({1: 1.0}, iterations=1))
    # The defaults: 30 iterations, none with a change below 1e-10 on this graph.
    assert_close(engine.personalized_pagerank({1: 1.0}), model.pagerank({1: 1.0}, iterations=30, tolerance=0))
    # Past convergence the loop ends early, where the model's does.
    assert_close(engine.personalized_pagerank({1: 1.0}, 0.5, 10**9, 1e-13), model.pagerank({1: 1.0}, 0.5, 10**9, 1e-13))


@pytest.mark.parametrize("seeds", [{10**12: 1.0}, {1: 0.0, 10**12: 1.0}])
def test_pagerank_without_a_weighted_known_seed_is_empty(seeds):
    engine, _ = build(**SMALL)
    assert engine.personalized_pagerank(seeds) == {}
    assert tmc.CognitiveGraphEngine().personalized_pagerank({1: 1.0}) == {}


def test_pagerank_of_huge_seed_weights():
    engine, model = build(**SMALL)
    huge = {1: 1.5e308, 2: 1.5e308}  # their sum overflows
    assert_close(engine.personalized_pagerank(huge, iterations=20), model.pagerank({1: 1.0, 2: 1.0}, iterations=20))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(seeds={1: -1.0}), "种子权重必须是有限的非负数"),
        (dict(seeds={1: float("nan")}), "种子权重必须是有限的非负数"),
        (dict(seeds={1: 1.0, 2: float("inf")}), "种子权重必须是有限的非负数"),
        (dict(seeds={}), "种子权重不能全为 0"),
        (dict(seeds={1: 0.0, 99: 0.0}), "种子权重不能全为 0"),
        (dict(seeds={1: 1.0}, damping=1.0), r"damping 必须在 \[0, 1\) 之间"),
        (dict(seeds={1: 1.0}, damping=-0.1), r"damping 必须在 \[0, 1\) 之间"),
        (dict(seeds={1: 1.0}, damping=float("nan")), r"damping 必须在 \[0, 1\) 之间"),
        (dict(seeds={1: 1.0}, iterations=0), "iterations 必须至少为 1"),
        (dict(seeds={1: 1.0}, iterations=-5), "iterations 必须至少为 1"),
        (dict(seeds={1: 1.0}, tolerance=-1e-300), "tolerance 必须是非负数"),
        (dict(seeds={1: 1.0}, tolerance=float("nan")), "tolerance 必须是非负数"),
    ],
)
def test_pagerank_argument_errors(kwargs, message):
    engine, _ = build(**SMALL)
    with pytest.raises(ValueError, match=message):
        engine.personalized_pagerank(**kwargs)


@pytest.mark.parametrize("kwargs", [dict(seeds=[(1, 1.0)]), dict(seeds={1: 1.0}, damping=None)])
def test_pagerank_argument_types(kwargs):
    with pytest.raises(TypeError):
        tmc.CognitiveGraphEngine().personalized_pagerank(**kwargs)


@pytest.fixture(scope="module")
def large_graph():
    # Several blocks of nodes and enough edges for iterations on the pool;
    # one-way edges leave some nodes dangling.
    rng = np.random.default_rng(5)
    nodes = 12000
    a, b = rng.integers(0, nodes, 60000), rng.integers(0, nodes, 60000)
    w = rng.choice([0.0, 0.3, 0.55, 1.0], 60000)
    connections = [(int(x) * 3 - 5000, int(y) * 3 - 5000, float(z)) for x, y, z in zip(a, b, w)]
    singles = [(int(x) * 3 - 5000, 10**9 + int(x), 0.5) for x in rng.integers(0, nodes, 3000)]
    engine, model = build(connections, singles)
    seeds = {int(n) * 3 - 5000: float(s) for n, s in zip(rng.choice(nodes, 300, replace=False), rng.random(300))}
    seeds[10**15] = 1.0
    return engine, model, seeds


def test_large_pagerank_matches_the_model_and_every_thread_count(large_graph):
    engine, model, seeds = large_graph
    before = tmc.get_thread_count()
    try:
        results = []
        for threads in (1, 2, 3, 1):
            tmc.set_thread_count(threads)
            results.append(bits(engine.personalized_pagerank(seeds, iterations=25, tolerance=0)))
    finally:
        tmc.set_thread_count(before)
    assert all(result == results[0] for result in results)
    expected = model.pagerank(seeds, iterations=25, tolerance=0)
    assert_close({node: float.fromhex(x) for node, x in results[0].items()}, expected)


def exact_pagerank(model, seeds, damping, iterations):
    """PageRank with Python floats in the documented order of every sum
    (tolerance 0): each target adds (p[a] / Q[a]) * q_ab from 0.0 by source
    index, the dangling mass adds nodes by index within blocks of 4,096 and
    then the block sums, and every operation of the formula rounds once."""
    nodes = sorted(model.order, key=model.order.get)
    index = {node: i for i, node in enumerate(nodes)}
    n = len(nodes)
    s = [0.0] * n
    for node, weight in seeds.items():
        if node in index:
            s[index[node]] = weight
    total = 0.0
    for w in s:
        total += w
    s = [w / total for w in s]
    incoming = [[] for _ in range(n)]
    totals = [0.0] * n
    for node in nodes:
        a = index[node]
        for target, q in model.adj.get(node, ()):
            totals[a] += q
            if q:
                incoming[index[target]].append((a, float(q)))
    p = s
    for _ in range(iterations):
        mass = 0.0
        for first in range(0, n, 4096):
            block = 0.0
            for a in range(first, min(n, first + 4096)):
                if totals[a] == 0.0:
                    block += p[a]
            mass += block
        share = [p[a] / totals[a] if totals[a] else 0.0 for a in range(n)]
        following = []
        for b in range(n):
            pulled = 0.0
            for a, q in incoming[b]:
                pulled += share[a] * q
            following.append((1 - damping) * s[b] + damping * (pulled + mass * s[b]))
        p = following
    return {node: p[i] for i, node in enumerate(nodes) if p[i] > 0}


def test_pagerank_bits_follow_the_documented_order_of_sums():
    # Two blocks, in-degrees from 0 to far above the rest (a hub fed by every
    # 20th node), some sources dangling and enough edges for the pool: each
    # target's sum must keep its own order whatever targets are pulled with it.
    rng = np.random.default_rng(11)
    nodes = 5000
    a, b = rng.integers(0, nodes, 17000), rng.integers(0, nodes, 17000)
    w = rng.choice([0.0, 0.2, 0.7, 1.0], 17000)
    connections = [(int(x), int(y), float(z)) for x, y, z in zip(a, b, w)]
    singles = [(x, 7, 0.9) for x in range(0, nodes, 20)] + [(3, nodes + x, 0.4) for x in range(30)]
    engine, model = build(connections, singles, fan_out=60)
    seeds = {int(n): float(v) for n, v in zip(rng.choice(nodes, 40, replace=False), rng.random(40))}
    expected = bits(exact_pagerank(model, seeds, 0.85, 8))
    before = tmc.get_thread_count()
    try:
        for threads in (1, 2):
            tmc.set_thread_count(threads)
            assert bits(engine.personalized_pagerank(seeds, 0.85, 8, 0.0)) == expected
    finally:
        tmc.set_thread_count(before)


@pytest.mark.parametrize(
    "change",
    [
        lambda g: g.add_single_edge(3, 1, 0.9),
        lambda g: g.batch_add_connections([(5, 2, 0.6)]),
        lambda g: g.remove_nodes([2]),
        lambda g: (g.clear_graph(), g.batch_add_connections([(1, 3, 0.5)])),
        lambda g: g.reinforce([(1, 5)], 0.5),
        lambda g: g.decay_edges(0.5, 0.3),
    ],
    ids=["add_single_edge", "batch_add_connections", "remove_nodes", "clear_graph", "reinforce", "decay_edges"],
)
def test_pagerank_follows_every_change_of_the_edges(change):
    # The grouping of edges by target is kept between calls: every change
    # must drop it.
    engine, model = build(**SMALL)
    seeds = {1: 1.0, 4: 0.5}
    assert_close(engine.personalized_pagerank(seeds, tolerance=0), model.pagerank(seeds, tolerance=0))
    change(engine)
    change(model)
    assert_close(engine.personalized_pagerank(seeds, tolerance=0), model.pagerank(seeds, tolerance=0))


def test_pagerank_of_copies_and_loaded_snapshots(large_graph, tmp_path):
    engine, _, seeds = large_graph
    expected = bits(engine.personalized_pagerank(seeds, iterations=5))
    engine.save_snapshot(str(tmp_path / "graph.snap"))
    for other in (copy.copy(engine), copy.deepcopy(engine), tmc.CognitiveGraphEngine.load_snapshot(
            str(tmp_path / "graph.snap"))):
        assert bits(other.personalized_pagerank(seeds, iterations=5)) == expected


# ---- reinforce ----


def random_graph(seed, nodes, connections, fan_out):
    rng = np.random.default_rng(seed)
    a, b = rng.integers(0, nodes, connections), rng.integers(0, nodes, connections)
    w = rng.choice([0.0, 0.1, 0.5, 0.7, 1.0, 0.333], connections)
    conns = [(int(x), int(y), float(z)) for x, y, z in zip(a, b, w)]
    # Lists past the fan-out that only a touch cuts.
    singles = [(int(x), int(y), 0.2) for x, y in zip(rng.integers(0, nodes, 40), rng.integers(0, nodes, 40))]
    return rng, *build(conns, singles, fan_out)


@pytest.mark.parametrize("amount", [0.0, 0.25, 0.3333, 1.0, 1e-6])
def test_reinforce_matches_the_model(amount):
    rng, engine, model = random_graph(3, 40, 150, 6)
    # Existing and new edges, self-pairs, repeated pairs and new nodes.
    pairs = [(int(x), int(y)) for x, y in zip(rng.integers(0, 45, 120), rng.integers(0, 45, 120))]
    pairs += [(7, 7), (3, 9), (3, 9), (100, 101)]
    engine.reinforce(pairs, amount)
    model.reinforce(pairs, amount)
    assert all_edges(engine, model) == model.edges(sorted(model.order, key=model.order.get))


def test_reinforce_rule_on_one_edge():
    engine = tmc.CognitiveGraphEngine()
    engine.batch_add_connections([(1, 2, 0.5)])
    engine.reinforce([(1, 2)], 0.5)  # w = 32767 / 65535 -> w + 0.5 * (1 - w)
    w = np.float32(32767) / np.float32(65535)
    q = int((w + np.float32(0.5) * (np.float32(1) - w)) * np.float32(65535))
    expected = float(np.float32(q) / np.float32(65535))
    assert engine.get_edges([1, 2]) == [(1, 2, expected), (2, 1, expected)]
    engine.reinforce([(2, 3)], 0.25)  # created from the amount, both ways
    created = float(np.float32(int(np.float32(0.25) * np.float32(65535))) / np.float32(65535))
    assert engine.get_edges([3]) == [(3, 2, created)]


def test_reinforce_cuts_only_the_touched_lists():
    engine, model = build(single_edges=[(1, n, 0.1 * n) for n in range(2, 7)] +
                          [(9, n, 0.5) for n in range(10, 16)], fan_out=3)
    engine.reinforce([(1, 20)], 0.9)
    model.reinforce([(1, 20)], 0.9)
    edges = all_edges(engine, model)
    assert edges == model.edges(sorted(model.order, key=model.order.get))
    assert [t for s, t, _ in edges if s == 1] == [20, 6, 5]  # strongest first, cut to 3
    assert len([1 for s, _, _ in edges if s == 9]) == 6  # untouched: stays long


@pytest.mark.parametrize(
    "pairs, amount, error",
    [
        ([(1, 2), (3, 4, 5)], 0.5, ValueError),
        ([(1, 2), (3,)], 0.5, ValueError),
        ([(1, 2), [3, 4]], 0.5, TypeError),
        ([(1, 2), ("a", 4)], 0.5, TypeError),
        ([(1, 2), (2**63, 4)], 0.5, OverflowError),
        ([(1, 2)], 1.5, ValueError),
        ([(1, 2)], -0.1, ValueError),
        ([(1, 2)], float("nan"), ValueError),
        ((1, 2), 0.5, TypeError),
    ],
)
def test_reinforce_is_all_or_nothing(pairs, amount, error):
    engine, model = build([(1, 2, 0.5), (3, 4, 0.25)])
    with pytest.raises(error):
        engine.reinforce(pairs, amount)
    assert all_edges(engine, model) == model.edges(sorted(model.order, key=model.order.get))
    assert engine.get_edges([5]) == []


# ---- decay_edges ----


@pytest.mark.parametrize(
    "factor, floor",
    [(0.5, 0.0), (0.9, 0.2), (1.0, 0.0), (0.0, 0.0), (0.7, 0.35), (0.3, 1.5), (0.8, float("inf")), (0.95, 1e-300)],
)
def test_decay_matches_the_model(factor, floor):
    _, engine, model = random_graph(11, 60, 300, 8)
    assert engine.decay_edges(factor, floor) == model.decay_edges(factor, floor)
    assert all_edges(engine, model) == model.edges(sorted(model.order, key=model.order.get))


def test_decay_then_reinforce_and_pagerank_follow_the_model():
    _, engine, model = random_graph(12, 80, 400, 10)
    for call in (lambda g: g.decay_edges(0.6, 0.1), lambda g: g.reinforce([(1, 2), (5, 60), (70, 70)], 0.4),
                 lambda g: g.decay_edges(0.9, 0.3)):
        call(engine)
        call(model)
    assert all_edges(engine, model) == model.edges(sorted(model.order, key=model.order.get))
    assert_close(engine.personalized_pagerank({1: 1.0, 5: 0.5}, tolerance=0),
                 model.pagerank({1: 1.0, 5: 0.5}, tolerance=0))


@pytest.mark.parametrize(
    "factor, floor, message",
    [
        (1.5, 0.0, r"factor 必须在 \[0, 1\] 之间"),
        (-0.5, 0.0, r"factor 必须在 \[0, 1\] 之间"),
        (float("nan"), 0.0, r"factor 必须在 \[0, 1\] 之间"),
        (0.5, -1.0, "floor 必须是非负数"),
        (0.5, float("nan"), "floor 必须是非负数"),
    ],
)
def test_decay_argument_errors_change_nothing(factor, floor, message):
    engine, model = build([(1, 2, 0.5), (3, 4, 0.25)])
    with pytest.raises(ValueError, match=message):
        engine.decay_edges(factor, floor)
    assert all_edges(engine, model) == model.edges(sorted(model.order, key=model.order.get))
