"""Recall: the search score of every anchor combined with its importance and
recency, weighted, in one exact pass. Every result is checked against a
float32 model of the formula written here (numpy float32 scalars, one
rounding per step), with the search scores from the float32 reference."""

import math
import pickle
import time

import numpy as np
import pytest

import tovi_memory_core as core
from argument_errors import assert_raises
from float32_reference import reference_scores
from index_twins import exact, key

f32 = np.float32
S = core.SemanticVectorIndex
NOW = 1_000_000.0


def recency(last_access, now, half_life):
    """c: the age in float64 (Python floats), 2 ** (-age / half_life) rounded once."""
    age = max(0.0, float(now) - float(last_access))
    return f32(2.0 ** (-age / half_life))


def model_scores(r, importances, last_access, now, relevance=1.0, importance=0.0, recency_weight=0.0,
                 half_life=86400.0):
    """Every row's (score, r, importance, c) as float32 columns: numpy
    float32 arithmetic rounds each product and each sum once."""
    r = np.asarray(r, dtype=f32)
    importances = np.asarray(importances, dtype=f32)
    c = np.array([recency(t, now, half_life) for t in last_access], dtype=f32)
    weights = (f32(relevance), f32(importance), f32(recency_weight))
    score = np.zeros(len(r), dtype=f32)
    first = True
    with np.errstate(all="ignore"):
        for weight, values in zip(weights, (r, importances, c)):
            if weight != 0:
                term = weight * values
                score = term if first else score + term
                first = False
    return [tuple(row) for row in zip(score, r, importances, c)]


def model_recall(ids, rows, k, among=None):
    """The best min(k, matching) rows: score descending, equal scores in
    insertion order, NaN last."""
    chosen = [i for i in range(len(rows)) if among is None or i in among]
    chosen.sort(key=lambda i: (math.isnan(rows[i][0]), -rows[i][0] if not math.isnan(rows[i][0]) else 0, i))
    return [(int(ids[i]),) + tuple(key(v) for v in rows[i]) for i in chosen[:k]]


def exact_recall(hits):
    return [(h[0],) + tuple(key(v) for v in h[1:]) for h in hits]


class Memory:
    """An index of awkward anchors with what the model needs of each one:
    repeated and tied rows, a zero row, a NaN row, NaN and tied importances,
    last accesses around (and after) NOW, and tags."""

    def __init__(self, count=240, dim=11, seed=5):
        rng = np.random.default_rng(seed)
        vectors = rng.standard_normal((count, dim)).astype(f32)
        vectors[10] = vectors[3]              # a tie of scores
        vectors[11] = vectors[3] * 4          # the same direction, the same normalised row
        vectors[20] = 0.0                     # a zero row scores 0
        vectors[30, 2] = np.nan               # a NaN row scores NaN
        importances = rng.choice([0.0, 0.25, 0.5, 1.0, 2.0], count).astype(f32)
        importances[40] = np.nan              # reaches the score only when its weight is not 0
        times = NOW - rng.choice([0.0, 1.0, 3600.0, 86400.0, 1e6, 1e12], count)
        times[50:55] = NOW + 1000.0           # accessed "in the future": age 0
        self.ids = np.arange(count, dtype=np.uint64) * 3 + 1
        self.ids[60] = self.ids[61]           # an id on two anchors
        self.tags = [["work", "home", "", "trip"][i % 4] for i in range(count)]
        self.vectors, self.importances, self.times = vectors, importances, times
        self.index = S(dim, 0)
        self.index.insert_anchors(self.ids, vectors, importances=list(importances), tags=self.tags,
                                  times=list(times))

    def model(self, query, k, now=NOW, among=None, **weights):
        r = reference_scores(query, self.vectors)
        rows = model_scores(r, self.importances, self.times, now, **weights)
        return model_recall(self.ids, rows, k, among)


@pytest.fixture(scope="module")
def memory():
    return Memory()


WEIGHTS = [
    dict(),                                                           # the search
    dict(relevance=0.0),                                              # every score +0.0, insertion order
    dict(relevance=1.0, importance=0.5, recency_weight=0.25),
    dict(relevance=0.0, importance=1.0),                              # ties between equal importances
    dict(relevance=0.0, recency_weight=1.0, half_life=3600.0),
    dict(relevance=0.5, importance=0.125, recency_weight=2.0, half_life=1e-300),   # tiny: c is 0 or 1
    dict(relevance=0.5, importance=0.125, recency_weight=2.0, half_life=1e300),    # huge: c is 1
    dict(relevance=3.0, recency_weight=0.75, half_life=86400.0),
    dict(relevance=0.3, importance=0.7, recency_weight=0.1, half_life=1e5),
]


@pytest.mark.parametrize("weights", WEIGHTS)
def test_recall_matches_the_model(memory, weights):
    rng = np.random.default_rng(len(str(weights)))
    queries = rng.standard_normal((3, 11)).astype(f32)
    queries[2] = memory.vectors[3]            # hits the tied rows exactly
    keywords = dict(weights)
    if "recency_weight" in keywords:
        keywords["recency"] = keywords.pop("recency_weight")
    for k in (1, 7, 240, 1000):
        expected = [memory.model(q, k, **weights) for q in queries]
        got = [exact_recall(memory.index.recall(q, k, now=NOW, **keywords)) for q in queries]
        assert got == expected, k
        assert [exact_recall(h) for h in memory.index.batch_recall(queries, k, now=NOW, **keywords)] == expected


def test_a_weight_of_zero_keeps_nan_importance_out(memory):
    query = memory.vectors[40]
    hits = memory.index.recall(query, 1, now=NOW)
    assert hits[0][0] == memory.ids[40] and not math.isnan(hits[0][1]) and math.isnan(hits[0][3])
    nan_last = memory.index.recall(query, 240, now=NOW, importance=1.0)
    assert nan_last[-1][0] == memory.ids[40] and math.isnan(nan_last[-1][1])


def test_defaults_equal_the_search(memory):
    rng = np.random.default_rng(3)
    queries = rng.standard_normal((4, 11)).astype(f32)
    among = [int(i) for i in memory.ids[::5]]
    for q in queries:
        assert exact([h[:2] for h in memory.index.recall(q, 9)]) == exact(memory.index.search_similar_vectors(q, 9))
        assert [h[:2] for h in memory.index.recall(q, 9)] == [(h[0], h[2]) for h in memory.index.recall(q, 9)]
        assert (exact([h[:2] for h in memory.index.recall(q, 9, among=among)])
                == exact(memory.index.search_among(q, 9, among)))


@pytest.mark.parametrize("among, tag", [
    (None, "work"),
    ("every third", None),
    ("every third", "home"),
    ("every third", ""),
    (None, ""),
    (None, "unknown"),
    ("none", None),
    ("none", "work"),
])
def test_filters_never_come_back_short(memory, among, tag):
    rows = set(range(240))
    ids = None
    if among == "every third":
        ids = [int(i) for i in memory.ids[::3]] + [10**12, int(memory.ids[0])]   # unknown and repeated ids too
        rows = {i for i in rows if int(memory.ids[i]) in set(ids)}
    elif among == "none":
        ids = [10**12]
        rows = set()
    if tag is not None:
        rows = {i for i in rows if memory.tags[i] == tag}
    query = np.random.default_rng(4).standard_normal(11).astype(f32)
    weights = dict(relevance=1.0, importance=0.5, recency_weight=0.5, half_life=7200.0)
    for k in (1, 5, 500):
        got = memory.index.recall(query, k, now=NOW, among=ids, tag=tag, importance=0.5, recency=0.5,
                                  half_life=7200.0)
        assert len(got) == min(k, len(rows))
        assert exact_recall(got) == memory.model(query, k, among=rows, **weights)


def test_tag_map_follows_removals_inserts_and_loads(tmp_path):
    memory = Memory(count=120, dim=5, seed=9)
    index = memory.index
    index.remove_vectors([int(i) for i in memory.ids[:7]] + [int(memory.ids[50])])
    index.insert_anchors([7, 8], np.ones((2, 5), dtype=f32), tags=["work", "new"], times=[NOW, NOW])
    query = np.ones(5, dtype=f32)
    path = str(tmp_path / "index.snap")
    index.save_snapshot(path)
    for copy in (index, S.load_snapshot(path), S.load_snapshot(path, mmap=True), pickle.loads(pickle.dumps(index))):
        for tag in ("work", "new", "", "trip"):
            with_tag = [a[0] for a in copy.get_anchors([int(i) for i in memory.ids] + [7, 8]) if a[3] == tag]
            got = copy.recall(query, 1000, tag=tag, relevance=0.0)   # every score 0: store order
            assert [h[0] for h in got] == with_tag, tag


def test_touch_and_times():
    index = Memory(count=70, dim=4, seed=2).index
    before = time.time()
    index.insert_vector(500, [1.0, 0.0, 0.0, 0.0])
    index.batch_insert_vectors([501, 502], np.eye(4, dtype=f32)[:2])
    index.insert_anchors([503], [[0.0, 1.0, 0.0, 0.0]])
    after = time.time()
    for anchor_id, created, last, count in index.get_anchor_times([500, 501, 502, 503]):
        assert before <= created <= after and last == created and count == 0
    # Each anchor once per call however often its id comes; both anchors of a repeated id.
    index.insert_vector(500, [0.0, 0.0, 1.0, 0.0])
    assert index.touch([500, 500, 501, 10**12], now=42.5) == 3
    assert [(t[0], t[2], t[3]) for t in index.get_anchor_times([500, 501])] == [(500, 42.5, 1), (501, 42.5, 1),
                                                                                (500, 42.5, 1)]
    assert index.touch([]) == 0
    before = time.time()
    index.touch([501])
    assert before <= index.get_anchor_times([501])[0][2] <= time.time()
    assert index.get_anchor_times([501])[0][3] == 2


def test_recall_touches_what_it_returns():
    m = Memory(count=70, dim=6, seed=11)
    query = m.vectors[7]
    weights = dict(importance=0.5, recency=1.0, half_life=10.0)
    first = m.index.recall(query, 3, now=NOW, touch=True, **weights)
    assert exact_recall(first) == m.model(query, 3, importance=0.5, recency_weight=1.0, half_life=10.0)
    touched = {h[0] for h in first}
    for anchor_id, created, last, count in m.index.get_anchor_times([int(i) for i in m.ids]):
        assert (last, count) == ((NOW, 1) if anchor_id in touched else (created, 0))
    # The model with the touched last accesses gives the next recall.
    for row, anchor_id in enumerate(m.ids):
        if int(anchor_id) in touched:
            m.times[row] = NOW
    assert exact_recall(m.index.recall(query, 3, now=NOW + 5, **weights)) == m.model(
        query, 3, now=NOW + 5, importance=0.5, recency_weight=1.0, half_life=10.0)
    # A batch touches each returned anchor once, even when two queries return it.
    results = m.index.batch_recall(np.stack([query, query]), 2, now=NOW + 9, touch=True)
    counts = dict((t[0], t[3]) for t in m.index.get_anchor_times([h[0] for h in results[0]]))
    assert all(counts[h[0]] == (2 if h[0] in touched else 1) for h in results[0])


@pytest.mark.parametrize("mmap", [False, True, "pickle"])
def test_times_round_trip(tmp_path, mmap):
    m = Memory(count=70, dim=3, seed=1)
    m.index.touch([int(m.ids[4])], now=123.0)
    path = str(tmp_path / "index.snap")
    m.index.save_snapshot(path)
    copy = pickle.loads(pickle.dumps(m.index, protocol=5)) if mmap == "pickle" else S.load_snapshot(path, mmap=mmap)
    ids = [int(i) for i in m.ids]
    assert copy.get_anchor_times(ids) == m.index.get_anchor_times(ids)
    copy.touch(ids[:2], now=5.0)               # a borrowed column becomes the copy's own
    assert copy.get_anchor_times(ids)[2:] == m.index.get_anchor_times(ids)[2:]
    assert copy.get_anchor_times(ids[:1])[0][2:] == (5.0, 1)


def test_times_after_removal_and_a_json_load(tmp_path):
    m = Memory(count=70, dim=3, seed=1)
    ids = [int(i) for i in m.ids]
    expected = [t for t in m.index.get_anchor_times(ids) if t[0] not in ids[5:9]]
    m.index.remove_vectors(ids[5:9])
    assert m.index.get_anchor_times(ids) == expected
    path = str(tmp_path / "index.json")
    m.index.persist_index(path)
    before = time.time()
    loaded = S.load_index(path, 3)
    times = loaded.get_anchor_times(ids)
    assert len({t[1] for t in times}) == 1      # one time for the whole load
    assert all(before <= t[1] == t[2] <= time.time() and t[3] == 0 for t in times)


@pytest.mark.parametrize("call, exc, message", [
    (lambda i: i.recall([1.0, 0.0], 1, relevance=-1.0), ValueError, "权重必须是有限的非负数"),
    (lambda i: i.recall([1.0, 0.0], 1, importance=math.nan), ValueError, "权重必须是有限的非负数"),
    (lambda i: i.recall([1.0, 0.0], 1, recency=math.inf), ValueError, "权重必须是有限的非负数"),
    (lambda i: i.recall([1.0, 0.0], 1, recency=1e300), ValueError, "权重必须是有限的非负数"),  # inf as float32
    (lambda i: i.batch_recall([[1.0, 0.0]], 1, relevance=-1e-60), ValueError, "权重必须是有限的非负数"),
    (lambda i: i.recall([1.0, 0.0], 1, half_life=0.0), ValueError, "半衰期必须是有限的正数"),
    (lambda i: i.recall([1.0, 0.0], 1, half_life=math.inf), ValueError, "半衰期必须是有限的正数"),
    (lambda i: i.recall([1.0, 0.0], 1, half_life=math.nan), ValueError, "半衰期必须是有限的正数"),
    (lambda i: i.recall([1.0, 0.0], 1, now=math.nan), ValueError, "时间必须是有限的数"),
    (lambda i: i.touch([1], now=math.inf), ValueError, "时间必须是有限的数"),
    (lambda i: i.insert_anchors([1], [[1.0, 0.0]], times=[math.nan]), ValueError, "时间必须是有限的数"),
    (lambda i: i.insert_anchors([1], [[1.0, 0.0]], times=[1.0, 2.0]), ValueError, "ID 列表与元数据列表长度不一致"),
    (lambda i: i.recall([1.0], 1), RuntimeError, "搜索失败: 查询向量维度不匹配: 期望 2, 实际 1"),
    (lambda i: i.batch_recall([[1.0, 0.0], [1.0]], 1), RuntimeError, "搜索失败: 查询向量维度不匹配: 期望 2, 实际 1"),
    (lambda i: i.recall([1.0, 0.0], 1, 5.0), TypeError,
     "SemanticVectorIndex.recall() takes 2 positional arguments but 3 were given"),
    (lambda i: i.recall([1.0, 0.0], 1, tag=5), TypeError, "argument 'tag': "),
])
def test_errors(call, exc, message):
    index = S(2, 0)
    index.insert_anchors([1], [[1.0, 0.0]], times=[7.0])
    assert_raises(lambda: call(index), exc, message)
    assert index.size() == 1 and index.get_anchor_times([1]) == [(1, 7.0, 7.0, 0)]


# -- pruning -----------------------------------------------------------------------

@pytest.fixture(scope="module")
def large():
    """Above the size from which an index keeps a compact copy, with a last
    block of sixteen rows partly filled; importances and ages vary, a few
    importances are NaN."""
    count, dim = 65_536 + 1_003, 16
    rng = np.random.default_rng(21)
    vectors = rng.standard_normal((count, dim)).astype(f32)
    vectors[100:140] = vectors[7]                          # ties
    importances = rng.uniform(0, 1, count).astype(f32)
    importances[::9000] = np.nan
    times = NOW - rng.exponential(86400.0, count)
    index = S(dim, 0)
    index.insert_anchors(np.arange(count, dtype=np.uint64), vectors, importances=list(importances),
                         tags=[["a", "b"][i % 50 == 0] for i in range(count)], times=list(times))
    queries = rng.standard_normal((3, dim)).astype(f32)
    queries[2] = vectors[7]
    return index, queries, vectors, importances, times


@pytest.fixture
def restore_settings():
    threads, pruning = core.get_thread_count(), core.get_search_pruning()
    yield
    core.set_thread_count(threads)
    core.set_search_pruning(pruning)


@pytest.mark.parametrize("weights", [
    dict(),
    dict(relevance=1.0, importance=0.3, recency=0.3, half_life=86400.0),
    dict(relevance=0.5, importance=1.0),
    dict(relevance=1.0, recency=2.0, half_life=3600.0),
])
def test_pruned_and_plain_give_the_same_bits(large, restore_settings, weights):
    index, queries, vectors, importances, times = large
    among = list(range(0, len(vectors), 2))

    def every_recall():
        return ([exact_recall(index.recall(q, 10, now=NOW, **weights)) for q in queries],
                [exact_recall(h) for h in index.batch_recall(queries, 10, now=NOW, **weights)],
                exact_recall(index.recall(queries[0], 10, now=NOW, among=among, **weights)),
                exact_recall(index.recall(queries[1], 10, now=NOW, tag="b", **weights)))

    results = []
    for pruning in (True, False):
        core.set_search_pruning(pruning)
        for threads in (1, 2, 3):
            core.set_thread_count(threads)
            before = core._search_pruning_counts()[0]
            results.append(every_recall())
            assert (core._search_pruning_counts()[0] > before) == pruning
    assert all(r == results[0] for r in results)
    singles, batch, _, _ = results[0]
    assert batch == singles
    model = dict(weights)
    if "recency" in model:
        model["recency_weight"] = model.pop("recency")
    r = reference_scores(queries[0], vectors)
    assert singles[0] == model_recall(np.arange(len(vectors)), model_scores(r, importances, times, NOW, **model), 10)
    if not weights:
        for q, hits in zip(queries, singles):
            assert [h[:2] for h in hits] == exact(index.search_similar_vectors(q, 10))
