"""Associative recall: the recall's best anchors seed a propagation over the
graph, and the final ranking adds the weighted activation to each anchor's
recall score. Checked against a Python model of the three stages: recall
scores from the float32 model of test_recall, the activation from
propagate_activation itself (stage 2 is defined as its result), and the
final sum rounded to float32 at each step."""

import _thread
import math
import threading
import time

import numpy as np
import pytest

import tovi_memory_core as core
from argument_errors import assert_raises
from float32_reference import reference_scores
from index_twins import key
from test_recall import NOW, Memory, model_scores

f32 = np.float32
G = core.CognitiveGraphEngine
S = core.SemanticVectorIndex


def order(score, row):
    """The recall's order: higher first, NaN last, equal scores by row."""
    nan = math.isnan(score)
    return (nan, 0.0 if nan else -float(score), row)


def model_associative(memory, graph, query, k, seed_count=10, spread_steps=2, spread_decay=0.5,
                      spread_threshold=0.01, association=0.5, now=NOW, among=None, tag=None, **weights):
    r = reference_scores(query, memory.vectors)
    rows = model_scores(r, memory.importances, memory.times, now, **weights)
    matching = [i for i in range(len(rows))
                if (among is None or int(memory.ids[i]) in among) and (tag is None or memory.tags[i] == tag)]
    ranked = sorted(matching, key=lambda i: order(rows[i][0], i))
    seeds = {}
    for i in ranked[:seed_count]:
        seeds.setdefault(int(memory.ids[i]), float(rows[i][0]))   # the best score of a repeated id
    a = graph.propagate_activation(seeds, spread_steps, spread_decay, spread_threshold)
    hits = []
    for i in matching:
        activation = f32(a.get(int(memory.ids[i]), 0.0))
        with np.errstate(all="ignore"):
            final = f32(rows[i][0] + f32(f32(association) * activation))
        hits.append((order(final, i), (int(memory.ids[i]), final) + tuple(rows[i]) + (activation,)))
    hits.sort(key=lambda hit: hit[0])
    return [tuple(key(v) if j else v for j, v in enumerate(hit)) for _, hit in hits[:k]]


def exact(hits):
    return [tuple(key(v) if j else v for j, v in enumerate(hit)) for hit in hits]


def graph_of(memory, edges, seed):
    """A graph over the anchors' ids (and ids of no anchor), `edges` random
    connections both ways."""
    rng = np.random.default_rng(seed)
    graph = G()
    ids = [int(i) for i in memory.ids] + [10**12 + i for i in range(20)]
    pairs = [(ids[a], ids[b], float(w)) for a, b, w in
             zip(rng.integers(0, len(ids), edges), rng.integers(0, len(ids), edges), rng.random(edges))]
    if pairs:
        graph.batch_add_connections(pairs)
    return graph


@pytest.fixture(scope="module")
def memory():
    return Memory()


@pytest.fixture(scope="module")
def graphs(memory):
    # None: no edges at all (the seeds are still their own activation);
    # sparse: a few neighbours reached; dense: most top anchors reached, so
    # the first pass rarely holds k unreached anchors.
    return {"none": G(), "sparse": graph_of(memory, 60, 1), "dense": graph_of(memory, 3000, 2)}


CASES = [
    ("none", dict()),
    ("sparse", dict()),
    ("dense", dict()),
    ("dense", dict(association=4.0, spread_steps=3, spread_decay=0.9, spread_threshold=0.001)),
    ("sparse", dict(association=0.0)),                           # final == score: the recall's own order
    ("dense", dict(seed_count=0)),                               # no seeds: the recall alone
    ("dense", dict(seed_count=100, association=1.0)),
    ("sparse", dict(relevance=0.5, importance=0.125, recency_weight=2.0, half_life=3600.0)),
    ("dense", dict(relevance=0.0, importance=1.0, association=2.0)),   # many equal scores
    ("dense", dict(tag="work")),
    ("dense", dict(among=None)),
]


@pytest.mark.parametrize("graph_name, kwargs", CASES)
@pytest.mark.parametrize("k", [1, 7, 500])
def test_matches_the_model(memory, graphs, graph_name, kwargs, k):
    graph = graphs[graph_name]
    rng = np.random.default_rng(k + len(CASES))
    queries = [rng.standard_normal(memory.vectors.shape[1]).astype(f32), memory.vectors[3]]
    among = None
    if "among" in kwargs:
        among = {int(i) for i in rng.choice(memory.ids, 90)}
        kwargs = dict(kwargs, among=among)
    call = {("recency" if name == "recency_weight" else name): value for name, value in kwargs.items()}
    if among is not None:
        call["among"] = sorted(among)
    for query in queries:
        got = memory.index.associative_recall(query, k, graph, now=NOW, **call)
        assert exact(got) == model_associative(memory, graph, query, k, **kwargs)
    batch = memory.index.batch_associative_recall(np.stack(queries), k, graph, now=NOW, **call)
    assert [exact(hits) for hits in batch] == [model_associative(memory, graph, q, k, **kwargs) for q in queries]


def test_an_anchor_reached_only_through_the_graph():
    # The worst anchor by score is the only neighbour of the best one: a
    # strong association lifts it above every other anchor.
    index = S(2, 0)
    index.batch_insert_vectors([1, 2, 3, 4], [[1.0, 0.0], [0.8, 0.6], [0.6, 0.8], [-1.0, 0.0]])
    graph = G()
    graph.batch_add_connections([(1, 4, 1.0), (4, 99, 1.0)])
    hits = index.associative_recall([1.0, 0.0], 2, graph, seed_count=1, spread_steps=1, association=4.0, now=NOW)
    a4 = f32(f32(1.0) * f32(65535 / 65535) * f32(0.5))  # (score * weight) * decay, weight 1 stored exactly
    assert [h[0] for h in hits] == [1, 4]
    assert hits[1][6] == a4 and hits[1][1] == f32(f32(-1.0) + f32(4.0) * a4)
    assert hits[0][6] == 1.0 and hits[0][1] == f32(1.0 + f32(4.0) * f32(1.0))


def test_repeated_ids_seed_their_best_score():
    # Two anchors share id 7; the seed is the better score, and both rows
    # get the same activation.
    index = S(2, 0)
    index.batch_insert_vectors([7, 8, 7], [[0.0, 1.0], [0.6, 0.8], [1.0, 0.0]])
    graph = G()
    hits = index.associative_recall([1.0, 0.0], 3, graph, seed_count=3, association=1.0, now=NOW)
    assert [(h[0], h[6]) for h in hits] == [(7, 1.0), (8, f32(0.6)), (7, 1.0)]
    assert hits[2][1] == f32(f32(0.0) + f32(1.0))


def test_touch_touches_what_it_returns():
    index = S(2, 0)
    index.insert_anchors([1, 2, 3], [[1.0, 0.0], [0.0, 1.0], [-1.0, 0.0]], times=[5.0, 5.0, 5.0])
    graph = G()
    graph.batch_add_connections([(1, 3, 1.0)])
    hits = index.associative_recall([1.0, 0.0], 2, graph, seed_count=1, association=10.0, now=50.0, touch=True)
    assert [h[0] for h in hits] == [1, 3]
    assert index.get_anchor_times([1, 2, 3]) == [(1, 5.0, 50.0, 1), (2, 5.0, 5.0, 0), (3, 5.0, 50.0, 1)]


def test_both_objects_taken_from_several_threads():
    # Index writers, graph writers and associative recalls that touch (index
    # exclusive, then graph shared) run together: none waits forever, and
    # each recall sees a consistent graph.
    index = S(4, 0)
    rng = np.random.default_rng(3)
    index.batch_insert_vectors(list(range(200)), rng.standard_normal((200, 4)).astype(f32))
    graph = G()
    graph.batch_add_connections([(i, (i * 7) % 200, 0.5) for i in range(200)])
    failures = []
    stop = time.monotonic() + 1.0

    def run(work):
        try:
            while time.monotonic() < stop:
                work()
        except Exception as error:  # pragma: no cover - reported below
            failures.append(error)

    works = [
        lambda: index.associative_recall([1.0, 0.0, 0.0, 0.0], 5, graph, touch=True),
        lambda: index.batch_associative_recall([[0.0, 1.0, 0.0, 0.0]], 5, graph),
        lambda: graph.reinforce([(1, 2)], 0.1),
        lambda: index.touch([3]),
    ]
    threads = [threading.Thread(target=run, args=(work,)) for work in works]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert not any(thread.is_alive() for thread in threads) and failures == []


@pytest.mark.parametrize("call, exc, message", [
    (lambda i, g: i.associative_recall([1.0, 0.0], 1, g, association=-1.0), ValueError, "权重必须是有限的非负数"),
    (lambda i, g: i.associative_recall([1.0, 0.0], 1, g, association=math.nan), ValueError, "权重必须是有限的非负数"),
    (lambda i, g: i.batch_associative_recall([[1.0, 0.0]], 1, g, association=1e300), ValueError,
     "权重必须是有限的非负数"),
    (lambda i, g: i.associative_recall([1.0, 0.0], 1, g, relevance=-1.0), ValueError, "权重必须是有限的非负数"),
    (lambda i, g: i.associative_recall([1.0, 0.0], 1, g, half_life=0.0), ValueError, "半衰期必须是有限的正数"),
    (lambda i, g: i.associative_recall([1.0, 0.0], 1, g, now=math.inf), ValueError, "时间必须是有限的数"),
    (lambda i, g: i.associative_recall([1.0], 1, g), RuntimeError, "搜索失败: 查询向量维度不匹配: 期望 2, 实际 1"),
    (lambda i, g: i.associative_recall([1.0, 0.0], 1, i), TypeError, "argument 'graph': "),
    (lambda i, g: i.associative_recall([1.0, 0.0], 1, g, 5), TypeError,
     "SemanticVectorIndex.associative_recall() takes 3 positional arguments but 4 were given"),
    (lambda i, g: i.associative_recall([1.0, 0.0], 1, g, seed_count=-1), OverflowError, None),
])
def test_errors(call, exc, message):
    index = S(2, 0)
    index.insert_anchors([1], [[1.0, 0.0]], times=[7.0])
    graph = G()
    assert_raises(lambda: call(index, graph), exc, message)
    assert index.get_anchor_times([1]) == [(1, 7.0, 7.0, 0)]


@pytest.mark.usefixtures("ctrl_c")
def test_endless_spreading_stops_on_ctrl_c():
    # A negative decay and no threshold keep a cycle's scores changing: only
    # the step count ends the propagation, and 2**64 - 1 steps never finish.
    index = S(2, 0)
    index.batch_insert_vectors([1, 2, 3], [[1.0, 0.0], [0.0, 1.0], [-1.0, 0.0]])
    graph = G()
    graph.batch_add_connections([(1, 2, 0.5), (2, 3, 0.5), (3, 1, 0.5)])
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
            index.associative_recall([1.0, 0.0], 2, graph, seed_count=1, spread_steps=2**64 - 1, spread_decay=-math.inf,
                                     spread_threshold=-math.inf, touch=True)
    finally:
        worker.join()
    assert len(ticks) == 20
    graph.reinforce([(1, 2)], 0.5)  # both objects were given back, nothing touched
    assert [t[3] for t in index.get_anchor_times([1, 2, 3])] == [0, 0, 0]
