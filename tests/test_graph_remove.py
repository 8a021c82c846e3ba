"""CognitiveGraphEngine.remove_nodes and get_edges: removal against the
independent model (lists, node order and propagation bit for bit), re-added
ids, stored weights read back, argument errors and re-entrant conversion."""

import numpy as np
import pytest

import tovi_memory_core as tmc
from argument_errors import assert_raises
from graph_model import F32, GraphModel, bits, dequantize, quantize


def random_pair(seed, nodes, connections, singles, fan_out=6):
    """An engine and its model built from the same random batch and single
    edges; the batch prunes, the single edges leave lists unpruned."""
    rng = np.random.default_rng(seed)
    engine, model = tmc.CognitiveGraphEngine(), GraphModel(max_fan_out=fan_out)
    engine.configure(10000, fan_out)
    ids = rng.choice(np.arange(-(2**40), 2**40, 2**25), nodes, replace=False).tolist()  # wide, unordered
    batch = [(ids[a], ids[b], float(w)) for a, b, w in
             zip(rng.integers(0, nodes, connections), rng.integers(0, nodes, connections), rng.random(connections))]
    engine.batch_add_connections(batch)
    model.batch_add_connections(batch)
    for a, b, w in zip(rng.integers(0, nodes, singles), rng.integers(0, nodes, singles), rng.random(singles)):
        engine.add_single_edge(ids[a], ids[b], float(w))
        model.add_single_edge(ids[a], ids[b], float(w))
    return engine, model, ids


def assert_same_as_model(engine, model, queried):
    """Every list through get_edges, and propagations whose sums take many
    contributions per target (threshold 0 keeps every one), bit for bit."""
    assert engine.get_edges(queried) == model.edges(queried)
    nodes = list(model.order)
    rng = np.random.default_rng(len(nodes))
    for seeds, call in [
        ({n: 1.0 for n in nodes}, (1, 0.5, 0.0)),
        ({n: float(s) for n, s in zip(rng.choice(nodes, min(20, len(nodes)), replace=False).tolist(),
                                      rng.random(20))}, (4, 0.7, 0.001)),
    ] if nodes else []:
        assert bits(engine.propagate_activation(seeds, *call)) == bits(model.propagate(seeds, *call))


def removal_sets(ids, rng):
    return {
        "one node": [ids[0]],
        "repeated and unknown ids": [ids[1], 7, ids[1], ids[2], -(2**63), ids[2]],
        "a tenth": rng.choice(ids, len(ids) // 10, replace=False).tolist(),
        "all but one": ids[1:],
        "everything": ids + [12345],
        "nothing known": [1, 2, 3],
        "empty": [],
    }


@pytest.mark.parametrize("case", list(removal_sets(list(range(10)), np.random.default_rng(0))))
def test_removal_matches_the_model(case):
    engine, model, ids = random_pair(1, 300, 2000, 400)
    removed = removal_sets(ids, np.random.default_rng(2))[case]
    assert engine.remove_nodes(removed) == model.remove_nodes(removed)
    # Removed nodes included: they have no edges, and no edge names them.
    assert_same_as_model(engine, model, ids + removed[:3] + ids[:5])
    assert not {t for _, t, _ in engine.get_edges(ids)} & set(removed)
    # A removed node given as a seed is a stranger to the graph: kept as
    # given and spreading nothing.
    seeds = {n: 1.0 for n in removed[:5]} | {n: 0.5 for n in list(model.order)[:5]}
    assert bits(engine.propagate_activation(seeds, 2, 0.5, 0.01)) == bits(model.propagate(seeds, 2, 0.5, 0.01))


def test_removed_ids_come_back_as_new_nodes_at_the_end():
    # Rounds of removal and insertion, removed ids coming back: each returns
    # with an empty list and takes the last place in propagation order.
    engine, model, ids = random_pair(3, 200, 1200, 300)
    rng = np.random.default_rng(4)
    for _ in range(4):
        gone = rng.choice(ids, 25, replace=False).tolist()
        assert engine.remove_nodes(gone) == model.remove_nodes(gone)
        assert engine.get_edges(gone) == []
        for a, b, w in zip(rng.choice(ids, 150).tolist(), rng.choice(ids, 150).tolist(), rng.random(150)):
            engine.add_single_edge(a, b, float(w))
            model.add_single_edge(a, b, float(w))
        batch = [(a, b, float(w)) for a, b, w in zip(rng.choice(gone, 30).tolist(), rng.choice(ids, 30).tolist(),
                                                     rng.random(30))]
        engine.batch_add_connections(batch)
        model.batch_add_connections(batch)
        assert_same_as_model(engine, model, ids)


def test_order_of_survivors_decides_the_sums():
    # 3 and 4 both feed 9 with values whose float32 sum depends on the order
    # of addition: 1 + 2**-24 + 2**-24 is 1 one way and 1 + 2**-23 the other.
    engine, model = tmc.CognitiveGraphEngine(), GraphModel()
    for graph in (engine, model):
        graph.add_single_edge(3, 9, 1.0)  # 3 enters first, 4 second
        graph.add_single_edge(4, 9, 1.0)
        graph.add_single_edge(5, 9, 1.0)
        graph.add_single_edge(3, 1, 1.0)
    assert engine.remove_nodes([1, 4]) == model.remove_nodes([1, 4]) == 2
    for graph in (engine, model):
        graph.add_single_edge(4, 9, 1.0)  # 4 comes back after 3 and 5
    seeds = {3: float(2**-24), 4: 1.0, 5: float(2**-24)}
    got = engine.propagate_activation(seeds, 1, 1.0, 0.0)
    assert bits(got) == bits(model.propagate(seeds, 1, 1.0, 0.0))
    # The order matters here: 2**-24 + 2**-24 + 1 in entry order.
    assert got[9] == float(F32(F32(2**-24) + F32(2**-24)) + F32(1.0))


def test_large_graph_on_the_parallel_path():
    # Enough edges per step for the worker pool; pools compacted by removal.
    engine, model, ids = random_pair(5, 3000, 25000, 0, fan_out=20)
    gone = np.random.default_rng(6).choice(ids, 900, replace=False).tolist()
    assert engine.remove_nodes(gone) == model.remove_nodes(gone)
    seeds = {n: 0.9 for n in model.order}
    assert bits(engine.propagate_activation(seeds, 2, 0.5, 0.0)) == bits(model.propagate(seeds, 2, 0.5, 0.0))
    assert engine.get_edges(ids) == model.edges(ids)


def test_get_edges_reads_every_stored_weight_back():
    engine = tmc.CognitiveGraphEngine()
    weights = np.arange(65536, dtype=np.float64) / 65535  # lands on every 16-bit value or its neighbour
    for target, w in enumerate(weights.tolist()):
        engine.add_single_edge(-1, target, w)
    got = engine.get_edges([-1])
    assert [(s, t) for s, t, _ in got] == [(-1, t) for t in range(65536)]
    expected = [float(F32(quantize(w)) / F32(65535.0)) for w in weights.tolist()]
    assert [w for _, _, w in got] == expected
    assert all(float(F32(w)) == w for _, _, w in got)
    assert {quantize(w) for w in weights.tolist()} == set(range(65536))
    assert expected[65535] == 1.0 and expected[32767] == float(dequantize(32767)) != 0.5


def test_get_edges_order_repeats_and_unknown_ids():
    engine = tmc.CognitiveGraphEngine()
    engine.configure(0, 2)
    engine.add_single_edge(5, 6, 1.0)
    engine.add_single_edge(5, 7, 0.25)
    engine.add_single_edge(5, 8, 0.5)
    engine.add_single_edge(6, 6, 0.0)
    one, quarter, half = 1.0, float(dequantize(quantize(0.25))), float(dequantize(quantize(0.5)))
    assert engine.get_edges(ids=[6, 99, 5, 6]) == [(6, 6, 0.0), (5, 6, one), (5, 7, quarter), (5, 8, half), (6, 6, 0.0)]
    assert engine.get_edges(np.array([8, 7], dtype=np.int64)) == [] and engine.get_edges(()) == []
    engine.batch_add_connections([])  # pruning: strongest first
    assert engine.get_edges([5]) == [(5, 6, one), (5, 8, half)]


@pytest.mark.parametrize(
    "ids, exc, message",
    [
        ([1, "x"], TypeError, "argument 'ids': "),
        ([1, 2.0], TypeError, "argument 'ids': "),
        ([1, 2**63], OverflowError, None),
        ([2, -(2**63) - 1], OverflowError, None),
        ("12", TypeError, "argument 'ids': "),
        (5, TypeError, "argument 'ids': "),
        (None, TypeError, "argument 'ids': "),
        ({1: 2}, TypeError, "argument 'ids': "),
    ],
)
def test_argument_errors_change_nothing(ids, exc, message):
    engine = tmc.CognitiveGraphEngine()
    engine.batch_add_connections([(1, 2, 0.5), (2, 3, 1.0)])
    before = engine.get_edges([1, 2, 3])
    assert_raises(lambda: engine.remove_nodes(ids), exc, message)
    assert_raises(lambda: engine.get_edges(ids), exc, message)
    assert engine.get_edges([1, 2, 3]) == before
    assert engine.remove_nodes(ids=np.array([2], dtype=np.int64)) == 4  # the graph was whole


class CallingIds:
    """A sequence of ids whose iteration calls back into the engine."""

    def __init__(self, ids, callback):
        self.ids, self.callback = ids, callback

    def __len__(self):
        return len(self.ids)

    def __getitem__(self, i):
        item = self.ids[i]  # IndexError ends the iteration
        self.callback()
        return item


def test_reentrant_calls_during_conversion():
    engine = tmc.CognitiveGraphEngine()
    engine.batch_add_connections([(1, 2, 0.5), (2, 3, 1.0)])
    before = engine.get_edges([1, 2, 3])
    # Removal holds the engine exclusively from before the conversion.
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        engine.remove_nodes(CallingIds([1, 2], lambda: engine.get_edges([1])))
    assert engine.get_edges([1, 2, 3]) == before
    # Reading holds it shared: reads combine, a removal is refused.
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        engine.get_edges(CallingIds([1], lambda: engine.remove_nodes([2])))
    seen = []
    assert engine.get_edges(CallingIds([2], lambda: seen.append(engine.get_edges([1])))) == before[1:3]
    assert seen == [before[:1]]
    assert engine.remove_nodes([2]) == 4  # the flag was released
