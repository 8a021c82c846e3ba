"""The client-side merge of the segments' top-k lists."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, TypeVar

import numpy as np

Hit = tuple[int, float]
# A search's (id, score) or a recall's (id, score, r, importance, c): the
# score comes second.
_Ranked = TypeVar("_Ranked", bound=tuple[Any, ...])

# Below this many candidates a Python sort is faster than building arrays.
_NUMPY_FROM = 2048


def _rank(hit: tuple[Any, ...]) -> tuple[bool, float]:
    score = hit[1]
    # NaN last; among numbers the higher score first. -0.0 and +0.0 give
    # equal keys, as they compare equal in the index.
    return (score != score, 0.0 if score != score else -score)


def merge_top_k(per_segment: Sequence[Sequence[_Ranked]], k: int) -> list[_Ranked]:
    """The `k` best hits of the union of the segments' lists, in the index's order.

    `per_segment[s]` is what segment `s` returned for the query (its own top
    `k`, best first); segments are in insertion order.

    Why this is the single index's result. The index orders its anchors by
    the key (NaN flag, -score, row), where the row is the global insertion
    order, and returns the first min(k, n) by that key. Segment s holds a run
    of consecutive rows, earlier runs in earlier segments, so the global key
    equals (NaN flag, -score, s, row within s).

    1. Every anchor of the global top k is in its own segment's list: fewer
       than k anchors precede it globally, so fewer than k precede it within
       its segment, and the segment returns its first min(k, n_s) by the same
       key (the key restricted to one segment orders its rows as a
       single index holding only them does).
    2. The candidates are concatenated in segment order, each segment's list
       in its own order, which for equal (NaN flag, -score) is row order (it
       is sorted by the key, whose last part is the row). So the position of
       a candidate in the concatenation orders equal scores by (s, row).
    3. A stable sort by (NaN flag, -score) keeps that position order among
       equal keys, hence sorts the candidates by the full global key. By 1,
       its first k are the global first k; if fewer than k candidates exist,
       every anchor was a candidate and all are returned (min(k, n)).

    Scores are compared as the float32 values they are (widened exactly to
    floats, so comparing the floats compares the float32 values); the hits
    returned are the segments' own tuples, so ids and score bits are theirs.
    """
    candidates = [hit for hits in per_segment for hit in hits]
    if k <= 0 or not candidates:
        return []
    if len(candidates) < _NUMPY_FROM:
        candidates.sort(key=_rank)  # list.sort is stable
        return candidates[:k]
    scores = np.fromiter((hit[1] for hit in candidates), dtype=np.float64, count=len(candidates))
    nan = np.isnan(scores)
    # lexsort is a stable sort with the last key first: NaN flag, then -score.
    order = np.lexsort((np.where(nan, 0.0, -scores), nan))
    return [candidates[i] for i in order[:k].tolist()]
