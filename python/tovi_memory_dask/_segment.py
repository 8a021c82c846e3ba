"""The worker side: the segments of a sharded index on one worker, held by a Dask actor."""

from __future__ import annotations

import asyncio
import concurrent.futures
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


class HostFailed(RuntimeError):
    """An append failed on the worker after it was acknowledged: the host's
    segments no longer hold what the client counts, and it answers no call."""


def _reply(call: Callable[[], Any]) -> Reply:
    try:
        return None, call()
    except Exception as exc:  # returned to the client, raised there
        return exc, None


class _Run:
    """The pieces of one append to a segment: those in, those queued."""

    def __init__(self, name: str, pieces: int, before: concurrent.futures.Future[None] | None) -> None:
        self.name = name
        self.pieces = pieces
        self.arrived = 0
        self.queued = 0
        self.pending: dict[int, tuple[IdArray, FloatArray]] = {}
        self.before = before  # the last write queued before this run


class SegmentHost:
    """The segments of one `ShardedIndex` on one worker: a `SemanticVectorIndex`
    per segment, by segment number.

    `ShardedIndex` starts one with `client.submit(SegmentHost, dim, actor=True)`
    on each worker it uses. `insert` runs on the worker's event loop and hands
    its pieces to a writer thread; every other method runs on the worker's
    actor thread, one call at a time, after the queued writes, so a search
    meets each segment in a settled state. Searches answer for every segment held, so one call per worker serves any
    number of segments; each segment's list is its own top k, merged by the
    client.
    """

    def __init__(self, dim: int) -> None:
        self._dim = dim
        self._segments: dict[int, SemanticVectorIndex] = {}
        self._runs: dict[int, _Run] = {}  # the append in progress, by segment
        # Appends are applied on a thread of their own, in order, while the
        # next one travels; every other call waits for them first.
        self._writer = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="tovi-segment-writer")
        self._last_write: concurrent.futures.Future[None] | None = None
        self._failure: HostFailed | None = None

    def __del__(self) -> None:
        self._writer.shutdown(wait=False)

    def _settled(self) -> None:
        """Waits for every queued append; raises HostFailed once one has failed."""
        if self._last_write is not None:
            self._last_write.result()
        if self._failure is not None:
            raise self._failure

    def _after_writes(self, call: Callable[[], Any]) -> Reply:
        def after() -> Any:
            self._settled()
            return call()

        return _reply(after)

    def _apply(self, number: int, ids: IdArray, vectors: FloatArray) -> None:
        if self._failure is not None:
            return
        try:
            index = self._segments.get(number)
            if index is None:
                index = self._segments[number] = SemanticVectorIndex(self._dim, 0)
            index.batch_insert_vectors(ids, vectors)
        except Exception as exc:
            self._failure = HostFailed(f"appending to segment {number} failed on the worker: "
                                       f"{type(exc).__name__}: {exc}")

    def where(self) -> str:
        """The worker's address."""
        from distributed import get_worker

        return str(get_worker().address)

    def load(self, number: int, path: str, rows: int, size_bytes: int, mmap: bool) -> Reply:
        """Loads segment `number` from its snapshot, checking it against the manifest."""

        def load() -> None:
            self._settled()
            if os.path.getsize(path) != size_bytes:
                raise OSError(f"{path} holds {os.path.getsize(path)} bytes, the manifest says {size_bytes}")
            index = SemanticVectorIndex.load_snapshot(path, mmap)
            if index.size() != rows:
                raise OSError(f"{path} holds {index.size()} anchors, the manifest says {rows}")
            # The dimension: a search checks the query's length first (k = 0 scores nothing).
            index.search_similar_vectors(np.zeros(self._dim, dtype=np.float32), 0)
            self._segments[number] = index

        return _reply(load)

    async def insert(self, number: int, run: str, piece: int, pieces: int, ids: IdArray,
                     vectors: FloatArray) -> Reply:
        """Piece `piece` of `pieces` of an append `run` to segment `number` (started
        if it is new).

        The client sends the pieces of one append at once, so they travel in
        parallel and may arrive in any order; this runs on the worker's event
        loop as each arrives, queues every piece whose predecessors are in for
        the writer thread, and replies once every append before this run is
        applied. So the client's next append travels while this one is
        applied, and at most one append per host is in memory waiting. An
        append that fails on the writer makes every later call raise HostFailed.
        """
        if self._failure is not None:
            return self._failure, None
        state = self._runs.get(number)
        if state is None or state.name != run:  # a run the client gave up on ends here
            state = self._runs[number] = _Run(run, pieces, self._last_write)
        state.pending[piece] = (ids, vectors)
        state.arrived += 1
        while state.queued in state.pending:
            run_ids, run_vectors = state.pending.pop(state.queued)
            self._last_write = self._writer.submit(self._apply, number, run_ids, run_vectors)
            state.queued += 1
        if state.arrived == state.pieces:
            del self._runs[number]
        if state.before is not None:
            await asyncio.wrap_future(state.before)
        return self._failure, None

    def remove(self, ids: IdArray) -> Reply:
        """Removes the ids from every segment: `{number: removed}`; a segment left
        empty is dropped."""

        def remove() -> dict[int, int]:
            self._settled()
            removed = {number: index.remove_vectors(ids) for number, index in self._segments.items()}
            for number in [n for n, index in self._segments.items() if index.size() == 0]:
                del self._segments[number]
            return removed

        return _reply(remove)

    def search(self, query: FloatArray, k: int) -> Reply:
        """`{number: search_similar_vectors(query, k)}` of every segment."""
        return self._after_writes(lambda: {n: index.search_similar_vectors(query, k)
                                          for n, index in self._segments.items()})

    def batch_search(self, queries: FloatArray, k: int) -> Reply:
        """`{number: batch_search_similar_vectors(queries, k)}` of every segment."""
        return self._after_writes(lambda: {n: index.batch_search_similar_vectors(queries, k)
                                          for n, index in self._segments.items()})

    def search_among(self, query: FloatArray, k: int, ids: IdArray) -> Reply:
        """`{number: search_among(query, k, ids)}` of every segment."""
        return self._after_writes(lambda: {n: index.search_among(query, k, ids)
                                          for n, index in self._segments.items()})

    def insert_anchors(self, number: int, ids: IdArray, vectors: FloatArray, metadata: dict[str, Any]) -> Reply:
        """`insert_anchors(ids, vectors, **metadata)` into segment `number` (started
        if it is new), after the queued appends."""

        def insert() -> None:
            self._settled()
            index = self._segments.get(number)
            if index is None:
                index = SemanticVectorIndex(self._dim, 0)
            index.insert_anchors(ids, vectors, **metadata)
            self._segments[number] = index

        return _reply(insert)

    def get_anchors(self, ids: IdArray) -> Reply:
        """`{number: get_anchors(ids)}` of every segment."""
        return self._after_writes(lambda: {n: index.get_anchors(ids) for n, index in self._segments.items()})

    def get_anchor_times(self, ids: IdArray) -> Reply:
        """`{number: get_anchor_times(ids)}` of every segment."""
        return self._after_writes(lambda: {n: index.get_anchor_times(ids) for n, index in self._segments.items()})

    def touch(self, ids: IdArray, now: float) -> Reply:
        """`{number: touch(ids, now)}` of every segment."""
        return self._after_writes(lambda: {n: index.touch(ids, now) for n, index in self._segments.items()})

    def recall(self, queries: FloatArray, k: int, keywords: dict[str, Any]) -> Reply:
        """`{number: batch_recall(queries, k, **keywords)}` of every segment."""
        return self._after_writes(lambda: {n: index.batch_recall(queries, k, **keywords)
                                          for n, index in self._segments.items()})

    def touch_recalled(self, taken: dict[int, tuple[IdArray, list[int]]], queries: FloatArray,
                       keywords: dict[str, Any]) -> Reply:
        """Touches, in each segment named in `taken`, the anchors a recall returned:
        `taken[number]` holds their ids and, per query, how many of the segment's
        best the merged result took (a prefix of the segment's own list).

        When each id names one anchor of the segment the ids say exactly which;
        otherwise the queries are recalled again with `touch=True` (the same
        `now` and weights give the same anchors), those taking the same count
        together, so that each of their anchors is touched once. (Only an
        anchor whose id names several anchors of the segment, returned by two
        queries taking different counts, is touched once per such group.)"""

        def touch() -> None:
            self._settled()
            for number, (ids, counts) in taken.items():
                index = self._segments[number]
                if len(index.get_anchor_times(ids)) == len(ids):
                    index.touch(ids, keywords["now"])
                    continue
                for count in sorted(set(counts) - {0}):
                    group = queries[[q for q, taken_count in enumerate(counts) if taken_count == count]]
                    index.batch_recall(group, count, touch=True, **keywords)

        return _reply(touch)

    def save(self, paths: dict[int, str]) -> Reply:
        """Saves each segment named in `paths` to its path: `{number: (anchors, bytes)}`."""

        def save() -> dict[int, tuple[int, int]]:
            self._settled()
            saved = {}
            for number, path in paths.items():
                index = self._segments[number]
                index.save_snapshot(path)
                saved[number] = (index.size(), os.path.getsize(path))
            return saved

        return _reply(save)
