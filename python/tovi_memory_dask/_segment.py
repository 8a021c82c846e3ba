"""The worker side: the segments of a sharded index on one worker, held by a Dask actor."""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt
from tovi_memory_core import SemanticVectorIndex

# An answer: (None, value), or (the exception an index raised, None). The
# segments' own errors come back as values, so that an exception raised by the
# call itself can only come from Dask: the actor, its worker or the connection
# is gone.
Reply = tuple["BaseException | None", Any]

IdArray = npt.NDArray[np.uint64]
FloatArray = npt.NDArray[np.float32]


def _reply(call: Callable[[], Any]) -> Reply:
    try:
        return None, call()
    except Exception as exc:  # returned to the client, raised there
        return exc, None


class _Run:
    """The pieces of one append to a segment: those in, those applied."""

    def __init__(self, name: str, pieces: int) -> None:
        self.name = name
        self.pieces = pieces
        self.arrived = 0
        self.applied = 0
        self.pending: dict[int, tuple[IdArray, FloatArray]] = {}
        self.error: Exception | None = None


class SegmentHost:
    """The segments of one `ShardedIndex` on one worker: a `SemanticVectorIndex`
    per segment, by segment number.

    `ShardedIndex` starts one with `client.submit(SegmentHost, dim, actor=True)`
    on each worker it uses. Every method runs on the worker's actor thread,
    one call at a time, so a search meets each segment in a settled state.
    Searches answer for every segment held, so one call per worker serves any
    number of segments; each segment's list is its own top k, merged by the
    client.
    """

    def __init__(self, dim: int) -> None:
        self._dim = dim
        self._segments: dict[int, SemanticVectorIndex] = {}
        self._runs: dict[int, _Run] = {}  # the append in progress, by segment

    def where(self) -> str:
        """The worker's address."""
        from distributed import get_worker

        return str(get_worker().address)

    def load(self, number: int, path: str, rows: int, size_bytes: int, mmap: bool) -> Reply:
        """Loads segment `number` from its snapshot, checking it against the manifest."""

        def load() -> None:
            if os.path.getsize(path) != size_bytes:
                raise OSError(f"{path} holds {os.path.getsize(path)} bytes, the manifest says {size_bytes}")
            index = SemanticVectorIndex.load_snapshot(path, mmap)
            if index.size() != rows:
                raise OSError(f"{path} holds {index.size()} anchors, the manifest says {rows}")
            # The dimension: a search checks the query's length first (k = 0 scores nothing).
            index.search_similar_vectors(np.zeros(self._dim, dtype=np.float32), 0)
            self._segments[number] = index

        return _reply(load)

    def insert(self, number: int, run: str, piece: int, pieces: int, ids: IdArray,
               vectors: FloatArray) -> Reply:
        """Piece `piece` of `pieces` of an append `run` to segment `number` (started
        if it is new): the client sends the pieces of one append at once, so
        they travel in parallel and may arrive in any order; each is applied in
        order as soon as every piece before it is in. Replies the segment's size
        after applying what it could (the last piece to arrive sees the whole
        run applied), or the first error of the run."""
        state = self._runs.get(number)
        if state is None or state.name != run:  # a run the client gave up on ends here
            state = self._runs[number] = _Run(run, pieces)
        state.pending[piece] = (ids, vectors)
        state.arrived += 1
        index = self._segments.get(number)
        if index is None:
            index = self._segments[number] = SemanticVectorIndex(self._dim, 0)
        while state.error is None and state.applied in state.pending:
            run_ids, run_vectors = state.pending.pop(state.applied)
            try:
                index.batch_insert_vectors(run_ids, run_vectors)
            except Exception as exc:
                state.error = exc
                state.pending.clear()
            state.applied += 1
        if state.arrived == state.pieces:
            del self._runs[number]
        if state.error is not None:
            return state.error, index.size()
        return None, index.size()

    def remove(self, ids: IdArray) -> Reply:
        """Removes the ids from every segment: `{number: removed}`; a segment left
        empty is dropped."""

        def remove() -> dict[int, int]:
            removed = {number: index.remove_vectors(ids) for number, index in self._segments.items()}
            for number in [n for n, index in self._segments.items() if index.size() == 0]:
                del self._segments[number]
            return removed

        return _reply(remove)

    def search(self, query: FloatArray, k: int) -> Reply:
        """`{number: search_similar_vectors(query, k)}` of every segment."""
        return _reply(lambda: {n: index.search_similar_vectors(query, k) for n, index in self._segments.items()})

    def batch_search(self, queries: FloatArray, k: int) -> Reply:
        """`{number: batch_search_similar_vectors(queries, k)}` of every segment."""
        return _reply(lambda: {n: index.batch_search_similar_vectors(queries, k)
                               for n, index in self._segments.items()})

    def search_among(self, query: FloatArray, k: int, ids: IdArray) -> Reply:
        """`{number: search_among(query, k, ids)}` of every segment."""
        return _reply(lambda: {n: index.search_among(query, k, ids) for n, index in self._segments.items()})

    def save(self, paths: dict[int, str]) -> Reply:
        """Saves each segment named in `paths` to its path: `{number: (anchors, bytes)}`."""

        def save() -> dict[int, tuple[int, int]]:
            saved = {}
            for number, path in paths.items():
                index = self._segments[number]
                index.save_snapshot(path)
                saved[number] = (index.size(), os.path.getsize(path))
            return saved

        return _reply(save)
