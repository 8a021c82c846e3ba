"""propagate_activation: the rules step by step, argument conversion, an
independent float32 model on random graphs, and bit-identical results across
repeated calls, thread counts and fork."""

import _thread
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tovi_memory_core as tmc
from argument_errors import assert_raises
from forked import in_forked_child
from graph_model import F32, GraphModel, bits


def pair_engine():
    engine = tmc.CognitiveGraphEngine()
    engine.batch_add_connections([(1, 2, 1.0)])
    return engine


@pytest.mark.parametrize(
    "steps, expected",
    [(0, {1: 1.0}), (1, {1: 1.0, 2: 0.5}), (2, {1: 1.25, 2: 1.0}), (3, {1: 1.75, 2: 1.625}),
     (4, {1: 2.0, 2: 2.0}), (50, {1: 2.0, 2: 2.0}), (2**64 - 1, {1: 2.0, 2: 2.0})],
)
def test_pair_of_opposite_edges(steps, expected):
    assert pair_engine().propagate_activation({1: 1.0}, steps, 0.5, 0.01) == expected


def test_seeds_are_copied_as_32_bit_values_without_filtering():
    seeds = {1: 0.1, 5: -3.0, 6: 1e39, 7: 3.0, 8: float("-inf"), 9: 1e-50}
    result = pair_engine().propagate_activation(seeds, 0, 0.5, 0.01)
    assert result == {1: 0.10000000149011612, 5: -3.0, 6: float("inf"), 7: 3.0, 8: float("-inf"), 9: 0.0}
    nan = pair_engine().propagate_activation({3: float("nan")}, 5, 0.5, 0.01)
    assert list(nan) == [3] and nan[3] != nan[3]


def test_layer_limit_zero_returns_the_seeds():
    assert pair_engine().propagate_activation({1: 1.0}, 3, 0.5, 0.01, 0) == {1: 1.0}


def test_seeds_below_threshold_do_not_spread():
    assert pair_engine().propagate_activation({1: 0.009, 2: 0.0}, 3, 0.5, 0.01) == {1: F32(0.009), 2: 0.0}


@pytest.mark.parametrize("limit, spreaders", [(2, {1, 3}), (1, {1}), (3, {1, 3, 4}), (None, {1, 3, 4})])
def test_layer_limit_keeps_the_highest_scores(limit, spreaders):
    engine = tmc.CognitiveGraphEngine()
    for node in (1, 3, 4):
        engine.add_single_edge(node, node + 100, 1.0)
    result = engine.propagate_activation({1: 1.0, 3: 0.9, 4: 0.8}, 1, 0.5, 0.01, limit)
    assert {t - 100 for t in result if t > 100} == spreaders


@pytest.mark.parametrize("limit, spreaders", [(1, {-7}), (2, {-7, 3}), (3, {-7, 3, 10})])
def test_ties_at_the_cut_go_to_the_smaller_id(limit, spreaders):
    engine = tmc.CognitiveGraphEngine()
    for node in (10, 3, -7, 12):  # inserted out of id order
        engine.add_single_edge(node, node + 1000, 1.0)
    result = engine.propagate_activation({10: 0.5, 3: 0.5, 12: 0.25, -7: 0.5}, 1, 0.5, 0.01, limit)
    assert {t - 1000 for t in result if t > 500} == spreaders


@pytest.mark.parametrize("limit", [1, 3, 5, 6, 8, 9, 11])
def test_cut_orders_every_kind_of_score(limit):
    # Negative, signed-zero, infinite and tied scores, all active under a
    # threshold of -inf; each node reports whether it spread.
    seeds = {1: -0.0, 2: 0.0, 3: -1.5, 4: float("inf"), 5: float("-inf"), 6: 1e-40, 7: -1e-40,
             8: 0.5, 9: 0.5, 10: -1.5, -11: 3e38}
    engine = tmc.CognitiveGraphEngine()
    model = GraphModel()
    for node in seeds:
        engine.add_single_edge(node, node + 1000, 1.0)
        model.add_single_edge(node, node + 1000, 1.0)
    call = (seeds, 1, 1.0, float("-inf"), limit)
    assert bits(engine.propagate_activation(*call)) == bits(model.propagate(*call[:4], layer_limit=limit))


@pytest.mark.parametrize(
    "seed, expected_target",
    [(0.014, F32(F32(0.014) * F32(0.5))), (0.012, F32(F32(0.012) * F32(0.5))), (0.009, None), (0.01, F32(0.005))],
)
def test_contributions_are_kept_down_to_half_the_threshold(seed, expected_target):
    engine = tmc.CognitiveGraphEngine()
    engine.add_single_edge(1, 5, 1.0)
    result = engine.propagate_activation({1: seed}, 1, 0.5, 0.01)
    expected = {1: float(F32(seed))}
    if expected_target is not None:
        expected[5] = float(expected_target)
    assert result == expected
    # A target below the threshold is kept but does not spread on.
    engine.add_single_edge(5, 6, 1.0)
    assert 6 not in engine.propagate_activation({1: seed}, 2, 0.5, 0.01)


def test_contribution_just_below_half_threshold_is_dropped():
    engine = tmc.CognitiveGraphEngine()
    engine.add_single_edge(1, 5, 0.5)  # 32767 / 65535 is just below 0.5
    assert engine.propagate_activation({1: 0.02}, 1, 0.5, 0.01) == {1: float(F32(0.02))}


def test_unknown_seeds_and_the_ceiling():
    engine = pair_engine()
    result = engine.propagate_activation({2: 3.0, 99: 3.0, 1: 0.0}, 1, 0.5, 0.01)
    assert result == {2: 3.0, 99: 3.0, 1: 1.5}
    # A seed above 2.0 that receives energy comes back as 2.0; a NaN or
    # infinite one too.
    assert engine.propagate_activation({1: 1.0, 2: 3.0}, 1, 0.5, 0.01) == {1: 2.0, 2: 2.0}
    assert engine.propagate_activation({1: 1.0, 2: float("nan")}, 1, 0.5, 0.01) == {1: 1.0, 2: 2.0}
    assert engine.propagate_activation({1: float("inf")}, 1, 0.5, 0.01) == {1: float("inf"), 2: 2.0}


def test_sources_keep_their_scores_and_sums_are_not_capped_within_a_step():
    engine = tmc.CognitiveGraphEngine()
    for source in range(1, 6):
        engine.add_single_edge(source, 100, 1.0)
    result = engine.propagate_activation({s: 0.3 for s in range(1, 6)}, 1, 1.0, 0.01)
    assert result[100] == 1.5 and all(result[s] == float(F32(0.3)) for s in range(1, 6))
    result = engine.propagate_activation({s: 1.0 for s in range(1, 6)}, 1, 1.0, 0.01)
    assert result[100] == 2.0


@pytest.mark.parametrize("decay, threshold", [(0.0, 0.01), (-0.5, 0.01), (-0.5, -1.0), (0.5, -0.0), (1e30, 0.01)])
def test_unusual_decay_and_threshold_follow_the_model(decay, threshold):
    connections = [(1, 2, 1.0), (2, 3, 0.25), (3, 1, 0.0)]
    engine = tmc.CognitiveGraphEngine()
    engine.batch_add_connections(connections)
    model = GraphModel()
    model.batch_add_connections(connections)
    seeds = {1: 1.0, 3: -0.5}
    assert bits(engine.propagate_activation(seeds, 3, decay, threshold)) == bits(model.propagate(seeds, 3, decay, threshold))


def test_default_layer_limit():
    engine = tmc.CognitiveGraphEngine()
    engine.batch_add_connections([(0, n, 1.0) for n in range(1, 10002)])
    seeds = {n: 1.0 for n in range(1, 10002)}
    omitted = engine.propagate_activation(seeds, 1, 0.5, 0.01)
    assert omitted[0] == 2.0 and len(omitted) == 10002
    assert engine.propagate_activation(seeds, 1, 0.5, 0.01, None) == omitted
    assert engine.propagate_activation(seeds, 1, 0.5, 0.01, max_active_nodes_per_layer=10000) == omitted
    engine.configure(1, 1)  # the engine's own setting is not the layer limit
    # 10001 nodes are active; with the limit 10000 one of them does not spread.
    small = {n: 1e-5 for n in range(1, 10002)}
    assert engine.propagate_activation(small, 1, 1.0, 0.0)[0] < engine.propagate_activation(small, 1, 1.0, 0.0, 10001)[0]


def test_keywords_and_a_new_dict_each_call():
    engine = pair_engine()
    seeds = {1: 1.0}
    first = engine.propagate_activation(initial_scores=seeds, steps=1, decay=0.5, min_threshold=0.01)
    second = engine.propagate_activation(seeds, 1, 0.5, 0.01)
    assert first == second == {1: 1.0, 2: 0.5} and first is not second and seeds == {1: 1.0}


class Sneaky:
    """A float whose conversion changes the dict being read."""

    def __init__(self, target, grow):
        self.target, self.grow = target, grow

    def __float__(self):
        if self.grow:
            self.target[len(self.target) + 100] = 1.0
        return 0.5


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (([(1, 1.0)], 1, 0.5, 0.01), TypeError, "argument 'initial_scores': 'list' object cannot be converted to 'PyDict'"),
        (({1: "x"}, 1, 0.5, 0.01), TypeError, "argument 'initial_scores': "),
        (({"a": 1.0}, 1, 0.5, 0.01), TypeError, "argument 'initial_scores': "),
        (({2**63: 1.0}, 1, 0.5, 0.01), OverflowError, None),
        (({1: 1.0}, -1, 0.5, 0.01), OverflowError, None),
        (({1: 1.0}, 1.0, 0.5, 0.01), TypeError, "argument 'steps': "),
        (({1: 1.0}, 1, "0.5", 0.01), TypeError, "argument 'decay': "),
        (({1: 1.0}, 1, 0.5, None), TypeError, "argument 'min_threshold': "),
        (({1: 1.0}, 1, 0.5, 0.01, -1), OverflowError, None),
        (({1: 1.0}, 1, 0.5, 0.01, 2.5), TypeError, "argument 'max_active_nodes_per_layer': "),
    ],
)
def test_argument_errors(args, exc, message):
    assert_raises(lambda: pair_engine().propagate_activation(*args), exc, message)


def test_dict_changed_while_converting_is_an_internal_fault():
    seeds = {1: 1.0}
    seeds[2] = Sneaky(seeds, grow=True)
    with pytest.raises(BaseException, match="dictionary changed size during iteration") as info:
        pair_engine().propagate_activation(seeds, 1, 0.5, 0.01)
    assert not isinstance(info.value, Exception)


def random_case(seed, nodes, connections, fan_out, weights=None, id_scale=1, with_model=True):
    rng = np.random.default_rng(seed)
    ids = rng.permutation(nodes) * id_scale - (nodes * id_scale) // 3
    a = rng.integers(0, nodes, connections)
    b = rng.integers(0, nodes, connections)
    w = rng.choice(weights, connections) if weights is not None else rng.random(connections)
    conns = [(int(ids[i]), int(ids[j]), float(x)) for i, j, x in zip(a, b, w)]
    engine = tmc.CognitiveGraphEngine()
    engine.configure(0, fan_out)
    model = GraphModel(fan_out)
    engine.batch_add_connections(conns)
    if with_model:
        model.batch_add_connections(conns)
    # A few single edges past the fan-out limit, and some that repeat.
    for i in range(min(50, connections)):
        src, tgt = int(ids[a[i]]), int(ids[(a[i] * 7 + i) % nodes])
        engine.add_single_edge(src, tgt, float(w[i]) * 0.9)
        model.add_single_edge(src, tgt, float(w[i]) * 0.9)
    return rng, ids, engine, model


@pytest.mark.parametrize(
    "seed, nodes, connections, fan_out, weights, id_scale, steps, decay, threshold, limit",
    [
        (1, 60, 400, 20, None, 1, 3, 0.5, 0.01, 10000),
        (2, 300, 3000, 8, None, 2**33, 4, 0.7, 0.001, 40),  # ids beyond 32 bits, cuts every step
        (3, 200, 2000, 5, [0.25, 0.5, 1.0], 3, 5, 0.5, 0.01, 17),  # many equal scores at the cut
        (4, 500, 5000, 30, None, 1, 2, 1.0, 0.0, 10000),
    ],
)
def test_random_graphs_match_the_model(seed, nodes, connections, fan_out, weights, id_scale, steps, decay,
                                       threshold, limit):
    rng, ids, engine, model = random_case(seed, nodes, connections, fan_out, weights, id_scale)
    seed_ids = rng.choice(ids, 25, replace=False)
    scores = rng.choice([0.25, 0.5, 1.0], 25) if weights is not None else rng.random(25)
    seeds = {int(n): float(s) for n, s in zip(seed_ids, scores)}
    seeds[10**15] = 0.75  # unknown to the graph, takes part in the cut
    expected = bits(model.propagate(seeds, steps, decay, threshold, limit))
    assert bits(engine.propagate_activation(seeds, steps, decay, threshold, limit)) == expected


LARGE = dict(seed=7, nodes=20000, connections=120000, fan_out=20)
LARGE_CALL = (3, 0.9, 0.001)


@pytest.fixture(scope="module")
def large_case():
    # Large enough for steps to run on the worker pool (tens of thousands of
    # active edges per step).
    rng, ids, engine, model = random_case(**LARGE)
    seeds = {int(n): float(s) for n, s in zip(rng.choice(ids, 400, replace=False), rng.random(400))}
    return engine, model, seeds


def test_parallel_steps_match_the_model(large_case):
    engine, model, seeds = large_case
    expected = bits(model.propagate(seeds, *LARGE_CALL, 6000))
    assert bits(engine.propagate_activation(seeds, *LARGE_CALL, 6000)) == expected


def test_repeated_calls_are_bit_identical(large_case):
    engine, _, seeds = large_case
    first = bits(engine.propagate_activation(seeds, *LARGE_CALL))
    for _ in range(3):
        assert bits(engine.propagate_activation(seeds, *LARGE_CALL)) == first


CHILD = textwrap.dedent(
    """
    import os, sys
    sys.path[:0] = {paths!r}
    import test_propagation as t
    os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
    rng, ids, engine, model = t.random_case(**t.LARGE, with_model=False)
    seeds = {{int(n): float(s) for n, s in zip(rng.choice(ids, 400, replace=False), rng.random(400))}}
    print(repr(t.bits(engine.propagate_activation(seeds, *t.LARGE_CALL))))
    """
)


def test_one_cpu_gives_the_same_bits(large_case):
    engine, _, seeds = large_case
    here = bits(engine.propagate_activation(seeds, *LARGE_CALL))
    paths = [os.path.dirname(__file__)] + sys.path
    out = subprocess.run([sys.executable, "-c", CHILD.format(paths=paths)], capture_output=True, text=True,
                         timeout=120, env={**os.environ, "PYTHONPATH": os.pathsep.join(paths)})
    assert out.returncode == 0, out.stderr
    assert eval(out.stdout) == here


# The fork happens while the pool's workers are still alive, on purpose; Python 3.12 and
# later warn about exactly that.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_forked_child_propagates(large_case):
    engine, _, seeds = large_case
    expected = repr(bits(engine.propagate_activation(seeds, *LARGE_CALL)))  # the pool exists now
    twice = in_forked_child(lambda: repr(bits(engine.propagate_activation(seeds, *LARGE_CALL))) + "|" +
                            repr(bits(engine.propagate_activation(seeds, *LARGE_CALL))))
    assert twice == expected + "|" + expected


@pytest.mark.usefixtures("ctrl_c")
def test_endless_propagation_lets_other_threads_run_and_stops_on_ctrl_c():
    # Negative decay and no threshold keep a cycle's scores changing, so
    # only the step count ends the loop: 2**64 - 1 steps never finish.
    engine = tmc.CognitiveGraphEngine()
    engine.batch_add_connections([(1, 2, 0.5), (2, 3, 0.5), (3, 1, 0.5)])
    ticks = []

    def other_thread():
        for _ in range(20):
            ticks.append(1)
            time.sleep(0.005)
        _thread.interrupt_main()

    worker = threading.Thread(target=other_thread)
    worker.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            engine.propagate_activation({1: 1.0}, 2**64 - 1, float("-inf"), float("-inf"))
    finally:
        worker.join()
    assert len(ticks) == 20
    # The engine was let go: it can be changed and read again.
    engine.add_single_edge(3, 4, 1.0)
    assert set(engine.propagate_activation({1: 1.0}, 1, 0.5, 0.01)) == {1, 2, 3}
