"""SemanticVectorIndex.remove_vectors: afterwards the index answers every
call exactly as one that received only the remaining anchors in order
(searches, ties, scores, saved bytes, texts, size), its capacity unchanged."""

import numpy as np
import pytest

import tovi_memory_core as core
from argument_errors import assert_raises
from index_twins import awkward_anchors, built_from, exact, queries_for, saved_bytes
from snapshot_files import sections
from test_search import NOTICE, Calling

S = core.SemanticVectorIndex


def removal_cases(ids):
    distinct = sorted(set(ids))
    return {
        "nothing": [],
        "unknown": [123456789, 2**64 - 2],
        "first": [ids[0]],
        "repeated id, all copies": [ids[2], ids[2], ids[2]],
        "half": distinct[::2],
        "all but one": distinct[1:],
        "everything": distinct + [77777],
    }


@pytest.mark.parametrize("count, dim", [(9, 1), (60, 20), (300, 8), (3000, 384)])
@pytest.mark.parametrize("case", ["nothing", "unknown", "first", "repeated id, all copies", "half",
                                  "all but one", "everything"])
def test_removal_equals_an_index_of_the_rest(count, dim, case):
    # 3000 x 384 floats take the large matrix (its own mapping) and several
    # scan chunks
    ids, vectors = awkward_anchors(count, dim, seed=count + dim)
    removed = removal_cases(ids)[case]
    index = built_from(dim, ids, vectors)
    capacity = index.capacity()

    gone = index.remove_vectors(removed)

    twin = built_from(dim, ids, vectors, keep=lambda i: ids[i] not in set(removed))
    assert gone == count - twin.size()
    assert index.size() == twin.size()
    assert index.capacity() == capacity
    assert saved_bytes(index) == saved_bytes(twin)
    queries = queries_for(dim, seed=count)
    for k in (1, 3, count):
        assert exact(index.batch_search_similar_vectors(queries, k)) == \
            exact(twin.batch_search_similar_vectors(queries, k))
        assert exact(index.search_similar_vectors(queries[0], k)) == \
            exact(twin.search_similar_vectors(queries[0], k))


@pytest.mark.parametrize("dim", [384, 383])
def test_large_matrix_keeps_the_rows_that_stay(tmp_path, dim):
    # Over 32 MiB of rows, which move with streaming stores; rows of 383
    # floats mostly start off a 16-byte boundary (a head and a tail each).
    count = 22_000
    rng = np.random.default_rng(dim)
    vectors = rng.standard_normal((count, dim)).astype(np.float32)
    ids = np.arange(count, dtype=np.uint64)
    removed = ids[rng.random(count) < 0.5]
    index = S(dim, 0)
    index.batch_insert_vectors(ids, vectors)
    assert index.remove_vectors(removed) == len(removed)
    kept = np.setdiff1d(ids, removed)
    twin = S(dim, 0)
    twin.batch_insert_vectors(kept, vectors[kept.astype(np.int64)])

    def vectors_and_ids(ix, name):
        path = tmp_path / name
        ix.save_snapshot(str(path))
        data = path.read_bytes()
        return [data[offset:offset + length] for offset, length, _ in sections(data)[:2]]

    assert vectors_and_ids(index, "removed.snap") == vectors_and_ids(twin, "twin.snap")


def test_texts_and_importances_follow_their_anchors():
    ids = [1, 2, 3, 2, 4, 5]
    vectors = np.eye(6, dtype=np.float32)
    descriptions = ["一", "", "three", "two again", "", "五"]
    importances = [0.5, 1.0, 2.0, 3.0, 0.25, -1.0]
    tags = ["", "t2", "", "t2b", "t4", ""]
    index = S(6, 0)
    index.insert_anchors(ids, vectors, descriptions, importances, tags)
    assert index.remove_vectors([2]) == 2

    keep = [0, 2, 4, 5]
    twin = S(6, 0)
    twin.insert_anchors([ids[i] for i in keep], vectors[keep], [descriptions[i] for i in keep],
                        [importances[i] for i in keep], [tags[i] for i in keep])
    assert saved_bytes(index) == saved_bytes(twin)
    assert index.get_anchors(ids) == [(1, "一", 0.5, ""), (3, "three", 2.0, ""), (4, "", 0.25, "t4"),
                                      (5, "五", -1.0, "")]


def test_removed_ids_come_back_like_any_insert():
    index = S(2, 0)
    index.batch_insert_vectors([1, 2, 3], [[1, 0], [0, 1], [1, 1]])
    assert index.remove_vectors([2]) == 1
    assert index.search_among([0, 1], 5, [2]) == []
    index.insert_vector(2, [0, 1])
    index.insert_anchors([2], [[0, 2]], ["back"])
    assert index.search_similar_vectors([0, 1], 2) == [(2, 1.0), (2, 1.0)]
    assert [a[:2] for a in index.get_anchors([2])] == [(2, ""), (2, "back")]
    assert index.remove_vectors(np.array([2, 2, 1], dtype=np.uint64)) == 3
    assert index.search_similar_vectors([1, 1], 5) == [(3, pytest.approx(1.0))]


def test_search_after_removal_never_returns_removed_anchors():
    # many rounds of removal and insertion on one index, checked against a
    # plain Python list of the anchors it should hold
    rng = np.random.default_rng(7)
    index = S(4, 0)
    held = []
    for step in range(40):
        new_ids = [int(i) for i in rng.integers(0, 30, 25)]
        new_vectors = rng.standard_normal((25, 4)).astype(np.float32)
        index.batch_insert_vectors(new_ids, new_vectors)
        held += new_ids
        removed = [int(i) for i in rng.integers(0, 30, 6)]
        assert index.remove_vectors(removed) == sum(i in removed for i in held)
        held = [i for i in held if i not in removed]
        found = [i for i, _ in index.search_similar_vectors([1, 0, 0, 0], len(held) + 5)]
        assert sorted(found) == sorted(held)
        assert index.size() == len(held)


@pytest.mark.parametrize("ids, exc, message", [
    ([1, "x"], TypeError, "argument 'ids': "),
    ([1, -1], OverflowError, None),
    ([1, 2**64], OverflowError, None),
    ("12", TypeError, "argument 'ids': Can't extract `str` to `Vec`"),
    (5, TypeError, "argument 'ids': "),
])
def test_conversion_errors_remove_nothing(ids, exc, message):
    index = S(2, 0)
    index.batch_insert_vectors([1, 2], [[1, 0], [0, 1]])
    before = saved_bytes(index)
    assert_raises(lambda: index.remove_vectors(ids), exc, message)
    assert saved_bytes(index) == before


@pytest.mark.parametrize("action", ["size", "search"])
def test_reentrant_call_during_conversion_is_refused(action):
    index = S(2, 0)
    index.batch_insert_vectors([1, 2], [[1, 0], [0, 1]])
    call = index.size if action == "size" else lambda: index.search_similar_vectors([1, 0], 1)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        index.remove_vectors(Calling(call, values=(1, 2)))
    assert index.size() == 2
    assert index.remove_vectors(ids=Calling(lambda: None, values=(1, 2))) == 2


def test_notice_after_removal_of_every_anchor(capfd):
    index = S(2, 0)
    index.batch_insert_vectors([1], [[1, 0]])
    index.remove_vectors([1])
    assert index.search_similar_vectors([0.42, 0.42], 3) == []
    index.insert_vector(2, [1, 0])
    index.search_similar_vectors([0.42, 0.42], 3)
    assert capfd.readouterr().out == NOTICE
