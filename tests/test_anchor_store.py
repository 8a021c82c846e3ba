"""SemanticVectorIndex construction, single insertion, normalisation and growth."""

import math

import numpy as np
import pytest

import tovi_memory_core as core
from float32_reference import normalized
from stored_vectors import stored_vectors

S = core.SemanticVectorIndex
f32 = np.float32


def stored_vector(index, position=0):
    return stored_vectors(index)[position]


def bits(values):
    """Bit patterns, every NaN as one pattern (a saved NaN comes back as the
    plain one)."""
    a = np.asarray(values, dtype=np.float32)
    return np.where(np.isnan(a), np.float32(np.nan), a).view(np.uint32).tolist()


def test_new_index_is_empty_whatever_capacity_hint():
    index = S(3, 1000)
    assert (index.size(), index.capacity()) == (0, 0)


def test_zero_dimension_is_refused():
    with pytest.raises(RuntimeError) as info:
        S(0, 10)
    assert str(info.value) == "引擎创建失败: 向量维度不能为 0"


@pytest.mark.parametrize("count, capacity", [(1, 4), (4, 4), (5, 8), (9, 16), (17, 32), (33, 64)])
def test_capacity_growth(count, capacity):
    index = S(2, 7)
    for i in range(count):
        index.insert_vector(i, [1.0, 2.0])
    assert (index.size(), index.capacity()) == (count, capacity)


VECTORS = [
    [3, 4],
    [1e-3, 7.25, -2.5, 1e5, 3.3333333, -0.0, 12.0],
    [0.1] * 9,
    [1e-30, 1e-30],  # squares underflow: norm 0, stored unchanged
    [1e-20, 3e-21],  # norm below the guard
    [2e19, 1e19],  # squares overflow: norm inf, elements become 0
    [0.0, 0.0],
    [math.nan, 2.0],  # NaN norm: stored unchanged
    [math.inf, 2.0],  # infinite norm: inf * 0 is NaN, the finite elements become 0
    list(np.random.default_rng(3).standard_normal(20)),
]


@pytest.mark.parametrize("values", VECTORS, ids=range(len(VECTORS)))
def test_normalisation_bits(values):
    index = S(len(values), 0)
    index.insert_vector(1, values)
    assert bits(stored_vector(index)) == bits(normalized(values))


def test_three_four_is_stored_as_scaled_by_reciprocal():
    index = S(2, 0)
    index.insert_vector(7, [3, 4])
    inv = f32(1) / f32(5)
    assert bits(stored_vector(index)) == bits([f32(3) * inv, f32(4) * inv])


def test_length_mismatch_leaves_store_unchanged():
    index = S(2, 0)
    with pytest.raises(RuntimeError) as info:
        index.insert_vector(1, [1, 2, 3])
    assert str(info.value) == "插入失败: 向量维度不匹配: 期望 2, 实际 3"
    assert (index.size(), index.capacity()) == (0, 0)


def test_repeated_ids_and_full_id_range():
    index = S(2, 0)
    for anchor_id in (5, 5, 2**64 - 1, 0):
        index.insert_vector(anchor_id, [1.0, 0.0])
    assert index.size() == 4
    assert sorted(i for i, _ in index.search_similar_vectors([1.0, 0.0], 10)) == [0, 5, 5, 2**64 - 1]


def test_caller_list_is_not_modified():
    values = [3.0, 4.0]
    S(2, 0).insert_vector(1, values)
    assert values == [3.0, 4.0]
