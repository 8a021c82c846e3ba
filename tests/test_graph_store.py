"""CognitiveGraphEngine store: construction, settings, edge insertion,
quantisation, fan-out pruning, argument conversion and 64-bit node ids.

Edges are observed through one propagation step from a single seed of 1.0
with decay 1.0 and threshold 0.0: every out-edge then reaches its target with
exactly its dequantised weight (zero-weight edges included)."""

import numpy as np
import pytest

import tovi_memory_core as tmc
from argument_errors import assert_raises
from graph_model import GraphModel, quantize


def out_edges(engine, node):
    """{target: stored weight} of `node`'s edges (a self-loop shows as node)."""
    scores = engine.propagate_activation({node: 1.0}, 1, 1.0, 0.0)
    edges = {t: round(s * 65535) for t, s in scores.items() if t != node}
    if scores[node] != 1.0:
        edges[node] = round((scores[node] - 1.0) * 65535)
    return edges


@pytest.fixture
def engine():
    return tmc.CognitiveGraphEngine()


def test_constructor_takes_no_keywords():
    # Positional arguments are among the binding errors of test_boundary.
    assert_raises(lambda: tmc.CognitiveGraphEngine(x=1), TypeError,
                  "CognitiveGraphEngine.__new__() got an unexpected keyword argument 'x'")


def test_new_engine_is_empty(engine):
    assert engine.propagate_activation({1: 1.0, 2: 0.5}, 3, 0.5, 0.01) == {1: 1.0, 2: 0.5}


@pytest.mark.parametrize(
    "weight",
    [0.5, 1.0, 1.5, 0.0, -3.0, -0.0, 0.3, 0.8, 0.9999999, 1 / 65535, 0.99 / 65535, 2 / 65535,
     float("inf"), float("-inf"), float("nan"), 1e39, 1e-45, 123.0],
)
def test_quantisation_truncates_and_clamps(engine, weight):
    engine.add_single_edge(1, 2, weight)
    assert out_edges(engine, 1) == {2: quantize(weight)}


def test_quantisation_landmarks():
    # The model's quantiser against values worked out by hand.
    assert [quantize(w) for w in (0.5, 1.0, 7.0, 0.0, -1.0, float("nan"), float("-inf"), 0.3)] == [
        32767, 65535, 65535, 0, 0, 0, 0, 19660]


def test_single_edge_is_one_directed_edge(engine):
    engine.add_single_edge(1, 2, 0.5)
    assert out_edges(engine, 1) == {2: 32767}
    assert out_edges(engine, 2) == {}


@pytest.mark.parametrize("first, second", [(0.3, 0.8), (0.8, 0.3)])
def test_repeated_edge_keeps_the_stronger_weight(engine, first, second):
    engine.add_single_edge(1, 2, first)
    engine.add_single_edge(1, 2, second)
    assert out_edges(engine, 1) == {2: 52428}


def test_batch_adds_both_directions_and_self_loops_once(engine):
    engine.batch_add_connections([(1, 2, 0.5), (7, 7, 0.4), (2, 1, 0.25)])
    assert out_edges(engine, 1) == {2: 32767}
    assert out_edges(engine, 2) == {1: 32767}
    assert out_edges(engine, 7) == {7: quantize(0.4)}


def test_batch_prunes_to_the_strongest(engine):
    engine.configure(100, 2)
    engine.batch_add_connections([(1, 2, 0.1), (1, 3, 0.9), (1, 4, 0.5)])
    assert out_edges(engine, 1) == {3: quantize(0.9), 4: 32767}
    for node in (2, 3, 4):
        assert list(out_edges(engine, node)) == [1]


def test_pruning_ties_keep_the_earlier_edge(engine):
    # Weights that quantise to exactly 100, 300 and 300.
    w100, w300 = 100.5 / 65535, 300.5 / 65535
    assert (quantize(w100), quantize(w300)) == (100, 300)
    for target, w in ((5, w100), (6, w300), (7, w300)):
        engine.add_single_edge(1, target, w)
    engine.configure(10000, 1)
    assert len(out_edges(engine, 1)) == 3  # configure does not prune
    engine.batch_add_connections([])
    assert out_edges(engine, 1) == {6: 300}


def test_pruning_ties_prefer_first_insertion_over_overwrite(engine):
    # 5 first at 0.2, then 6 at 0.5, then 5 raised to 0.5 in place: 5 stays first.
    engine.add_single_edge(1, 5, 0.2)
    engine.add_single_edge(1, 6, 0.5)
    engine.add_single_edge(1, 5, 0.5)
    engine.configure(0, 1)
    engine.batch_add_connections([])
    assert out_edges(engine, 1) == {5: 32767}


def test_fan_out_zero_empties_every_list(engine):
    engine.batch_add_connections([(1, 2, 0.5), (2, 3, 0.5)])
    engine.configure(0, 0)
    engine.batch_add_connections([])
    assert engine.propagate_activation({1: 1.0, 2: 1.0}, 3, 1.0, 0.0) == {1: 1.0, 2: 1.0}


def test_clear_graph_keeps_settings(engine):
    engine.clear_graph()  # on an empty engine
    engine.configure(5, 1)
    engine.batch_add_connections([(1, 2, 0.5)])
    assert engine.clear_graph() is None
    assert out_edges(engine, 1) == {}
    engine.batch_add_connections([(1, 2, 0.5), (1, 3, 0.9)])
    assert out_edges(engine, 1) == {3: quantize(0.9)}


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((-1, 5), OverflowError, None),
        ((5, -1), OverflowError, None),
        ((2**64, 5), OverflowError, None),
        ((1.5, 5), TypeError, "argument 'max_active_nodes': "),
        ((5, "3"), TypeError, "argument 'max_fan_out': "),
    ],
)
def test_configure_errors_change_nothing(engine, args, exc, message):
    engine.configure(7, 1)
    assert_raises(lambda: engine.configure(*args), exc, message)
    engine.batch_add_connections([(1, 2, 0.5), (1, 3, 0.9)])
    assert out_edges(engine, 1) == {3: quantize(0.9)}


def test_configure_accepts_extremes_and_keywords(engine):
    assert engine.configure(max_fan_out=2**64 - 1, max_active_nodes=0) is None
    engine.batch_add_connections([(1, n, 0.5) for n in range(2, 40)])
    assert len(out_edges(engine, 1)) == 38


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (("a", 2, 0.5), TypeError, "argument 'src': "),
        ((1, 2.0, 0.5), TypeError, "argument 'tgt': "),
        ((1, 2, "0.5"), TypeError, "argument 'weight': "),
        ((2**63, 2, 0.5), OverflowError, None),
        ((1, -(2**63) - 1, 0.5), OverflowError, None),
    ],
)
def test_add_single_edge_errors_change_nothing(engine, args, exc, message):
    assert_raises(lambda: engine.add_single_edge(*args), exc, message)
    assert engine.propagate_activation({1: 1.0}, 1, 1.0, 0.0) == {1: 1.0}


class Weight:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


@pytest.mark.parametrize(
    "connections, exc, message",
    [
        ("abc", TypeError, "argument 'connections': Can't extract `str` to `Vec`"),
        ({(1, 2, 0.5): 1}, TypeError, "argument 'connections': 'dict' object cannot be converted to 'Sequence'"),
        ((c for c in [(1, 2, 0.5)]), TypeError, "argument 'connections': 'generator' object cannot be converted to 'Sequence'"),
        ([[1, 2, 0.5]], TypeError, "argument 'connections': 'list' object cannot be converted to 'PyTuple'"),
        ([(1, 2, 0.5), (1, 2)], ValueError, "expected tuple of length 3, but got tuple of length 2"),
        ([(1, 2, 0.5), (3, "x", 0.1)], TypeError, "argument 'connections': "),
        ([(1, 2, 0.5), (3, 4, None)], TypeError, "argument 'connections': "),
        ([(1, 2, 0.5), (2**63, 4, 0.1)], OverflowError, None),
    ],
)
def test_batch_errors_leave_the_graph_untouched(engine, connections, exc, message):
    assert_raises(lambda: engine.batch_add_connections(connections), exc, message)
    assert engine.propagate_activation({1: 1.0, 2: 1.0}, 1, 1.0, 0.0) == {1: 1.0, 2: 1.0}


def test_batch_accepts_tuples_of_number_likes(engine):
    engine.batch_add_connections(((True, np.int64(2), Weight(0.5)), (3, 4, np.float32(0.25))))
    assert out_edges(engine, 1) == {2: 32767}
    assert out_edges(engine, 4) == {3: quantize(0.25)}


@pytest.mark.parametrize("method", ["add_single_edge", "batch"])
def test_ids_keep_all_64_bits(engine, method):
    big = [2**32 + 1, 1, -(2**63), 2**63 - 1, -1, 2**32 - 1, -(2**31) - 1]
    if method == "batch":
        engine.configure(0, 100)
        engine.batch_add_connections([(0, n, (i + 1) / 10) for i, n in enumerate(big)])
        for i, n in enumerate(big):
            assert out_edges(engine, n) == {0: quantize((i + 1) / 10)}
    else:
        for i, n in enumerate(big):
            engine.add_single_edge(0, n, (i + 1) / 10)
    assert out_edges(engine, 0) == {n: quantize((i + 1) / 10) for i, n in enumerate(big)}


def test_reentrant_calls_meet_the_access_flag(engine):
    class Grabby:
        def __init__(self, action):
            self.action = action

        def __float__(self):
            self.action()
            return 0.5

    # A mutating call holds the engine exclusively while converting.
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        engine.add_single_edge(1, 2, Grabby(engine.get_manifest))
    # Propagation holds it shared: reading is fine, writing is refused.
    with pytest.raises(RuntimeError, match="Already borrowed"):
        engine.propagate_activation({1: Grabby(lambda: engine.add_single_edge(5, 6, 1.0))}, 1, 0.5, 0.01)
    scores = engine.propagate_activation({1: Grabby(engine.get_manifest)}, 1, 0.5, 0.01)
    assert scores == {1: 0.5}
    engine.add_single_edge(1, 2, 1.0)
    assert out_edges(engine, 1) == {2: 65535}


def test_rebuilt_graph_after_clear_matches_model():
    rng = np.random.default_rng(5)
    engine = tmc.CognitiveGraphEngine()
    engine.batch_add_connections([(1, 2, 0.5)] * 3)
    engine.clear_graph()
    model = GraphModel(max_fan_out=3)
    engine.configure(0, 3)
    connections = [(int(a), int(b), float(w)) for a, b, w in
                   zip(rng.integers(0, 30, 300), rng.integers(0, 30, 300), rng.random(300))]
    engine.batch_add_connections(connections)
    model.batch_add_connections(connections)
    for node in range(30):
        edges = {t: q for t, q in model.adj.get(node, [])}
        got = out_edges(engine, node)
        if node in edges and edges[node] == 0:
            got[node] = 0  # a zero-weight self-loop cannot be seen this way
        assert got == edges
