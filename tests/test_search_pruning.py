"""Search pruning: an index of 65,536 anchors or more searches a compact 8-bit
copy of its vectors and rescores exactly only the anchors whose bound can
reach the k-th best score. Every search must give what the plain scan gives
(pruning off), bit for bit: ids, order, ties, NaN ranking and score bits. The
plain results are also checked against the numpy float32 reference.

`_search_pruning_counts()` shows whether a search read a compact copy: the
checks below use it to make sure the pruned path really ran (or did not)."""

import os
import pickle
import subprocess
import sys
import time

import numpy as np
import pytest

import tovi_memory_core as core
from argument_errors import assert_raises
from concurrently import run_together
from float32_reference import dot_rows, normalize_rows
from forked import in_forked_child
from index_twins import exact, key
from stored_vectors import stored_vectors

f32 = np.float32
# Above the size from which indexes keep a compact copy (65,536), with a last
# block of sixteen rows that is only partly filled.
N = 65_536 + 1_003


@pytest.fixture(autouse=True)
def restore_settings():
    threads = core.get_thread_count()
    pruning = core.get_search_pruning()
    yield
    core.set_thread_count(threads)
    core.set_search_pruning(pruning)


def scanned():
    return core._search_pruning_counts()[0]


def on_and_off(index, search, pruned=True):
    """`search(index)` with pruning on, twice (the first search builds the
    compact copy, the second reads it), then with pruning off. The results
    must be the same bits; with pruning off no copy is read. `pruned` says
    whether the searches with pruning on must read a copy (None: either).
    Returns the results."""
    core.set_search_pruning(True)
    before = scanned()
    first = exact(search(index))
    second = exact(search(index))
    read = scanned() > before
    core.set_search_pruning(False)
    before = scanned()
    plain = exact(search(index))
    assert scanned() == before
    assert first == plain
    assert second == plain
    if pruned is not None:
        assert read == pruned
    return plain


class Store:
    """An index with the rows it holds (as inserted and normalised) and ids."""

    def __init__(self, ids, vectors):
        self.ids = np.asarray(ids, dtype=np.uint64)
        self.vectors = np.asarray(vectors, dtype=f32)
        self.normalised = normalize_rows(self.vectors)
        self.dim = self.vectors.shape[1]
        self.index = self.build()

    def build(self):
        index = core.SemanticVectorIndex(self.dim, 0)
        index.batch_insert_vectors(self.ids, self.vectors)
        return index

    def reference(self, query, k, among=None):
        """The numpy float32 ranking: scores descending, equal scores in row
        order, NaN last."""
        scores = dot_rows(normalize_rows([query])[0], self.normalised)
        rows = np.arange(len(scores))
        if among is not None:
            rows = rows[np.isin(self.ids, np.asarray(among, dtype=np.uint64))]
        order = rows[np.argsort(-scores[rows], kind="stable")][:k]
        return [(int(self.ids[r]), key(scores[r])) for r in order]


def gaussian(rng, rows, dim):
    return rng.standard_normal((rows, dim)).astype(f32)


@pytest.fixture(scope="module")
def random_store():
    rng = np.random.default_rng(1)
    store = Store(np.arange(N), gaussian(rng, N, 48))
    store.queries = gaussian(rng, 8, 48)
    store.half = rng.permutation(N)[: N // 2]  # ids of a random half
    return store


@pytest.fixture(scope="module")
def near_ties():
    """Random rows and, spread among them, forty copies of the row at rank 40
    for the query: ten exact, thirty with one element one float away. Their
    scores are equal or a few ulps apart, around the k-th place."""
    rng = np.random.default_rng(3)
    dim = 16
    base = gaussian(rng, N - 40, dim)
    query = gaussian(rng, 1, dim)[0]
    scores = dot_rows(normalize_rows([query])[0], normalize_rows(base))
    chosen = base[np.argsort(-scores, kind="stable")[40]]
    copies = np.repeat(chosen[None, :], 40, axis=0)
    for c in copies[10:]:
        j = rng.integers(dim)
        c[j] = np.nextafter(c[j], f32(np.inf) if rng.random() < 0.5 else f32(-np.inf))
    places = np.sort(rng.integers(0, len(base), len(copies)))
    store = Store(np.arange(N), np.insert(base, places, copies, axis=0))
    store.query = query
    ranked = [s for _, s in store.reference(query, 120)]
    # k where the k-th and the next score are equal, and where they are
    # neighbouring floats (positive scores: their bits differ by one).
    assert 0 < ranked[119] < 0x8000_0000
    store.tie_k = next(k for k in range(1, 120) if ranked[k - 1] == ranked[k])
    store.ulp_k = next(k for k in range(1, 120) if ranked[k - 1] == ranked[k] + 1)
    return store


@pytest.fixture(scope="module")
def aligned():
    """Rows whose codes miss them in the direction of the query. The query's
    elements are equal in magnitude (its codes are exact), and every element
    of such a row but the largest lies 0.45 of a code step from its code, on
    the side of the query's sign: the code score underestimates the exact
    one by nearly the whole error bound, so a bound that fell short by a few
    percent would drop rows that belong in the result. 1500 of them, scoring
    within 0.01 of 0.8, are spread among random rows that all score below
    0.6: the best k are among them, and each new k-th best found late in the
    scan beats the one before by little."""
    rng = np.random.default_rng(29)
    dim = 8
    signs = np.where(rng.random(dim) < 0.5, -1, 1).astype(f32)
    unit_query = normalize_rows([signs])[0]
    base = gaussian(rng, 2 * N, dim)
    base = base[dot_rows(unit_query, normalize_rows(base)) < 0.6]
    x = normalize_rows(gaussian(rng, 100_000, dim) + f32(3) * unit_query)
    rows = np.arange(len(x))
    largest = np.abs(x).argmax(axis=1)
    step = np.abs(x[rows, largest]) / f32(127)
    codes = np.clip(np.rint(x / step[:, None]), -126, 126)
    moved = (step[:, None] * (codes + f32(0.45) * signs)).astype(f32)
    moved[rows, largest] = x[rows, largest]
    scores = dot_rows(unit_query, normalize_rows(moved))
    near = moved[np.abs(scores - f32(0.8)) < 0.01][:1500]
    assert len(near) == 1500
    base = base[: N - len(near)]
    places = np.sort(rng.integers(0, len(base), len(near)))
    store = Store(np.arange(N), np.insert(base, places, near, axis=0))
    store.query = signs
    return store


@pytest.fixture(scope="module")
def clustered():
    """Near-duplicates: every row is one of 3 centres plus noise of 1e-4 (a
    tenth of the rows exactly a centre); ids repeat (i % 5000)."""
    rng = np.random.default_rng(5)
    dim = 13  # neither a multiple of 4 nor of 8
    centres = gaussian(rng, 3, dim)
    which = rng.integers(0, 3, N)
    noise = gaussian(rng, N, dim) * f32(1e-4)
    noise[rng.random(N) < 0.1] = 0
    store = Store(np.arange(N) % 5000, centres[which] + noise)
    store.queries = np.concatenate([centres, centres[:1]]) + gaussian(rng, 4, dim) * f32(1e-3)
    return store


@pytest.fixture(scope="module")
def awkward():
    """Random rows among rows that are zero, -0, NaN, infinite, too large to
    normalise (stored as zeros), tiny (kept unnormalised), with subnormal
    elements, with one large element, and exact duplicates."""
    rng = np.random.default_rng(7)
    dim = 20
    x = gaussian(rng, N, dim)
    rows = rng.permutation(N)[:7000].reshape(14, 500)
    tiny = np.finfo(f32).smallest_subnormal
    x[rows[0]] = 0.0
    x[rows[1]] = -0.0
    x[rows[2], 3] = np.nan
    x[rows[3], 0] = np.inf
    x[rows[4], 5] = -np.inf
    x[rows[5]] = 1e30
    x[rows[6]] = x[rows[6]] * f32(1e-12)
    x[rows[7], :4] = tiny * np.arange(1, 5, dtype=f32)           # subnormal beside normal
    x[rows[8]] = tiny * rng.integers(-50, 50, (500, dim)).astype(f32)  # subnormal only
    x[rows[9]] = x[rows[9]] * f32(1e-30)
    x[rows[9], 2] = 1.0                                          # one large element
    x[rows[10]] = x[rows[10][0]]                                 # exact duplicates
    x[rows[11]] = -x[rows[10][0]]
    x[rows[12]] = x[rows[12]] * f32(1e20)                        # squares overflow: zeros
    x[rows[13]] = x[rows[13]] * f32(2.2e-11)                     # norms around the 1e-10 limit
    store = Store(np.arange(N), x)
    duplicate = x[rows[10][0]]
    query_with_subnormals = gaussian(rng, 1, dim)[0]
    query_with_subnormals[::2] = tiny * 3
    store.queries = np.stack([gaussian(rng, 1, dim)[0], duplicate, -duplicate, query_with_subnormals,
                              x[rows[9][0]], gaussian(rng, 1, dim)[0] * f32(1e-5)])
    return store


def test_what_inserting_odd_vectors_stores():
    # NaN stays; an infinity becomes NaN with the rest 0; squares that
    # overflow give zeros; vectors of norm up to 1e-10 stay as they are.
    index = core.SemanticVectorIndex(4, 0)
    tiny = np.finfo(f32).smallest_subnormal
    odd = np.array([[np.nan, 1, 2, 3], [np.inf, 1, 2, 3], [1e30, 1, 1, 1], [tiny, 0, 0, 0], [1e-12, 0, 0, 0],
                    [tiny, 1, 0, 0]], dtype=f32)
    index.batch_insert_vectors(list(range(6)), odd)
    stored = stored_vectors(index)
    assert np.isnan(stored[0][0]) and list(stored[0][1:]) == [1, 2, 3]
    assert np.isnan(stored[1][0]) and list(stored[1][1:]) == [0, 0, 0]
    assert list(stored[2]) == [0, 0, 0, 0]
    assert stored[3].view(np.uint32).tolist() == odd[3].view(np.uint32).tolist()
    assert stored[4].view(np.uint32).tolist() == odd[4].view(np.uint32).tolist()
    assert stored[5][0] == tiny and stored[5][1] == 1  # a subnormal element survives normalising
    # The fixture's reference normalises the same way.
    assert np.array_equal(normalize_rows(odd[[3, 4, 5]]).view(np.uint32),
                          np.stack(stored[3:]).view(np.uint32))


# -- single searches, against the plain scan and the float32 reference ----------------

@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize("k", [1, 10, 300])
def test_random_rows(random_store, threads, k):
    core.set_thread_count(threads)
    # A batch first keeps the worker pool warm, so the searches are cut
    # into parts when there are threads to take them.
    random_store.index.batch_search_similar_vectors(random_store.queries, 1)
    for q in random_store.queries[:3]:
        plain = on_and_off(random_store.index, lambda ix: ix.search_similar_vectors(q, k))
        assert plain == random_store.reference(q, k)


@pytest.mark.parametrize("k, pruned", [
    (0, False),
    (N // 32, None),   # the largest k that may prune (depending on the parts)
    (N // 32 + 1, False),
    (N - 1, False),
    (N + 10, False),
])
def test_large_and_zero_k(random_store, k, pruned):
    q = random_store.queries[0]
    plain = on_and_off(random_store.index, lambda ix: ix.search_similar_vectors(q, k), pruned)
    assert len(plain) == min(k, N)
    assert plain[:50] == random_store.reference(q, 50)[: min(k, 50)]
    if k <= N // 32 + 1:
        queries = random_store.queries[:2]
        batch = on_and_off(random_store.index, lambda ix: ix.batch_search_similar_vectors(queries, k), pruned)
        assert batch[0] == plain


@pytest.mark.parametrize("threads", [1, 3])
def test_near_ties_and_exact_ties_at_the_kth_place(near_ties, threads):
    core.set_thread_count(threads)
    q = near_ties.query
    for k in (near_ties.tie_k, near_ties.tie_k + 1, near_ties.ulp_k, near_ties.ulp_k + 1, 40, 60):
        plain = on_and_off(near_ties.index, lambda ix: ix.search_similar_vectors(q, k))
        assert plain == near_ties.reference(q, k)
    # The same rows through the batch path and the filtered one.
    queries = np.stack([q, q * f32(3), -q])
    k = near_ties.ulp_k
    on_and_off(near_ties.index, lambda ix: ix.batch_search_similar_vectors(queries, k))
    among = np.arange(0, N, 2)
    plain = on_and_off(near_ties.index, lambda ix: ix.search_among(q, k, among))
    assert plain == near_ties.reference(q, k, among)


def test_rows_whose_codes_underestimate_them(aligned):
    core.set_thread_count(1)
    q = aligned.query
    for k in (1, 5, 20, 100, 400):
        plain = on_and_off(aligned.index, lambda ix: ix.search_similar_vectors(q, k))
        assert plain == aligned.reference(q, k)
    queries = np.stack([q, q * f32(0.5), q + f32(0.01)])
    plain = on_and_off(aligned.index, lambda ix: ix.batch_search_similar_vectors(queries, 300))
    assert plain == [aligned.reference(x, 300) for x in queries]
    ids = np.arange(0, N, 2)
    plain = on_and_off(aligned.index, lambda ix: ix.search_among(q, 300, ids))
    assert plain == aligned.reference(q, 300, ids)


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("k", [1, 10, 50])
def test_near_duplicates(clustered, threads, k):
    # A third of the rows' bounds reach the k-th score: the compact scan
    # stops early and the plain scan scores the rest.
    core.set_thread_count(threads)
    for q in clustered.queries[:2]:
        before = scanned()
        plain = on_and_off(clustered.index, lambda ix: ix.search_similar_vectors(q, k))
        assert plain == clustered.reference(q, k)
        assert scanned() - before < N  # the two searches with pruning on stopped early
    on_and_off(clustered.index, lambda ix: ix.batch_search_similar_vectors(clustered.queries, k))
    ids = np.arange(0, 5000, 2)  # repeated ids: about half of the rows
    plain = on_and_off(clustered.index, lambda ix: ix.search_among(clustered.queries[0], k, ids))
    assert plain == clustered.reference(clustered.queries[0], k, ids)


@pytest.mark.parametrize("k", [1, 10, 200, 1000])
def test_zero_nan_infinite_and_subnormal_rows(awkward, k):
    core.set_thread_count(1)  # one part: every k here prunes
    for q in awkward.queries:
        plain = on_and_off(awkward.index, lambda ix: ix.search_similar_vectors(q, k))
        assert plain == awkward.reference(q, k)
    on_and_off(awkward.index, lambda ix: ix.batch_search_similar_vectors(awkward.queries, k))


def test_duplicates_tie_in_insertion_order(awkward):
    # The query is one of 500 equal rows: they share the best score, and the
    # first k of them in row order are the result.
    q = awkward.queries[1]
    plain = on_and_off(awkward.index, lambda ix: ix.search_similar_vectors(q, 100))
    assert len({s for _, s in plain}) == 1
    assert [i for i, _ in plain] == sorted(i for i, _ in plain)


@pytest.mark.parametrize("query", [
    pytest.param(lambda d: np.zeros(d, dtype=f32), id="zero"),
    pytest.param(lambda d: np.where(np.arange(d) == 3, np.nan, 1).astype(f32), id="nan"),
    pytest.param(lambda d: np.where(np.arange(d) == 0, np.inf, 1).astype(f32), id="inf"),
    pytest.param(lambda d: np.full(d, 1e-30, dtype=f32), id="tiny"),
    pytest.param(lambda d: np.full(d, 1e30, dtype=f32), id="huge"),
])
def test_queries_the_bound_cannot_serve_scan_the_floats(awkward, query):
    # Queries that normalise to zero, hold NaN or an infinity, or are too
    # small to normalise: no bound holds for them.
    q = query(awkward.dim)
    plain = on_and_off(awkward.index, lambda ix: ix.search_similar_vectors(q, 20), pruned=False)
    assert plain == awkward.reference(q, 20)
    # In a batch with ordinary queries, the ordinary ones keep their results.
    queries = np.stack([awkward.queries[0], q, awkward.queries[3]])
    batch = on_and_off(awkward.index, lambda ix: ix.batch_search_similar_vectors(queries, 20), pruned=None)
    assert batch == [awkward.reference(x, 20) for x in queries]


# -- batch and filtered searches ------------------------------------------------------

@pytest.mark.parametrize("threads", [1, 2, 3])
def test_batches(random_store, threads):
    core.set_thread_count(threads)
    queries = random_store.queries
    plain = on_and_off(random_store.index, lambda ix: ix.batch_search_similar_vectors(queries, 10))
    assert plain == [random_store.reference(q, 10) for q in queries]
    # More queries than one group of 128, with repeats of the same query.
    many = np.concatenate([queries] * 17)[:130]
    plain = on_and_off(random_store.index, lambda ix: ix.batch_search_similar_vectors(many, 3))
    each = [random_store.reference(q, 3) for q in queries]
    assert plain == [each[i % len(queries)] for i in range(130)]


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("selection, pruned", [
    ("half", True),
    ("every third", True),
    ("last 40%", True),
    ("10%", False),
])
def test_filtered_searches(random_store, threads, selection, pruned):
    core.set_thread_count(threads)
    rng = np.random.default_rng(11)
    ids = {
        "half": random_store.half,
        "every third": np.arange(0, N, 3),
        "last 40%": np.arange(N - int(0.4 * N), N),
        "10%": rng.permutation(N)[: N // 10],
    }[selection]
    queries = random_store.queries[:5]
    q = queries[0]
    plain = on_and_off(random_store.index, lambda ix: ix.search_among(q, 10, ids), pruned)
    assert plain == random_store.reference(q, 10, ids)
    plain = on_and_off(random_store.index, lambda ix: ix.batch_search_among(queries, 10, ids), pruned=None)
    assert plain == [random_store.reference(x, 10, ids) for x in queries]


@pytest.mark.parametrize("extra, pruned", [(0, True), (-1, False)])
def test_filtered_searches_prune_from_30_percent(random_store, extra, pruned):
    count = int(np.ceil(0.3 * N)) + extra
    ids = random_store.half[:count]
    q = random_store.queries[1]
    core.set_thread_count(1)
    plain = on_and_off(random_store.index, lambda ix: ix.search_among(q, 10, ids), pruned)
    assert plain == random_store.reference(q, 10, ids)


@pytest.mark.parametrize("rows, pruned", [(65_535, False), (65_536, True)])
def test_copies_from_65536_rows(rows, pruned):
    rng = np.random.default_rng(13)
    store = Store(np.arange(rows), gaussian(rng, rows, 8))
    q = gaussian(rng, 1, 8)[0]
    plain = on_and_off(store.index, lambda ix: ix.search_similar_vectors(q, 5), pruned)
    assert plain == store.reference(q, 5)


@pytest.mark.parametrize("dim", [1, 3, 5])
def test_small_dimensions(dim):
    # Fewer elements than a group of four, or one more. At d = 1 every row
    # scores +1 or -1 (or 0): ties everywhere, and most rows rescored.
    rng = np.random.default_rng(37)
    store = Store(np.arange(65_600), gaussian(rng, 65_600, dim))
    queries = gaussian(rng, 3, dim)
    for k in (1, 7, 100):
        plain = on_and_off(store.index, lambda ix: ix.search_similar_vectors(queries[0], k))
        assert plain == store.reference(queries[0], k)
        on_and_off(store.index, lambda ix: ix.batch_search_similar_vectors(queries, k))


# -- removals and inserts between searches --------------------------------------------

def search_kinds(store_queries, half):
    q = store_queries[0]
    return lambda ix: [ix.search_similar_vectors(q, 10), ix.search_similar_vectors(store_queries[1], 1),
                       ix.batch_search_similar_vectors(store_queries[:4], 10), ix.search_among(q, 10, half)]


SCENARIOS = {
    # name: steps after a first search; ("remove", what) or ("insert", count).
    # The index keeps more than 65,536 rows throughout.
    "scattered": [("remove", "scattered")],
    "head, a run and the tail": [("remove", "edges")],
    "the best hits": [("remove", "best")],
    "insert, then remove": [("insert", 700), ("remove", "scattered")],
    "remove, then insert": [("remove", "scattered"), ("insert", 700)],
    "remove new rows only": [("insert", 700), ("remove", "new")],
    "remove, search, remove": [("remove", "edges"), ("search",), ("remove", "scattered"), ("insert", 20)],
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_removals(random_store, scenario):
    rng = np.random.default_rng(17)
    ids = random_store.ids.copy()
    vectors = random_store.vectors.copy()
    index = Store(ids, vectors).index
    search = search_kinds(random_store.queries, random_store.half)
    core.set_search_pruning(True)
    search(index)  # builds the copy
    next_id = N
    for step in SCENARIOS[scenario]:
        if step[0] == "search":
            search(index)
        elif step[0] == "insert":
            new = gaussian(rng, step[1], random_store.dim)
            new_ids = np.arange(next_id, next_id + step[1], dtype=np.uint64)
            next_id += step[1]
            index.batch_insert_vectors(new_ids, new)
            ids, vectors = np.concatenate([ids, new_ids]), np.concatenate([vectors, new])
        else:
            removed = {
                "scattered": lambda: rng.choice(ids, 400, replace=False),
                "edges": lambda: np.concatenate([ids[:37], ids[1000:1100], ids[-17:]]),
                "best": lambda: [i for i, _ in index.search_similar_vectors(random_store.queries[0], 60)],
                "new": lambda: ids[ids >= N][::3],
            }[step[1]]()
            assert index.remove_vectors(removed) == len(removed)
            keep = ~np.isin(ids, np.asarray(removed, dtype=np.uint64))
            ids, vectors = ids[keep], vectors[keep]
    before = scanned()
    pruned = exact(search(index))
    assert scanned() > before
    core.set_search_pruning(False)
    assert exact(search(index)) == pruned
    assert exact(search(Store(ids, vectors).index)) == pruned


def test_shrinking_below_65536_rows_and_growing_again(random_store):
    rng = np.random.default_rng(19)
    ids, vectors = random_store.ids, random_store.vectors
    index = Store(ids, vectors).index
    q = random_store.queries[0]
    core.set_search_pruning(True)
    index.search_similar_vectors(q, 10)  # builds the copy

    def change(remove=(), insert=0):
        nonlocal ids, vectors
        if insert:
            new_ids = np.arange(ids.max() + 1, ids.max() + 1 + insert, dtype=np.uint64)
            new = gaussian(rng, insert, random_store.dim)
            index.batch_insert_vectors(new_ids, new)
            ids, vectors = np.concatenate([ids, new_ids]), np.concatenate([vectors, new])
        if len(remove):
            assert index.remove_vectors(remove) == len(remove)
            keep = ~np.isin(ids, np.asarray(remove, dtype=np.uint64))
            ids, vectors = ids[keep], vectors[keep]
        return Store(ids, vectors)

    small = change(remove=np.arange(0, 3000, 2))  # 65,039 rows: no copy is read
    before = scanned()
    assert exact(index.search_similar_vectors(q, 10)) == small.reference(q, 10)
    assert scanned() == before
    # Back above 65,536, then a removal while the copy is behind the inserts.
    grown = change(insert=900, remove=[N + 5, 2999, 4001, N + 899])
    assert len(grown.ids) >= 65_536
    assert exact(index.search_similar_vectors(q, 10)) == grown.reference(q, 10)
    assert scanned() > before
    core.set_search_pruning(False)
    assert exact(index.search_similar_vectors(q, 10)) == grown.reference(q, 10)


# -- loads -----------------------------------------------------------------------

@pytest.mark.parametrize("how", ["json", "snapshot", "snapshot mmap", "pickle"])
def test_loaded_indexes(random_store, tmp_path, how):
    search = search_kinds(random_store.queries, random_store.half)
    core.set_search_pruning(False)
    original = exact(search(random_store.index))
    core.set_search_pruning(True)
    search(random_store.index)  # the original holds a copy when it is saved
    path = str(tmp_path / "index")
    if how == "json":
        random_store.index.persist_index(path)
        loaded = core.SemanticVectorIndex.load_index(path, random_store.dim)
    elif how == "pickle":
        loaded = pickle.loads(pickle.dumps(random_store.index))
    else:
        random_store.index.save_snapshot(path)
        loaded = core.SemanticVectorIndex.load_snapshot(path, mmap=how.endswith("mmap"))
    plain = on_and_off(loaded, search)
    if how != "json":  # JSON renormalises on load: scores may move by an ulp
        assert plain == original
    # Then inserts and a removal on the loaded index (a mapped one copies its
    # vectors on the first change).
    rng = np.random.default_rng(23)
    loaded.batch_insert_vectors(np.arange(N, N + 100), gaussian(rng, 100, random_store.dim))
    loaded.remove_vectors(np.arange(10, 5000, 7))
    on_and_off(loaded, search)


@pytest.mark.parametrize("how", ["snapshot", "snapshot mmap", "pickle"])
def test_saved_while_the_copy_is_behind(random_store, tmp_path, how):
    # Rows inserted and removed after the last search: the copy (built by
    # that search) no longer matches the rows when the index is saved.
    rng = np.random.default_rng(31)
    index = Store(random_store.ids, random_store.vectors).index
    search = search_kinds(random_store.queries, random_store.half)
    core.set_search_pruning(True)
    search(index)
    index.batch_insert_vectors(np.arange(N, N + 300), gaussian(rng, 300, random_store.dim))
    index.remove_vectors(np.arange(500, 600))
    path = str(tmp_path / "index")
    if how == "pickle":
        loaded = pickle.loads(pickle.dumps(index))
    else:
        index.save_snapshot(path)
        loaded = core.SemanticVectorIndex.load_snapshot(path, mmap=how.endswith("mmap"))
    first = exact(search(loaded))
    core.set_search_pruning(False)
    assert first == exact(search(index))
    assert on_and_off(loaded, search) == first


# -- threads ---------------------------------------------------------------------

def test_toggling_while_other_threads_search(random_store, near_ties):
    core.set_thread_count(2)
    index, queries, half = random_store.index, random_store.queries, random_store.half
    core.set_search_pruning(False)
    expected_one = [exact(index.search_similar_vectors(q, 10)) for q in queries[:3]]
    expected_batch = exact(index.batch_search_similar_vectors(queries, 5))
    expected_among = exact(index.search_among(queries[0], 10, half))
    expected_ties = exact(near_ties.index.search_similar_vectors(near_ties.query, near_ties.tie_k))
    before = scanned()

    def single(stop):
        while not stop.is_set():
            for q, expected in zip(queries[:3], expected_one):
                assert exact(index.search_similar_vectors(q, 10)) == expected

    def batch(stop):
        while not stop.is_set():
            assert exact(index.batch_search_similar_vectors(queries, 5)) == expected_batch
            assert exact(index.search_among(queries[0], 10, half)) == expected_among

    def other_index(stop):
        while not stop.is_set():
            assert exact(near_ties.index.search_similar_vectors(near_ties.query, near_ties.tie_k)) == expected_ties

    def toggle(stop):
        enabled = True
        while not stop.is_set():
            core.set_search_pruning(enabled)
            time.sleep(0.02 if enabled else 0.002)  # on long enough to build copies
            enabled = not enabled

    assert run_together(2.0, single, batch, other_index, toggle) == []
    assert scanned() > before


def test_a_forked_child_builds_its_own_copy(random_store):
    q = random_store.queries[2]
    core.set_search_pruning(True)
    parent = exact(random_store.index.search_similar_vectors(q, 10))

    def child():
        before = scanned()
        result = exact(random_store.index.search_similar_vectors(q, 10))
        return repr((result, scanned() > before))

    assert in_forked_child(child) == repr((parent, True))


# -- the counts ------------------------------------------------------------------

@pytest.mark.parametrize("threads", [1, 3])
def test_counts_grow_once_per_query_and_row(random_store, threads):
    core.set_thread_count(threads)
    index, queries = random_store.index, random_store.queries
    core.set_search_pruning(True)
    index.search_similar_vectors(queries[0], 10)  # builds the copy
    for search, rows in [
        (lambda: index.search_similar_vectors(queries[1], 10), N),
        (lambda: index.batch_search_similar_vectors(queries[:5], 10), 5 * N),
        (lambda: index.search_among(queries[1], 10, random_store.half), N // 2),
    ]:
        scanned_before, rescored_before = core._search_pruning_counts()
        search()
        scanned_after, rescored_after = core._search_pruning_counts()
        # Random rows: the compact scan goes to the end, and rescores few.
        assert scanned_after - scanned_before == rows
        assert 0 < rescored_after - rescored_before < rows // 4
    core.set_search_pruning(False)
    counts = core._search_pruning_counts()
    index.search_similar_vectors(queries[1], 10)
    index.batch_search_similar_vectors(queries[:5], 10)
    index.search_among(queries[1], 10, random_store.half)
    assert core._search_pruning_counts() == counts


# -- the switch ------------------------------------------------------------------

def test_pruning_is_on_in_a_new_process():
    out = subprocess.run([sys.executable, "-c", "import tovi_memory_core as c; print(repr(c.get_search_pruning()))"],
                         capture_output=True, text=True, env=os.environ, check=True).stdout
    assert out == "True\n"


class Falsy:
    def __len__(self):
        return 0


class Truthy:
    def __bool__(self):
        return True


@pytest.mark.parametrize("value, expected", [
    (False, False), (True, True), (0, False), (2, True), (-1, True), (0.0, False), (-0.0, False),
    (float("nan"), True), ("", False), ("0", True), ([], False), ([0], True), ((), False), ({}, False),
    (None, False), (object(), True), (Falsy(), False), (Truthy(), True),
    (np.bool_(False), False), (np.float32(0), False), (np.array([0]), False), (np.array([3]), True),
])
def test_set_takes_a_truth_value(value, expected):
    core.set_search_pruning(not expected)
    assert core.set_search_pruning(value) is None
    assert core.get_search_pruning() is expected
    core.set_search_pruning(enabled=not expected)
    assert core.get_search_pruning() is (not expected)


class Raises:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


class NotBool:
    def __bool__(self):
        return 1


@pytest.mark.parametrize("call, error, message", [
    (lambda: core.set_search_pruning(), TypeError,
     "set_search_pruning() missing 1 required positional argument: 'enabled'"),
    (lambda: core.set_search_pruning(False, True), TypeError,
     "set_search_pruning() takes 1 positional arguments but 2 were given"),
    (lambda: core.set_search_pruning(on=False), TypeError,
     "set_search_pruning() got an unexpected keyword argument 'on'"),
    (lambda: core.set_search_pruning(False, enabled=False), TypeError,
     "set_search_pruning() got multiple values for argument 'enabled'"),
    (lambda: core.get_search_pruning(False), TypeError,
     "tovi_memory_core.get_search_pruning() takes no arguments (1 given)"),
    (lambda: core.set_search_pruning(Raises()), ZeroDivisionError, "no truth here"),
    (lambda: core.set_search_pruning(NotBool()), TypeError, "argument 'enabled': "),
    (lambda: core.set_search_pruning(np.array([0, 1])), ValueError, None),
])
def test_argument_errors_keep_the_setting(call, error, message):
    for setting in (True, False):
        core.set_search_pruning(setting)
        assert_raises(call, error, message)
        assert core.get_search_pruning() is setting


def test_signatures_and_registration():
    assert core.__all__[-2:] == ["set_search_pruning", "get_search_pruning"]
    assert core.set_search_pruning.__text_signature__ == "(enabled)"
    assert core.get_search_pruning.__text_signature__ == "()"
    assert core.set_search_pruning.__doc__ == "设置搜索剪枝"
    assert core.get_search_pruning.__doc__ == "获取搜索剪枝"
    counts = core._search_pruning_counts()
    assert type(counts) is tuple and len(counts) == 2 and all(type(c) is int and c >= 0 for c in counts)
