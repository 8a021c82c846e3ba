"""SemanticVectorIndex.batch_insert_vectors: conversion before insertion,
the length check, partial insertion on failure, growth, and the input forms
(lists, tuples, numpy arrays) giving the same stored bits."""

import math

import numpy as np
import pytest

import tovi_memory_core as core
from argument_errors import assert_raises
from stored_vectors import stored_bits

S = core.SemanticVectorIndex
f32 = np.float32


def test_empty_batch():
    index = S(2, 0)
    assert index.batch_insert_vectors([], []) is None
    assert (index.size(), index.capacity()) == (0, 0)


@pytest.mark.parametrize("count, capacity", [(1, 4), (4, 4), (5, 8), (9, 16), (100, 128)])
def test_growth_matches_single_appends(count, capacity):
    index = S(2, 0)
    index.batch_insert_vectors(list(range(count)), [[1.0, float(i)] for i in range(count)])
    assert (index.size(), index.capacity()) == (count, capacity)
    index.batch_insert_vectors(list(range(count)), [[0.0, 1.0]] * count)
    single = S(2, 0)
    for i in range(2 * count):
        single.insert_vector(i, [1.0, 1.0])
    assert index.capacity() == single.capacity()


def test_stored_exactly_as_insert_vector_stores():
    # ordinary, zero, tiny, NaN, infinite and huge vectors, plus rounding cases
    rows = [[3, 4, 0], [0, 0, 0], [1e-30, 0, 1e-30], [math.nan, 1, 2], [math.inf, 1, 2],
            [1e39, 1, 1], [0.1, 0.2, 0.3], [-7, 1e-3, 12345.678]]
    batch = S(3, 0)
    batch.batch_insert_vectors(range(len(rows)), rows)
    single = S(3, 0)
    for i, v in enumerate(rows):
        single.insert_vector(i, v)
    assert stored_bits(batch) == stored_bits(single)


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    return rng.standard_normal((30, 9))


@pytest.mark.parametrize(
    "form",
    [
        lambda m: m.tolist(),
        lambda m: tuple(tuple(r) for r in m.tolist()),
        lambda m: m,                                      # 2-D float64 array
        lambda m: m.astype(f32),                          # 2-D float32 array
        lambda m: np.asfortranarray(m.astype(f32)),       # not C-contiguous
        lambda m: np.repeat(m.astype(f32), 2, axis=1)[:, ::2],  # strided columns
        lambda m: np.hstack([m, m]).astype(f32)[:, :9],   # gaps between rows
        lambda m: list(m.astype(f32)),                    # list of 1-D arrays
    ],
)
def test_input_forms_store_the_same_bits(data, form):
    source = form(data)
    as_list = np.asarray(source, dtype=np.float64).tolist()
    by_form = S(9, 0)
    by_form.batch_insert_vectors(np.arange(30, dtype=np.uint64), source)
    by_list = S(9, 0)
    by_list.batch_insert_vectors(list(range(30)), as_list)
    assert stored_bits(by_form) == stored_bits(by_list)
    query = data[0].tolist()
    assert by_form.search_similar_vectors(query, 30) == by_list.search_similar_vectors(query, 30)


def test_failure_midway_keeps_earlier_pairs():
    index = S(2, 0)
    with pytest.raises(RuntimeError) as info:
        index.batch_insert_vectors([1, 2, 3], [[1, 0], [1, 0, 0], [0, 1]])
    assert str(info.value) == "批量插入失败: 向量维度不匹配: 期望 2, 实际 3"
    assert (index.size(), index.capacity()) == (1, 4)
    assert index.search_similar_vectors([1, 0], 5) == [(1, 1.0)]


def test_failure_midway_from_numpy_rows():
    index = S(2, 0)
    index.insert_vector(5, [0, 1])
    with pytest.raises(RuntimeError, match="^批量插入失败: 向量维度不匹配: 期望 2, 实际 3$"):
        index.batch_insert_vectors([1, 2], np.ones((2, 3), dtype=f32))
    assert index.size() == 1


class Bad:
    def __index__(self):
        raise ValueError("no index")


@pytest.mark.parametrize(
    "ids, vectors, exc, message",
    [
        ([1, 2], [[1, 0]], ValueError, "ID 列表与向量列表长度不一致"),
        ([1], np.zeros((2, 2)), ValueError, "ID 列表与向量列表长度不一致"),
        ([1, -2], [[1, 0]], OverflowError, None),  # conversion wins over the length check
        ([2**64], [[1, 0]], OverflowError, None),
        ([Bad()], [[1, 0]], ValueError, "no index"),
        ("12", [[1, 0], [0, 1]], TypeError, "argument 'ids': Can't extract `str` to `Vec`"),
        ("12", "ab", TypeError, "argument 'ids': Can't extract `str` to `Vec`"),  # ids first
        (5, [[1, 0]], TypeError, "argument 'ids': 'int' object cannot be converted to 'Sequence'"),
        ([1.5], [[1, 0]], TypeError, "argument 'ids': "),
        ([1, 2], "ab", TypeError, "argument 'vectors': Can't extract `str` to `Vec`"),
        ([1, 2], [[1, 0], "ab"], TypeError, "argument 'vectors': Can't extract `str` to `Vec`"),
        ([1], {1: [1, 0]}, TypeError, "argument 'vectors': 'dict' object cannot be converted to 'Sequence'"),
        ([1, 2, 3], [[1, 0], [1, "x"]], TypeError, "argument 'vectors': "),
        ([1, 2], [[1, 0], 7], TypeError, "argument 'vectors': 'int' object cannot be converted to 'Sequence'"),
        ([1], np.array([["a", "b"]]), TypeError, "argument 'vectors': "),
    ],
)
def test_argument_errors_leave_index_unchanged(ids, vectors, exc, message):
    index = S(2, 0)
    index.insert_vector(9, [1, 0])
    assert_raises(lambda: index.batch_insert_vectors(ids, vectors), exc, message)
    assert (index.size(), index.capacity()) == (1, 4)


def test_repeated_and_extreme_ids():
    index = S(2, 0)
    index.batch_insert_vectors([4, 4, 2**64 - 1], [[1, 0], [1, 0], [0, 1]])
    index.batch_insert_vectors((4,), ((1, 0),))
    assert sorted(i for i, _ in index.search_similar_vectors([1, 0], 10)) == [4, 4, 4, 2**64 - 1]


def test_reentrant_call_from_a_conversion():
    index = S(2, 0)

    class Rows:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i > 0:
                raise IndexError
            index.size()

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        index.batch_insert_vectors([1], Rows())
    index.batch_insert_vectors([1], [[1, 0]])
    assert index.size() == 1


def test_large_index_keeps_rows_through_growth():
    # 1024 floats a row: the matrix outgrows 4 MiB twice on the way to 2100
    # rows (its storage moves to a mapping of its own, then grows there).
    from test_search import reference_scores

    rng = np.random.default_rng(11)
    vectors = rng.standard_normal((2100, 1024)).astype(f32)
    index = S(1024, 0)
    for start in range(0, 2100, 700):
        index.batch_insert_vectors(range(start, start + 700), vectors[start:start + 700])
    index.insert_vector(2100, vectors[0])
    assert (index.size(), index.capacity()) == (2101, 4096)
    query = rng.standard_normal(1024).astype(f32)
    got = dict(index.search_similar_vectors(query, 5000))
    expected = reference_scores(query, vectors)
    assert [got[i] for i in range(2100)] == expected.tolist()
    assert got[2100] == got[0]
