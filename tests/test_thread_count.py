"""The thread count: set_thread_count / get_thread_count, and searches and
propagation that give the same bits on every count (a large search is cut
into parts scored side by side and merged by the selection's order)."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import tovi_memory_core as core
from argument_errors import assert_raises
from float32_reference import dot_rows, normalize_rows
from index_twins import exact
from test_propagation import LARGE, LARGE_CALL, random_case
from graph_model import bits

CPUS = len(os.sched_getaffinity(0))
COUNTS = [1, 2, 3, 8]


@pytest.fixture(autouse=True)
def default_thread_count():
    yield
    core.set_thread_count(CPUS)


# -- the functions ----------------------------------------------------------------

@pytest.mark.parametrize("n", [1, 2, CPUS, CPUS + 5, 1000, 2**64 - 1])
def test_get_returns_what_was_set(n):
    assert core.set_thread_count(n) is None
    assert core.get_thread_count() == n


@pytest.mark.parametrize("n, error, message", [
    (0, ValueError, "线程数必须至少为 1"),
    (-1, OverflowError, None),  # the interpreter's own errors
    (2**64, OverflowError, None),
    ("2", TypeError, "argument 'n': "),
    (2.0, TypeError, "argument 'n': "),
])
def test_argument_errors_keep_the_count(n, error, message):
    core.set_thread_count(3)
    assert_raises(lambda: core.set_thread_count(n), error, message)
    assert core.get_thread_count() == 3


def test_signatures_and_registration():
    assert core.__all__[5:7] == ["set_thread_count", "get_thread_count"]
    assert core.set_thread_count.__text_signature__ == "(n)"
    assert core.get_thread_count.__text_signature__ == "()"
    assert (core.set_thread_count.__doc__, core.get_thread_count.__doc__) == ("设置线程数", "获取线程数")
    core.set_thread_count(n=4)
    assert core.get_thread_count() == 4


DEFAULT_SCRIPT = textwrap.dedent(
    """
    import os, tovi_memory_core as core
    first = core.get_thread_count() == len(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    print(first, core.get_thread_count())
    """
)


def test_default_is_the_cpus_available_and_follows_the_affinity():
    # A fresh interpreter: this process's count may have been set already.
    out = subprocess.run([sys.executable, "-c", DEFAULT_SCRIPT], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout.split() == ["True", "1"], out.stdout + out.stderr


# -- searches: the same bits on every count ---------------------------------------

# Rows x dimension is large enough for a single query to be cut into several
# parts, a batch into many (the smallest part is about a million
# multiply-adds); the odd row count cuts unevenly.
N, DIM = 2**18 + 123, 40


@pytest.fixture(scope="module")
def store():
    """Random rows with adversarial ones: a few distinct vectors repeated all
    over the store (exact ties in every part, and across every cut), NaN rows
    and zero rows near the ends and in the middle."""
    rng = np.random.default_rng(11)
    m = rng.standard_normal((N, DIM)).astype(np.float32)
    palette = rng.standard_normal((3, DIM)).astype(np.float32)
    tied = rng.choice(N, N // 20, replace=False)
    m[tied] = palette[rng.integers(0, 3, len(tied))]
    m[tied[:50]] *= 7  # the same direction: the same score once normalised
    for cut in range(0, N, N // 16):  # near every even cut of up to 16 parts
        m[cut:cut + 3] = palette[0]
    m[[0, 1, N // 2, N - 1]] = np.nan
    m[[2, N // 3, N - 2]] = 0.0
    index = core.SemanticVectorIndex(DIM, 0)
    index.batch_insert_vectors(np.arange(N, dtype=np.uint64), m)
    queries = np.vstack([rng.standard_normal((2, DIM)), palette, np.zeros((1, DIM))]).astype(np.float32)
    return index, m, queries


def packed(results):
    """A search result, or a list of them, as bytes: ids, then score bits."""
    if results and isinstance(results[0], list):
        return [packed(r) for r in results]
    ids = np.array([i for i, _ in results], dtype=np.uint64)
    return ids.tobytes() + np.array([s for _, s in results], dtype=np.float32).tobytes()


def searches(index, queries, ids):
    """The search kinds, plain (ids None) or among ids: name -> function of k."""
    if ids is None:
        return {"single": lambda k: [index.search_similar_vectors(q, k) for q in queries],
                "batch": lambda k: index.batch_search_similar_vectors(queries, k)}
    return {"among": lambda k: [index.search_among(q, k, ids) for q in queries],
            "batch among": lambda k: index.batch_search_among(queries, k, ids)}


SELECTIONS = {
    "every row": lambda: None,
    # below 30% of the store: each selected row is read where it lies
    "every fourth row": lambda: np.arange(0, N, 4, dtype=np.uint64),
    # a whole scan of the rows spanned: the cuts by row leave parts empty
    "a run and the last row": lambda: np.append(np.arange(N // 10, N // 2, dtype=np.uint64),
                                                np.array([N - 1], dtype=np.uint64)),
}


@pytest.mark.parametrize("selection", list(SELECTIONS))
@pytest.mark.parametrize("k", [1, 10, N // 40, N - 1, N + 5])
def test_every_search_kind_gives_the_same_bits_on_every_count(store, selection, k):
    # N // 40 keeps a heap on the whole store but every score within a part
    # of one eighth, so the parts and the whole select differently.
    index, _, queries = store
    ids = SELECTIONS[selection]()
    # long lists for two queries only: the tied palette vector and another
    kinds = searches(index, queries if k <= 10 else queries[2:4], ids)
    core.set_thread_count(1)
    expected = {name: packed(run(k)) for name, run in kinds.items()}
    for count in COUNTS[1:]:
        core.set_thread_count(count)
        for name, run in kinds.items():
            assert packed(run(k)) == expected[name], (name, count)


@pytest.fixture(scope="module")
def reference(store):
    """The best 200 of each query by the float32 reference: higher score
    first, then the earlier row; NaN last."""
    _, m, queries = store
    rows = normalize_rows(m)
    best = []
    for q in normalize_rows(queries):
        s = dot_rows(q, rows)
        order = np.lexsort((np.arange(N), -np.nan_to_num(s, nan=0.0), np.isnan(s)))[:200]
        best.append(exact([(int(r), float(s[r])) for r in order]))
    return best


@pytest.mark.parametrize("count", COUNTS)
def test_results_equal_the_float32_reference(store, reference, count):
    index, _, queries = store
    core.set_thread_count(count)
    assert exact(index.batch_search_similar_vectors(queries, 200)) == reference
    assert [exact(index.search_similar_vectors(q, 200)) for q in queries] == reference


def test_zero_query_and_nan_ranks_on_every_count(store):
    # every score 0.0 (NaN rows score NaN): the first rows in order, skipping
    # the NaN rows 0 and 1, which come last
    index, _, queries = store
    for count in COUNTS:
        core.set_thread_count(count)
        got = index.search_similar_vectors(queries[-1], N)
        assert [i for i, _ in got[:3]] == [2, 3, 4], count
        assert [i for i, _ in got[-4:]] == [0, 1, N // 2, N - 1], count


def test_concurrent_searches_and_propagation_give_their_own_results(store, large_graph):
    # Calls from several threads at once share the pool or run on their own
    # thread; every result is the one a lone call gives.
    index, _, queries = store
    engine, seeds = large_graph
    core.set_thread_count(CPUS + 1)
    single = exact(index.search_similar_vectors(queries[0], 10))
    batch = exact(index.batch_search_similar_vectors(queries, 10))
    spread = bits(engine.propagate_activation(seeds, *LARGE_CALL))
    failures = []

    def repeat(fn, expected):
        try:
            for _ in range(3):
                if fn() != expected:
                    failures.append(fn)
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=repeat, args=args) for args in [
        (lambda: exact(index.search_similar_vectors(queries[0], 10)), single),
        (lambda: exact(index.search_similar_vectors(queries[0], 10)), single),
        (lambda: exact(index.batch_search_similar_vectors(queries, 10)), batch),
        (lambda: bits(engine.propagate_activation(seeds, *LARGE_CALL)), spread),
    ]]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not failures and not any(t.is_alive() for t in threads)


# -- propagation ------------------------------------------------------------------

@pytest.fixture(scope="module")
def large_graph():
    rng, ids, engine, _ = random_case(**LARGE, with_model=False)
    seeds = {int(n): float(s) for n, s in zip(rng.choice(ids, 400, replace=False), rng.random(400))}
    return engine, seeds


def test_propagation_gives_the_same_bits_on_every_count(large_graph):
    engine, seeds = large_graph
    results = []
    for count in COUNTS:
        core.set_thread_count(count)
        results.append(bits(engine.propagate_activation(seeds, *LARGE_CALL)))
    assert all(r == results[0] for r in results[1:])


# -- the count bounds the threads -----------------------------------------------------

BOUND_SCRIPT = textwrap.dedent(
    """
    import time
    import numpy as np
    import tovi_memory_core as core

    def threads():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))

    def settle(count):
        deadline = time.monotonic() + 20
        while threads() != count and time.monotonic() < deadline:
            time.sleep(0.01)
        return threads()

    index = core.SemanticVectorIndex(64, 0)
    index.batch_insert_vectors(np.arange(200_000, dtype=np.uint64),
                               np.random.default_rng(1).standard_normal((200_000, 64), dtype=np.float32))
    queries = np.ones((8, 64), dtype=np.float32)  # work for many parts
    baseline = settle(threads())
    seen = []
    for count in (1, 3, 8):
        settle(baseline)  # idle workers leave after 200 ms
        core.set_thread_count(count)
        index.batch_search_similar_vectors(queries, 5)
        seen.append(threads() - baseline)
    core.set_thread_count(2)  # the next run sends the workers beyond the count away
    index.batch_search_similar_vectors(queries, 5)
    seen.append(settle(baseline + 1) - baseline)
    print(seen)
    """
)


def test_a_search_uses_at_most_the_thread_count():
    # A fresh interpreter: the test process holds other libraries' threads.
    # Workers beyond the count leave at the next run; the rest when idle.
    out = subprocess.run([sys.executable, "-c", BOUND_SCRIPT], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout == "[0, 2, 7, 1]\n", out.stdout + out.stderr
