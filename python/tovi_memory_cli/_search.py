"""`search`: the top k of each query of a `.npy` file, found by the module
itself (a snapshot is mapped, a JSON index file loaded), one JSON line per
query: `[[id, score], ...]`, best first, each score in the shortest text
that reads back as the same float32 (`null` for NaN)."""

from __future__ import annotations

import contextlib
import os
import sys
from typing import Iterator, TextIO

import numpy as np
import numpy.typing as npt

from ._damage import UsageError
from ._float_text import float32_text
from ._formats import FileKind
from ._inspect import kind_of

# Queries searched per call.
BATCH = 256


@contextlib.contextmanager
def stdout_to_stderr() -> Iterator[None]:
    """File descriptor 1 pointed at standard error for a while: the module's
    search notice then cannot mix with the results."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        os.dup2(2, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def load_queries(path: str) -> npt.NDArray[np.float32]:
    try:
        queries = np.load(path, allow_pickle=False)
    except (OSError, ValueError, EOFError) as error:
        raise UsageError(f"cannot read the queries from {path}: {error}") from None
    if queries.ndim == 1:
        queries = queries[None, :]
    if queries.ndim != 2 or queries.shape[1] == 0 or not np.issubdtype(queries.dtype, np.number):
        raise UsageError(f"{path}: the queries must be a numeric array of shape (n, dimension) or (dimension,)")
    return np.ascontiguousarray(queries, dtype=np.float32)


def search(path: str, query_file: str, k: int, out: TextIO) -> int:
    """Writes one line per query; returns the number of queries."""
    import tovi_memory_core as core

    if k < 0:
        raise UsageError("--k must be at least 0")
    queries = load_queries(query_file)
    kind = kind_of(path)
    if kind is FileKind.GRAPH_SNAPSHOT:
        raise UsageError(f"{path}: a graph snapshot cannot be searched")
    if kind is FileKind.STORE_DIRECTORY:
        from ._store import summarise

        store = summarise(path, full=False)
        if store.kind != 1:
            raise UsageError(f"{path}: only an index's store directory can be searched")
    try:
        if kind is FileKind.STORE_DIRECTORY:
            index = core.SemanticVectorIndex.open(path, store.dimension, read_only=True)
        elif kind is FileKind.JSON_INDEX:
            index = core.SemanticVectorIndex.load_index(path, queries.shape[1])
        else:
            index = core.SemanticVectorIndex.load_snapshot(path, mmap=True)
    except OSError as error:
        raise UsageError(f"cannot load {path}: {str(error).splitlines()[0]} (run verify)") from None
    for first in range(0, len(queries), BATCH):
        try:
            with stdout_to_stderr():
                results = index.batch_search_similar_vectors(queries[first:first + BATCH], k)
        except RuntimeError as error:
            raise UsageError(f"{query_file}: {error}") from None
        for pairs in results:
            out.write("[" + ",".join(f"[{i},{float32_text(score)}]" for i, score in pairs) + "]\n")
    return len(queries)
