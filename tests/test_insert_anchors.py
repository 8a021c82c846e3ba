"""insert_anchors and get_anchors: anchors with texts and importances go in
all together or not at all, come back in store order, and travel through
the index file."""

import json

import numpy as np
import pytest

import tovi_memory_core as core
from argument_errors import assert_raises
from index_twins import saved_bytes
from stored_vectors import stored_bits

S = core.SemanticVectorIndex
f32 = np.float32


def test_vectors_normalised_as_single_inserts_and_texts_saved(tmp_path):
    rng = np.random.default_rng(1)
    vectors = rng.standard_normal((70, 20)).astype(f32) * 5
    vectors[3] = 0.0
    ids = list(range(69)) + [2**64 - 1]
    importances = [0.1, -2.5, 1e38, 3.4e38] + [1.0] * 66   # float32: 0.1 rounds, 3.4e38 stays finite
    descriptions = ["记忆 %d" % i for i in range(70)]
    tags = ["" if i % 3 else 'a,"b"\n' for i in range(70)]
    index = S(20, 0)
    index.insert_anchors(ids, vectors, descriptions, importances, tags)

    singles = S(20, 0)
    for i, v in zip(ids, vectors):
        singles.insert_vector(i, v)
    assert stored_bits(index) == stored_bits(singles)
    assert index.capacity() == singles.capacity() == 128

    path = tmp_path / "index.json"
    index.persist_index(str(path))
    records = json.loads(path.read_text(encoding="utf-8"))
    assert [r["description"] for r in records] == descriptions
    assert [r["tags"] for r in records] == tags
    assert [f32(r["importance"]) for r in records] == [f32(x) for x in importances]

    expected = [(i, d, float(f32(m)), t) for i, d, m, t in zip(ids, descriptions, importances, tags)]
    assert index.get_anchors(ids) == expected
    assert S.load_index(str(path), 20).get_anchors(np.array(ids, dtype=np.uint64)) == expected


def test_missing_metadata_defaults():
    index = S(2, 0)
    index.insert_anchors([5, 6], [[1, 0], [0, 1]], importances=np.array([0.5, 2], dtype=np.float64))
    index.insert_anchors(ids=[7], vectors=[[1, 1]], tags=["t"], descriptions=None)
    assert index.get_anchors([7, 6, 5]) == [(5, "", 0.5, ""), (6, "", 2.0, ""), (7, "", 1.0, "t")]
    plain = S(2, 0)
    plain.batch_insert_vectors([5, 6, 7], [[1, 0], [0, 1], [1, 1]])
    assert stored_bits(index) == stored_bits(plain)


def test_get_anchors_in_store_order_each_once():
    index = S(1, 0)
    index.insert_anchors([3, 1, 3, 2], [[1]] * 4, ["a", "b", "c", "d"])
    assert index.get_anchors([3, 3, 9, 1]) == [(3, "a", 1.0, ""), (1, "b", 1.0, ""), (3, "c", 1.0, "")]
    assert index.get_anchors([]) == [] and S(1, 0).get_anchors([1]) == []


GOOD = dict(ids=[1, 2, 3], vectors=[[1, 0], [0, 1], [1, 1]])


@pytest.mark.parametrize("change, exc, message", [
    (dict(vectors=[[1, 0], [0, 1]]), ValueError, "ID 列表与向量列表长度不一致"),
    (dict(descriptions=["a", "b"]), ValueError, "ID 列表与元数据列表长度不一致"),
    (dict(importances=[1.0] * 4), ValueError, "ID 列表与元数据列表长度不一致"),
    (dict(tags=[]), ValueError, "ID 列表与元数据列表长度不一致"),
    (dict(vectors=[[1, 0], [0, 1], [1, 1, 1]]), RuntimeError, "批量插入失败: 向量维度不匹配: 期望 2, 实际 3"),
    (dict(descriptions=["a", 2, "c"]), TypeError, "argument 'descriptions': "),
    (dict(tags="abc"), TypeError, "argument 'tags': Can't extract `str` to `Vec`"),
    (dict(importances=[1.0, "x", 2.0]), TypeError, "argument 'importances': "),
    (dict(ids=[1, -2, 3]), OverflowError, None),
    (dict(descriptions=["a", "\ud800", "c"]), UnicodeEncodeError, None),
])
def test_all_or_nothing(change, exc, message):
    index = S(2, 0)
    index.insert_anchors([9], [[1, 1]], ["kept"])
    before = saved_bytes(index)
    assert_raises(lambda: index.insert_anchors(**{**GOOD, **change}), exc, message)
    assert saved_bytes(index) == before and index.capacity() == 4


def test_reentrant_call_during_conversion_is_refused():
    index = S(1, 0)

    class Texts:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i:
                raise IndexError
            index.get_anchors([1])
            return "x"

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        index.insert_anchors([1], [[1]], Texts())
    assert index.size() == 0
