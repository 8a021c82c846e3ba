"""SemanticVectorIndex.batch_search_similar_vectors: for every query exactly
the list search_similar_vectors gives (ids, order, ties, NaN ranking, score
bits), every input form, the order of the checks, the notice, errors and
re-entrancy."""

import array
import math

import numpy as np
import pytest

import tovi_memory_core as core
from argument_errors import assert_raises
from float32_reference import reference_scores
from test_search import NOTICE, Calling, bits

S = core.SemanticVectorIndex
f32 = np.float32


def same_results(got, expected):
    """Lists of (id, score) equal with scores compared by their float32 bits
    (NaN equal to NaN)."""
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert [i for i, _ in g] == [i for i, _ in e]
        assert [key(s) for _, s in g] == [key(s) for _, s in e]


IDS = list(range(40)) + [5, 5, 7, 2**64 - 1, 0]  # repeated and extreme ids


def awkward_index(dim, rng):
    """Random anchors plus duplicates, exact ties, a zero row and NaN rows."""
    vectors = rng.standard_normal((45, dim)).astype(f32)
    vectors[10] = vectors[3]          # tie with an earlier row
    vectors[11] = vectors[3] * 2      # the same direction: the same score after normalising
    vectors[20] = 0.0                 # scores 0 against everything
    vectors[25, 0] = np.nan           # NaN score
    vectors[26, dim - 1] = np.inf     # NaN score too
    index = S(dim, 0)
    index.batch_insert_vectors(IDS, vectors)
    return index, vectors


def awkward_queries(dim, rng, count=11):
    queries = rng.standard_normal((count, dim)).astype(f32) * 3
    queries[1] = 0.0                  # zero query: every score 0.0, insertion order
    queries[2, 0] = np.inf            # every score NaN
    queries[4] = queries[0]           # the same query twice
    return queries


@pytest.mark.parametrize("dim", [1, 8, 20, 384])
@pytest.mark.parametrize("k", [0, 1, 3, 44, 45, 1000])
def test_each_list_is_the_single_search(dim, k):
    rng = np.random.default_rng(dim * 1000 + k)
    index, vectors = awkward_index(dim, rng)
    queries = awkward_queries(dim, rng)
    got = index.batch_search_similar_vectors(queries, k)
    assert type(got) is list and all(type(hits) is list for hits in got)
    same_results(got, [index.search_similar_vectors(q, k) for q in queries])
    if k >= len(vectors):
        # every row comes back: its score is the 8-lane float32 score,
        # computed independently
        for q, hits in zip(queries, got):
            expected = sorted((i, key(s)) for i, s in zip(IDS, reference_scores(q, vectors)))
            assert sorted((i, key(s)) for i, s in hits) == expected


def key(score):
    return "nan" if math.isnan(score) else bits(score)


@pytest.mark.parametrize("rows", [1, 7, 300, 2500])
def test_many_queries_and_rows(rows):
    # more queries than one pass holds, rows across several chunks; the
    # result is each query's own search
    rng = np.random.default_rng(rows)
    dim = 96  # 1,024 rows per chunk of a block of queries
    vectors = rng.standard_normal((rows, dim)).astype(f32)
    index = S(dim, 0)
    index.batch_insert_vectors(list(range(rows)), vectors)
    queries = rng.standard_normal((150, dim)).astype(f32)
    for k in (5, rows // 4 + 1):
        same_results(index.batch_search_similar_vectors(queries, k),
                     [index.search_similar_vectors(q, k) for q in queries])


def forms(q):
    """The same queries in every accepted form (q: float32 matrix)."""
    yield "float32 matrix", q
    yield "float64 matrix", q.astype(np.float64)
    yield "Fortran order", np.asfortranarray(q)
    yield "every other column", np.repeat(q, 2, axis=1)[:, ::2]
    yield "reversed rows", q[::-1].copy()[::-1]
    yield "one row broadcast", np.broadcast_to(q[0], q.shape)  # rows 0 bytes apart
    yield "list of lists", q.tolist()
    yield "tuple of tuples", tuple(tuple(r) for r in q.tolist())
    yield "list of numpy rows", list(q)
    yield "list of float64 rows", list(q.astype(np.float64))
    yield "list of array.array", [array.array("f", r) for r in q]
    yield "list of memoryviews", [memoryview(array.array("d", r.astype(np.float64))) for r in q]


@pytest.mark.parametrize("form", [name for name, _ in forms(np.zeros((1, 1), f32))])
def test_input_forms_give_the_same_results(form):
    rng = np.random.default_rng(3)
    index, _ = awkward_index(20, rng)
    q = awkward_queries(20, rng)
    queries = dict(forms(q))[form]
    expected = [index.search_similar_vectors(r, 6) for r in np.asarray(queries, dtype=f32)]
    same_results(index.batch_search_similar_vectors(queries, 6), expected)


@pytest.mark.parametrize("dtype", [np.int8, np.uint16, np.int64, np.float16, np.bool_])
def test_integer_and_other_dtypes_convert_as_elements(dtype):
    index, _ = awkward_index(8, np.random.default_rng(4))
    q = (np.arange(24).reshape(3, 8) % 5).astype(dtype)
    expected = [index.search_similar_vectors([float(x) for x in row], 4) for row in q]
    same_results(index.batch_search_similar_vectors(q, 4), expected)


def test_empty_batch_and_empty_index():
    index = S(3, 0)
    assert index.batch_search_similar_vectors([], 5) == []
    assert index.batch_search_similar_vectors(np.zeros((0, 3), f32), 5) == []
    assert index.batch_search_similar_vectors([[1, 0, 0], [0, 1, 0]], 5) == [[], []]
    index.insert_vector(1, [1, 0, 0])
    assert index.batch_search_similar_vectors([], 5) == []
    assert index.batch_search_similar_vectors(k=2, queries=[[2, 0, 0]]) == [[(1, 1.0)]]


@pytest.mark.parametrize("size", [0, 2])
def test_length_errors_come_before_any_notice(capfd, size):
    index = S(3, 0)
    index.batch_insert_vectors(list(range(size)), [[1, 0, 0]] * size)
    resonant = [0.42, 0.42, 0.42]
    for queries, actual in [([resonant, [1, 0], [1, 0, 0, 0]], 2),
                            ([resonant, resonant, [1, 0, 0, 0]], 4),
                            (np.zeros((2, 5), f32), 5)]:
        with pytest.raises(RuntimeError) as info:
            index.batch_search_similar_vectors(queries, 1)
        assert type(info.value) is RuntimeError
        assert str(info.value) == f"搜索失败: 查询向量维度不匹配: 期望 3, 实际 {actual}"
    assert capfd.readouterr().out == ""


def test_notice_once_per_resonant_query_in_order(capfd):
    index = S(3, 0)
    index.batch_insert_vectors([1, 2, 3], [[1, 0, 0], [0, 1, 0], [1, 1, 1]])
    resonant = [0.42, 0.42, 0.42]
    queries = [resonant, [1, 2, 3], np.full(3, 0.42, f32), [0.42, 0.42, 0.43]]
    got = index.batch_search_similar_vectors(queries, 2)
    assert capfd.readouterr().out == NOTICE * 2
    same_results(got, [index.search_similar_vectors(q, 2) for q in queries])
    capfd.readouterr()
    assert index.batch_search_similar_vectors([resonant] * 3, 0) == [[], [], []]
    assert capfd.readouterr().out == NOTICE * 3
    assert S(3, 0).batch_search_similar_vectors([resonant], 1) == [[]]
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (("abc", 1), TypeError, "argument 'queries': Can't extract `str` to `Vec`"),
        (([[1, 0], "ab"], 1), TypeError, "argument 'queries': Can't extract `str` to `Vec`"),
        (({1: 2.0}, 1), TypeError, "argument 'queries': 'dict' object cannot be converted to 'Sequence'"),
        ((5, 1), TypeError, "argument 'queries': 'int' object cannot be converted to 'Sequence'"),
        (([1.0, 0.0], 1), TypeError, "argument 'queries': 'float' object cannot be converted to 'Sequence'"),
        ((np.zeros(2, f32), 1), TypeError, "argument 'queries': 'float32' object cannot be converted to 'Sequence'"),
        (([[1, "x"]], 1), TypeError, "argument 'queries': "),
        (("abc", -1), TypeError, "argument 'queries': "),  # k is not converted
        (([[1, 0]], -1), OverflowError, None),
        (([[1, 0, 0]], -1), OverflowError, None),  # conversion comes before the length check
        (([[1, 0]], 1.5), TypeError, "argument 'k': "),
        (([[1, 0]],), TypeError,
         "SemanticVectorIndex.batch_search_similar_vectors() missing 1 required positional argument: 'k'"),
        (([[1, 0]], 1, 2), TypeError,
         "SemanticVectorIndex.batch_search_similar_vectors() takes 2 positional arguments but 3 were given"),
    ],
)
def test_argument_errors(args, exc, message):
    index = S(2, 0)
    index.insert_vector(1, [1, 0])
    assert_raises(lambda: index.batch_search_similar_vectors(*args), exc, message)


def test_reentrancy_shares_access_with_readers_only():
    index = S(2, 0)
    index.batch_insert_vectors([1, 2], [[1, 0], [0, 1]])
    readers = Calling(lambda: (index.size(), index.batch_search_similar_vectors([[1, 0]], 1)))
    assert len(index.batch_search_similar_vectors([readers], 5)[0]) == 2

    writer = Calling(lambda: index.insert_vector(9, [1, 0]))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        index.batch_search_similar_vectors([[1, 0], writer], 5)
    assert index.size() == 2
    assert index.batch_search_similar_vectors([[0, 1]], 1) == [[(2, 1.0)]]


def test_a_float32_matrix_at_an_odd_address_is_read_like_an_aligned_one():
    # Unpickled arrays may start at any byte; their rows cannot be read as
    # floats in place (the sanitizer build checks every load).
    rows = np.random.default_rng(3).standard_normal((6, 8), dtype=np.float32)
    raw = np.zeros(rows.nbytes + 1, dtype=np.uint8)
    odd = raw[1:].view(np.float32).reshape(rows.shape)
    odd[:] = rows
    assert not odd.flags.aligned
    index = core.SemanticVectorIndex(8, 0)
    index.batch_insert_vectors(list(range(6)), odd)
    assert index.batch_search_similar_vectors(odd, 3) == index.batch_search_similar_vectors(rows, 3)
    assert [hits[0][0] for hits in index.batch_search_similar_vectors(odd, 1)] == list(range(6))
