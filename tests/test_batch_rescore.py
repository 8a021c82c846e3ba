"""The batch searches in two passes (an approximate pass, then the exact
kernel on the rows that may still reach a query's best k): the same lists
as one search per query and as the independent float32 reference (ids,
order, ties, NaN ranking, score bits), on rows built so that the k-th place
falls among near-ties, exact ties, equal rows and special values. The stores
are large enough against k for the two passes to run where the processor
has an approximate pass; elsewhere the same checks cover the exact path."""

import math

import numpy as np
import pytest

import tovi_memory_core as core
from float32_reference import reference_scores

f32 = np.float32
D = 40


def key(score):
    return "nan" if math.isnan(score) else int(np.asarray(score, dtype=f32).view(np.uint32))


def expected_hits(query, vectors, ids, k):
    """The reference's best k: score descending (NaN lowest, -0 == +0),
    then the earlier row."""
    scores = reference_scores(query, vectors)
    order = sorted(range(len(ids)), key=lambda r: (math.isnan(scores[r]), -scores[r] if not math.isnan(scores[r]) else 0, r))
    return [(ids[r], key(scores[r])) for r in order[:k]]


def as_keys(hits):
    return [(i, key(s)) for i, s in hits]


def near_ties(rng):
    """Copies of a few rows, most nudged by one ulp in one element, some
    exact duplicates; queries near those rows."""
    bases = rng.standard_normal((5, D)).astype(f32)
    rows = []
    for c in range(120):
        for b in bases:
            row = b.copy()
            if c % 4:
                i = rng.integers(D)
                row[i] = np.nextafter(row[i], f32(np.inf) if c % 2 else f32(-np.inf))
            rows.append(row)
    queries = bases[np.arange(9) % 5] + f32(0.01) * rng.standard_normal((9, D)).astype(f32)
    return np.array(rows, dtype=f32), queries


def equal_rows(rng):
    return np.repeat(rng.standard_normal((1, D)).astype(f32), 640, axis=0), rng.standard_normal((4, D)).astype(f32)


def special_values(rng):
    """Unit rows among zero, NaN, infinite, subnormal and huge rows; queries
    with NaN, zero and subnormal elements among ordinary ones."""
    rows = rng.standard_normal((700, D)).astype(f32)
    rows[::11] = 0.0
    rows[3::11, 1] = np.nan
    rows[5::11, 2] = np.inf
    rows[7::11] *= f32(1e-42)  # subnormal elements
    rows[9::11] *= f32(1e30)   # squares overflow
    rows[10::11] = rows[4]     # exact ties
    queries = rng.standard_normal((7, D)).astype(f32)
    queries[1, 0] = np.nan
    queries[2] = 0.0
    queries[3] *= f32(1e-40)
    return rows, queries


CASES = {"near ties": near_ties, "equal rows": equal_rows, "special values": special_values}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("k", [1, 3, 17])
def test_batch_is_the_single_search_and_the_reference(case, k):
    rng = np.random.default_rng(len(case) * 100 + k)
    rows, queries = CASES[case](rng)
    ids = list(range(1000, 1000 + len(rows)))
    index = core.SemanticVectorIndex(D, 0)
    index.batch_insert_vectors(ids, rows)
    got = index.batch_search_similar_vectors(queries, k)
    for q, hits in zip(queries, got):
        assert as_keys(hits) == as_keys(index.search_similar_vectors(q, k))
        assert as_keys(hits) == expected_hits(q, rows, ids, k)


@pytest.mark.parametrize("case", CASES)
def test_batch_among_is_the_reference_over_the_selection(case):
    rng = np.random.default_rng(len(case))
    rows, queries = CASES[case](rng)
    ids = list(range(len(rows)))
    index = core.SemanticVectorIndex(D, 0)
    index.batch_insert_vectors(ids, rows)
    chosen = sorted(rng.choice(len(rows), size=len(rows) * 2 // 3, replace=False).tolist())
    got = index.batch_search_among(queries, 5, chosen)
    for q, hits in zip(queries, got):
        assert as_keys(hits) == expected_hits(q, rows[chosen], chosen, 5)
