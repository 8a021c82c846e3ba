"""search_among and batch_search_among: exactly what the plain searches give
on an index holding only the anchors whose id is among `ids`, in store order
(ids, order, ties, NaN ranking, score bits, length errors, notices)."""

import json

import numpy as np
import pytest

import tovi_memory_core as core
from argument_errors import assert_raises
from index_twins import awkward_anchors, built_from, exact, queries_for
from test_search import NOTICE

S = core.SemanticVectorIndex


def selections(ids, rng):
    distinct = sorted(set(ids))
    return {
        "empty": [],
        "unknown only": [999999, 2**64 - 2],
        "one id": [ids[3]],
        "repeated": [ids[3], ids[3], ids[0]],
        "a few": [int(i) for i in rng.choice(distinct, max(len(distinct) // 20, 1), replace=False)],
        "half": distinct[::2],
        "most": distinct[: len(distinct) * 9 // 10],
        "all and unknown": distinct + [999999],
    }


CASES = ["empty", "unknown only", "one id", "repeated", "a few", "half", "most", "all and unknown"]


@pytest.mark.parametrize("count, dim", [(12, 1), (80, 20), (3000, 16), (5000, 384)])
@pytest.mark.parametrize("case", CASES)
def test_equals_a_search_of_an_index_of_the_selection(count, dim, case):
    # a few, half and most of the larger stores take both the row-by-row and
    # the whole-scan paths
    ids, vectors = awkward_anchors(count, dim, seed=count * 7 + dim)
    allowed = selections(ids, np.random.default_rng(count))[case]
    index = built_from(dim, ids, vectors)
    twin = built_from(dim, ids, vectors, keep=lambda i: ids[i] in set(allowed))
    queries = queries_for(dim, seed=dim)
    matching = twin.size()
    for k in sorted({0, 1, 3, matching, matching + 4}):
        got = index.search_among(queries[0], k, allowed)
        assert exact(got) == exact(twin.search_similar_vectors(queries[0], k))
        assert len(got) == min(k, matching)
        assert exact(index.search_among(queries[2], k, allowed)) == \
            exact(twin.search_similar_vectors(queries[2], k))
        assert exact(index.batch_search_among(queries, k, np.array(allowed, dtype=np.uint64))) == \
            exact(twin.batch_search_similar_vectors(queries, k))


def test_after_removal_and_reload(tmp_path):
    # loading renormalises the vectors: the twin loads the selected records
    # of the same file
    ids, vectors = awkward_anchors(200, 8, seed=3)
    index = built_from(8, ids, vectors)
    index.remove_vectors(ids[10:30])
    removed = set(ids[10:30])
    path = tmp_path / "index.json"
    index.persist_index(str(path))
    loaded = S.load_index(str(path), 8)
    allowed = ids[::3]
    records = json.loads(path.read_text(encoding="utf-8"))
    selected = tmp_path / "selected.json"
    selected.write_text(json.dumps([r for r in records if r["id"] % 2**64 in set(allowed)]), encoding="utf-8")
    twin = S.load_index(str(selected), 8)
    query = queries_for(8, seed=5)[0]
    assert exact(loaded.search_among(query, 20, allowed)) == exact(twin.search_similar_vectors(query, 20))
    assert all(i not in removed for i, _ in loaded.search_among(query, 200, ids))


def test_notice_like_a_search_of_the_selection(capfd):
    index = S(2, 0)
    index.batch_insert_vectors([1, 2], [[1, 0], [0, 1]])
    resonant = [0.42, 0.42]
    assert index.search_among(resonant, 5, [3]) == []                 # nothing matches: no notice
    assert index.batch_search_among([resonant, resonant], 5, []) == [[], []]
    assert capfd.readouterr().out == ""
    index.search_among(resonant, 5, [2])
    index.batch_search_among([resonant, [1, 0], resonant], 1, [1])
    assert capfd.readouterr().out == NOTICE * 3


@pytest.mark.parametrize("call", ["single", "batch"])
def test_length_error_comes_first(call, capfd):
    index = S(3, 0)
    message = "搜索失败: 查询向量维度不匹配: 期望 3, 实际 2"
    if call == "single":
        assert_raises(lambda: index.search_among([1, 0], 5, []), RuntimeError, message)
    else:
        index.insert_vector(1, [1, 0, 0])
        assert_raises(lambda: index.batch_search_among([[0.42] * 3, [1, 0]], 5, [1]), RuntimeError, message)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("first, k, ids, exc, message", [
    ("ab", 1, [1], TypeError, "argument '{}': Can't extract `str` to `Vec`"),
    (None, -1, [1], OverflowError, None),
    (None, 1, "1", TypeError, "argument 'ids': Can't extract `str` to `Vec`"),
    (None, 1, None, TypeError, "argument 'ids': "),
    (None, 1, [-1], OverflowError, None),
    ("ab", -1, "1", TypeError, "argument '{}': "),          # converted in order
])
def test_argument_errors(first, k, ids, exc, message):
    index = S(2, 0)
    index.insert_vector(1, [1, 0])
    single = [1, 0] if first is None else first
    batch = [[1, 0]] if first is None else first
    assert_raises(lambda: index.search_among(single, k, ids), exc, message and message.format("vector"))
    assert_raises(lambda: index.batch_search_among(batch, k, ids), exc, message and message.format("queries"))


def test_keywords_and_shared_access():
    index = S(2, 0)
    index.batch_insert_vectors([1, 2], [[1, 0], [0, 1]])

    class Reading:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i:
                raise IndexError
            index.size()
            index.search_similar_vectors([1, 0], 1)      # readers combine
            return 2

    assert index.search_among(ids=Reading(), k=5, vector=[1, 1]) == [(2, pytest.approx(0.7071067))]
    assert index.batch_search_among(ids=[1], k=1, queries=[[0, 1]]) == [[(1, 0.0)]]

    class Writing(Reading):
        def __getitem__(self, i):
            index.insert_vector(3, [1, 1])
            return 1

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        index.search_among([1, 0], 1, Writing())
    assert index.size() == 2
