"""The worker side: one segment of a sharded index, held by a Dask actor."""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import numpy.typing as npt
from tovi_memory_core import SemanticVectorIndex

# A segment's answer: (None, value), or (the exception its index raised, None).
# Its own errors come back as values, so that an exception raised by the call
# itself can only come from Dask: the actor, its worker or the connection is gone.
Reply = tuple[BaseException | None, Any]

IdArray = npt.NDArray[np.uint64]
FloatArray = npt.NDArray[np.float32]


def _reply(call: Any, *args: Any) -> Reply:
    try:
        return None, call(*args)
    except Exception as exc:  # returned to the client, raised there
        return exc, None


class Segment:
    """A `SemanticVectorIndex` holding one run of consecutive rows of a sharded index.

    Created by `ShardedIndex` with `client.submit(Segment, ..., actor=True)`;
    every method runs on the actor's thread of the worker, one call at a time.
    """

    def __init__(self, dim: int, path: str | None = None, rows: int | None = None,
                 size_bytes: int | None = None, mmap: bool = False) -> None:
        if path is None:
            self._index = SemanticVectorIndex(dim, 0)
            return
        if size_bytes is not None and os.path.getsize(path) != size_bytes:
            raise OSError(f"{path} holds {os.path.getsize(path)} bytes, the manifest says {size_bytes}")
        self._index = SemanticVectorIndex.load_snapshot(path, mmap)
        if rows is not None and self._index.size() != rows:
            raise OSError(f"{path} holds {self._index.size()} anchors, the manifest says {rows}")
        # The dimension: a search checks the query's length first (k = 0 scores nothing).
        self._index.search_similar_vectors(np.zeros(dim, dtype=np.float32), 0)

    def where(self) -> str:
        from distributed import get_worker

        return str(get_worker().address)

    def insert(self, ids: IdArray, vectors: FloatArray) -> Reply:
        return _reply(self._index.batch_insert_vectors, ids, vectors)

    def remove(self, ids: IdArray) -> Reply:
        return _reply(self._index.remove_vectors, ids)

    def search(self, query: FloatArray, k: int) -> Reply:
        return _reply(self._index.search_similar_vectors, query, k)

    def batch_search(self, queries: FloatArray, k: int) -> Reply:
        return _reply(self._index.batch_search_similar_vectors, queries, k)

    def search_among(self, query: FloatArray, k: int, ids: IdArray) -> Reply:
        return _reply(self._index.search_among, query, k, ids)

    def save(self, path: str) -> Reply:
        """Saves a snapshot to `path`; replies (anchors saved, file size)."""

        def save() -> tuple[int, int]:
            self._index.save_snapshot(path)
            return self._index.size(), os.path.getsize(path)

        return _reply(save)

    def size(self) -> Reply:
        return _reply(self._index.size)


