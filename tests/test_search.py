"""SemanticVectorIndex.search_similar_vectors: scores to the bit, selection,
edge cases, argument errors and the standard-output notice."""

import contextlib
import io
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import tovi_memory_core as core
from argument_errors import assert_raises
from float32_reference import normalize_rows, reference_scores

S = core.SemanticVectorIndex
f32 = np.float32
NOTICE = "✨ [JOL] 物理共振已激活：检测到终极答案 42。意识正在坍缩...\n"


def bits(score):
    return int(np.asarray(score, dtype=f32).view(np.uint32))


def filled(dim, rows):
    index = S(dim, 0)
    for i, v in enumerate(rows):
        index.insert_vector(i, v)
    return index


# -- scores and selection ---------------------------------------------------

@pytest.mark.parametrize("dim", [1, 7, 8, 9, 16, 20, 97, 384])
@pytest.mark.parametrize("k", [3, 1000])
def test_scores_and_order_match_reference(dim, k):
    # 53 rows: whole passes of several rows plus leftovers; k = 3 keeps a
    # small heap, k = 1000 takes every row.
    rng = np.random.default_rng(dim)
    vectors = rng.standard_normal((53, dim)).astype(f32)
    query = (rng.standard_normal(dim) * 3).astype(f32)
    index = S(dim, 0)
    index.batch_insert_vectors(list(range(53)), vectors.tolist())

    got = index.search_similar_vectors(query.tolist(), k)

    expected = reference_scores(query, vectors)
    order = np.argsort(-expected, kind="stable")[:k]
    assert [i for i, _ in got] == order.tolist()
    assert [bits(s) for _, s in got] == [bits(expected[i]) for i in order]
    assert all(type(s) is float for _, s in got)


def test_numpy_query_gives_list_query_result():
    rng = np.random.default_rng(5)
    index = S(20, 0)
    index.batch_insert_vectors(list(range(40)), rng.standard_normal((40, 20)).tolist())
    q64 = rng.standard_normal(20)
    by_list = index.search_similar_vectors(q64.tolist(), 10)
    assert index.search_similar_vectors(q64, 10) == by_list
    q32 = q64.astype(f32)
    assert index.search_similar_vectors(q32, 10) == index.search_similar_vectors(q32.tolist(), 10)


def test_dimension_20_worked_by_hand():
    # Integer products keep every partial sum exact, and the tail products
    # are added one by one after the combined lanes.
    query = [1.0] * 20
    stored = [float(i) for i in range(20)]
    index = S(20, 0)
    index.insert_vector(1, stored)
    [(_, score)] = index.search_similar_vectors(query, 1)
    q = normalize_rows([query])[0]
    v = normalize_rows([stored])[0]
    lanes = [f32(0)] * 8
    for m in range(2):
        for j in range(8):
            lanes[j] = f32(lanes[j] + f32(q[8 * m + j] * v[8 * m + j]))
    r = f32(f32(f32(lanes[0] + lanes[4]) + f32(lanes[1] + lanes[5]))
            + f32(f32(lanes[2] + lanes[6]) + f32(lanes[3] + lanes[7])))
    for i in range(16, 20):
        r = f32(r + f32(q[i] * v[i]))
    assert bits(score) == bits(r)


@pytest.mark.parametrize(
    "rows, query, k, expected",
    [
        ([[1, 0], [0, 1]], [2, 0], 5, [(1, 1.0), (2, 0.0)]),  # query normalised, k > n
        ([[1, 0], [0, 1]], [2, 0], 0, []),
        ([[1, 0], [0, 1]], [0, 0], 5, [(1, 0.0), (2, 0.0)]),  # zero query
        ([[1, 0], [0, 1]], [0, 0], 1, [(1, 0.0)]),
        ([[0, 0], [3, 4]], [3, 4], 5, [(2, 1.0), (1, 0.0)]),  # zero stored vector
        ([[1, 0], [0, 1]], [2, 0], 2**64 - 1, [(1, 1.0), (2, 0.0)]),
    ],
)
def test_small_cases(rows, query, k, expected):
    index = S(2, 0)
    index.batch_insert_vectors(list(range(1, len(rows) + 1)), rows)
    assert index.search_similar_vectors(query, k) == expected


def test_empty_index_and_length_check():
    index = S(3, 0)
    assert index.search_similar_vectors([1, 0, 0], 5) == []
    with pytest.raises(RuntimeError) as info:
        index.search_similar_vectors([1, 0], 5)
    assert str(info.value) == "搜索失败: 查询向量维度不匹配: 期望 3, 实际 2"
    index.insert_vector(1, [1, 0, 0])
    with pytest.raises(RuntimeError, match="期望 3, 实际 4"):
        index.search_similar_vectors([1, 0, 0, 0], 5)


def test_repeated_and_extreme_ids_come_back():
    index = S(2, 0)
    index.insert_vector(7, [1, 0])
    index.insert_vector(7, [1, 0])
    index.insert_vector(2**64 - 1, [0.6, 0.8])
    index.insert_vector(2**63, [0, 1])
    got = index.search_similar_vectors([1, 0], 10)
    assert [i for i, _ in got] == [7, 7, 2**64 - 1, 2**63]


def test_ties_keep_insertion_order_and_k_cuts_them():
    index = S(2, 0)
    index.batch_insert_vectors(list(range(100)), [[1, 1]] * 100)
    assert [i for i, _ in index.search_similar_vectors([1, 1], 5)] == [0, 1, 2, 3, 4]
    assert [i for i, _ in index.search_similar_vectors([1, 1], 60)] == list(range(60))


@pytest.mark.parametrize("n, k", [(9, 3), (200, 5), (200, 150), (200, 500)])
def test_nan_scores_never_break_selection(n, k):
    # Every third stored vector holds NaN or an infinity, which both give NaN
    # scores; numbers still come out in order and no entry is lost or repeated.
    rng = np.random.default_rng(n + k)
    vectors = rng.standard_normal((n, 4)).astype(f32)
    vectors[::3, 1] = np.nan
    vectors[1::6, 2] = np.inf
    index = S(4, 0)
    index.batch_insert_vectors(list(range(n)), vectors)
    query = [0.5, -1.0, 2.0, 0.25]
    got = index.search_similar_vectors(query, k)
    assert len(got) == min(k, n)
    assert len({i for i, _ in got}) == len(got)
    expected = reference_scores(np.asarray(query, dtype=f32), vectors)
    for i, s in got:
        assert bits(s) == bits(expected[i]) or (math.isnan(s) and np.isnan(expected[i]))
    numbers = [s for _, s in got if not math.isnan(s)]
    assert numbers == sorted(numbers, reverse=True)
    # the numbers returned are the best numbers there are
    finite = np.sort(expected[~np.isnan(expected)])[::-1]
    assert numbers == finite[:len(numbers)].tolist()


@pytest.mark.parametrize("query", [[math.nan, 1.0], [math.inf, 1.0]])
def test_nan_or_infinite_query(query):
    index = S(2, 0)
    index.batch_insert_vectors([1, 2, 3], [[1, 0], [0, 1], [1, 1]])
    got = index.search_similar_vectors(query, 2)
    assert len(got) == 2 and all(math.isnan(s) for _, s in got)


# -- argument errors --------------------------------------------------------

@pytest.mark.parametrize(
    "args, exc, message",
    [
        (("abc", 1), TypeError, "argument 'vector': Can't extract `str` to `Vec`"),
        (({1: 2.0}, 1), TypeError, "argument 'vector': 'dict' object cannot be converted to 'Sequence'"),
        (([1, "x"], 1), TypeError, "argument 'vector': "),
        (("abc", -1), TypeError, "argument 'vector': "),  # k is not converted
        (([1, 0], -1), OverflowError, None),
        (([1, 0, 0], -1), OverflowError, None),  # conversion comes before the length check
        (([1, 0], 1.5), TypeError, "argument 'k': "),
        (([1, 0],), TypeError, "SemanticVectorIndex.search_similar_vectors() missing 1 required positional argument: 'k'"),
    ],
)
def test_argument_errors(args, exc, message):
    assert_raises(lambda: filled(2, [[1, 0]]).search_similar_vectors(*args), exc, message)


class Calling:
    """A sequence of `values` (two 1.0 by default) that runs `action` while
    each element is read."""

    def __init__(self, action, values=(1.0, 1.0)):
        self.action = action
        self.values = values

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        if i >= len(self.values):
            raise IndexError
        self.action()
        return self.values[i]


def test_keywords_and_reentrancy():
    index = filled(2, [[1, 0], [0, 1]])
    assert index.search_similar_vectors(k=1, vector=[0, 1]) == [(1, 1.0)]
    # shared access combines with the search's own
    readers = Calling(lambda: (index.size(), index.search_similar_vectors([1, 0], 1)))
    assert len(index.search_similar_vectors(readers, 5)) == 2

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        index.search_similar_vectors(Calling(lambda: index.insert_vector(9, [1, 0])), 5)
    assert index.size() == 2


# -- the notice ---------------------------------------------------------------

def ulps_from_042(n):
    x = f32(0.42)
    step = np.inf if n > 0 else -np.inf
    for _ in range(abs(n)):
        x = np.nextafter(x, f32(step))
    return x


def test_notice_goes_to_file_descriptor_1_once_per_call(capfd):
    index = filled(3, [[1, 0, 0], [0, 1, 0], [1, 1, 1]])
    query = [0.42, 0.42, 0.42]
    with contextlib.redirect_stdout(io.StringIO()) as python_stdout:
        first = index.search_similar_vectors(query, 2)
        second = index.search_similar_vectors(np.full(3, 0.42, dtype=f32), 2)
    assert python_stdout.getvalue() == ""
    out = capfd.readouterr().out
    assert out == NOTICE * 2 and len(NOTICE.encode()) == 83
    # the result is the ordinary one
    expected = reference_scores(np.full(3, 0.42, dtype=f32), np.array([[1, 0, 0], [0, 1, 0], [1, 1, 1]], f32))
    assert first == second == [(2, float(expected[2])), (0, float(expected[0]))]


@pytest.mark.parametrize("steps", [-34, -33, 0, 33, 34])
def test_notice_threshold_in_float32(capfd, steps):
    # 0.42 and its neighbours a whole number of float32 steps away; the
    # expectation is computed independently in float32.
    x = ulps_from_042(steps)
    expected = bool(abs(f32(x + f32(-0.42))) < f32(1e-6))
    assert expected == (abs(steps) <= 33)
    index = filled(2, [[1, 0]])
    index.search_similar_vectors(np.array([f32(0.42), x], dtype=f32), 1)
    assert capfd.readouterr().out == (NOTICE if expected else "")


@pytest.mark.parametrize(
    "make, query",
    [
        (lambda: filled(3, [[1, 0, 0]]), [0.42, 0.42, 0.42 + 1e-5]),  # one element off
        (lambda: filled(3, [[1, 0, 0]]), [0.42, math.nan, 0.42]),
        (lambda: filled(3, [[1, 0, 0]]), [-0.42, -0.42, -0.42]),
        (lambda: S(3, 0), [0.42, 0.42, 0.42]),  # empty index
    ],
)
def test_no_notice(capfd, make, query):
    make().search_similar_vectors(query, 1)
    assert capfd.readouterr().out == ""


def test_no_notice_on_length_error(capfd):
    with pytest.raises(RuntimeError):
        filled(3, [[1, 0, 0]]).search_similar_vectors([0.42, 0.42], 1)
    assert capfd.readouterr().out == ""


CHILD = """
import os, sys
import tovi_memory_core as core
index = core.SemanticVectorIndex(2, 0)
index.insert_vector(1, [1, 0])
{prepare}
try:
    result = index.search_similar_vectors([0.42, 0.42], 1)
    sys.stderr.write("returned " + repr(result))
except BaseException as e:
    sys.stderr.write(type(e).__name__ + ": " + str(e) + " | " + str(isinstance(e, Exception)))
"""


def run_child(prepare, stdout):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(core.__file__))
    preload = env.get("LD_PRELOAD", "")
    if "libasan" in preload and "libstdc++" not in preload:
        # A preloaded sanitizer runtime can only intercept C++ throws when the
        # C++ runtime is loaded at start-up too; python itself does not link it.
        cxx = subprocess.run(["gcc", "-print-file-name=libstdc++.so"], capture_output=True, text=True)
        env["LD_PRELOAD"] = preload + " " + cxx.stdout.strip()
    done = subprocess.run([sys.executable, "-c", CHILD.format(prepare=prepare)], stdout=stdout,
                          stderr=subprocess.PIPE, env=env, timeout=60)
    return done.stderr.decode()


def test_closed_standard_output_discards_the_notice():
    err = run_child("os.close(1)", subprocess.DEVNULL)
    assert err.endswith("returned [(1, 0.7071067690849304)]"), err


def test_failed_write_is_an_internal_fault():
    with open("/dev/full", "wb") as full:
        err = run_child("", full)
    assert err.endswith("InternalFault: failed printing to stdout: No space left on device (os error 28) | False"), err
