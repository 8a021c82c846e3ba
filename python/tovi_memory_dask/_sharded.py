"""The client side: a sharded index whose segments live on Dask actors."""

from __future__ import annotations

import contextlib
import fcntl
import json
import operator
import os
import re
import math
import secrets
import time
import uuid
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, NoReturn

import numpy as np
from distributed import Client, Future

from ._merge import Hit, merge_top_k
from ._segment import FloatArray, HostFailed, IdArray, Reply, SegmentHost

MANIFEST = "manifest.json"
FORMAT = "tovi_memory_dask.ShardedIndex"
FORMAT_VERSION = 1

_SEGMENT_FILE = re.compile(r"segment-[0-9a-f]{12}-[0-9]{6}\.snap")
_MANIFEST_TEMP = re.compile(re.escape("." + MANIFEST) + r"\.[0-9a-f]{12}\.tmp")
_LOCK_FILE = ".lock"
_U64_MAX = 2**64 - 1
_MESSAGE_BYTES = 64 << 20  # the vectors of one insert message, at most


class SegmentLostError(RuntimeError):
    """A segment of a `ShardedIndex` is gone with its worker (or its actor).

    `segments` are the positions of the lost segments in the index's segment
    list, `workers` the addresses they lived on. The index answers no further
    call; `ShardedIndex.load` restores the last save.
    """

    def __init__(self, message: str, segments: tuple[int, ...], workers: tuple[str, ...]) -> None:
        super().__init__(message)
        self.segments = segments
        self.workers = workers


@dataclass(eq=False)
class _Host:
    """The actor holding this index's segments on one worker."""

    future: Future[Any]  # holds the actor: releasing it ends the actor
    actor: Any  # a distributed.Actor of SegmentHost
    worker: str
    lost: str | None = None  # why it is gone, once it is


@dataclass(eq=False)
class _Segment:
    number: int  # the segment's key on its host
    host: _Host
    rows: int


# ---- arguments: checked and converted to numpy on the client ----


def _as_ids(ids: Any) -> IdArray:
    """`ids` as a uint64 array: a sequence of integers or a 1-D integer array,
    every value in 0 .. 2**64-1 (OverflowError otherwise, as the index)."""
    if isinstance(ids, (str, bytes)):
        raise TypeError("ids must be a sequence of integers or a 1-D integer array, not str or bytes")
    if isinstance(ids, np.ndarray) or hasattr(ids, "__array_interface__") or isinstance(ids, memoryview):
        array = np.asarray(ids)
        if array.ndim != 1:
            raise TypeError(f"ids must be one-dimensional, not of shape {array.shape}")
        if array.dtype.kind not in "iub":
            raise TypeError(f"ids must be integers, not {array.dtype}")
        if array.dtype.kind == "i" and array.size and int(array.min()) < 0:
            raise OverflowError("can't convert negative int to unsigned")
        return np.ascontiguousarray(array, dtype=np.uint64)
    # A sequence: numpy would turn a list mixing small and large ints into
    # floats, so each element is taken as an exact integer.
    values = [operator.index(value) for value in ids]
    for value in values:
        if value < 0:
            raise OverflowError("can't convert negative int to unsigned")
        if value > _U64_MAX:
            raise OverflowError("int too big to convert")
    return np.array(values, dtype=np.uint64).reshape(len(values))


# The index's messages for a vector of the wrong length.
SEARCH_FAILED = "搜索失败: 查询向量维度不匹配"
INSERT_FAILED = "批量插入失败: 向量维度不匹配"


def _length_error(message: str, dim: int, length: int) -> NoReturn:
    raise RuntimeError(f"{message}: 期望 {dim}, 实际 {length}")


def _as_matrix(rows: Any, dim: int, message: str) -> FloatArray:
    """A C-contiguous float32 (n, dim) matrix of `rows` (a 2-D array or a
    sequence of vectors); the first row of another length raises the index's
    error, `message` with the lengths."""
    if isinstance(rows, (str, bytes)):
        raise TypeError("expected a sequence of vectors or a 2-D array")
    try:
        matrix = np.asarray(rows, dtype=np.float32)
    except ValueError:  # rows of different lengths
        matrix = None
    if matrix is not None and matrix.ndim == 2:
        if matrix.shape[1] != dim and matrix.shape[0] > 0:
            _length_error(message, dim, matrix.shape[1])
        return np.ascontiguousarray(matrix).reshape(matrix.shape[0], dim)
    if matrix is not None and matrix.ndim == 1 and matrix.size == 0:
        return np.empty((0, dim), dtype=np.float32)
    if matrix is not None and matrix.ndim != 1:
        raise TypeError(f"expected a sequence of vectors or a 2-D array, not of shape {matrix.shape}")
    vectors = [_as_vector(row, dim, message) for row in rows]
    return np.stack(vectors) if vectors else np.empty((0, dim), dtype=np.float32)


def _as_vector(vector: Any, dim: int, message: str) -> FloatArray:
    if isinstance(vector, (str, bytes)):
        raise TypeError("a vector must be a sequence of numbers or a 1-D array")
    array = np.asarray(vector, dtype=np.float32)
    if array.ndim != 1:
        raise TypeError(f"a vector must be one-dimensional, not of shape {array.shape}")
    if array.shape[0] != dim:
        _length_error(message, dim, array.shape[0])
    return np.ascontiguousarray(array)


TIME_NOT_FINITE = "时间必须是有限的数"
RecallHit = tuple[int, float, float, float, float]


def _as_time(now: Any) -> float:
    """`now` as a finite float (None: the time of the call), as the index takes it."""
    value = time.time() if now is None else float(now)
    if not math.isfinite(value):
        raise ValueError(TIME_NOT_FINITE)
    return value


def _recall_keywords(now: Any, relevance: Any, importance: Any, recency: Any, half_life: Any,
                     tag: Any) -> dict[str, Any]:
    """The keywords every segment's recall gets, checked as the index checks them
    (so that an index with no segment raises the same errors), with `now` fixed
    once for every segment."""
    weights = {"relevance": 1.0 if relevance is None else float(relevance),
               "importance": 0.0 if importance is None else float(importance),
               "recency": 0.0 if recency is None else float(recency)}
    for value in weights.values():
        if not (value >= 0.0 and math.isfinite(value) and math.isfinite(float(np.float32(value)))):
            raise ValueError("权重必须是有限的非负数")
    life = 86400.0 if half_life is None else float(half_life)
    if not (life > 0.0 and math.isfinite(life)):
        raise ValueError("半衰期必须是有限的正数")
    if tag is not None and not isinstance(tag, str):
        raise TypeError(f"argument 'tag': '{type(tag).__name__}' object cannot be converted to 'PyString'")
    return {"now": _as_time(now), "half_life": life, "tag": tag, **weights}


def _as_k(k: Any) -> int:
    k = operator.index(k)
    if k < 0:
        raise OverflowError("can't convert negative int to unsigned")
    if k > _U64_MAX:
        raise OverflowError("int too big to convert")
    return int(k)


# ---- the index ----


class ShardedIndex:
    """An exact top-k index whose anchors live in segments on a Dask cluster.

    `ShardedIndex(client, dim, shard_rows)`: an empty index of vectors of
    length `dim`, kept in segments of at most `shard_rows` anchors. Each
    segment is a `tovi_memory_core.SemanticVectorIndex` held by a Dask actor
    (one `SegmentHost` per worker used, holding that worker's segments).
    Appends go to the newest segment; a full one is sealed and the next starts
    on the worker holding the fewest of this index's anchors. Every search
    returns exactly what one `SemanticVectorIndex` holding the same anchors in
    the same order returns (ids, order, ties, NaN ranking, score bits).

    `client` must be a synchronous `distributed.Client`. The segments live
    as long as this object (or until `close()`); `save` and `load` keep them
    beyond it.
    """

    def __init__(self, client: Client, dim: int, shard_rows: int) -> None:
        self._dim = operator.index(dim)
        self._shard_rows = operator.index(shard_rows)
        if self._dim < 1:
            raise ValueError(f"dim must be at least 1, not {self._dim}")
        if self._shard_rows < 1:
            raise ValueError(f"shard_rows must be at least 1, not {self._shard_rows}")
        self._client = client
        self._hosts: dict[str, _Host] = {}  # by worker address
        self._segments: list[_Segment] = []  # in insertion order, none empty
        self._next_number = 0

    @property
    def dim(self) -> int:
        """The vector length."""
        return self._dim

    @property
    def shard_rows(self) -> int:
        """The most anchors a segment holds."""
        return self._shard_rows

    def segments(self) -> list[tuple[str, int]]:
        """`(worker address, anchors)` of every segment, in insertion order."""
        self._check()
        return [(segment.host.worker, segment.rows) for segment in self._segments]

    def size(self) -> int:
        """The number of anchors (kept on the client: no round trip)."""
        self._check()
        return sum(segment.rows for segment in self._segments)

    def close(self) -> None:
        """Releases every segment (their actors end); the index is then empty."""
        self._segments = []
        self._hosts = {}

    # ---- writes ----

    def insert(self, ids: Any, vectors: Any) -> None:
        """Appends `vectors[i]` under `ids[i]`, in order, as `batch_insert_vectors` does.

        Everything is checked on the client before anything is sent, so a wrong
        argument inserts nothing: ValueError("ID 列表与向量列表长度不一致") when the
        lengths differ, RuntimeError("批量插入失败: 向量维度不匹配: 期望 D, 实际 L") for
        the first vector of the wrong length, OverflowError for an id outside
        0 .. 2**64-1. The pieces for different segments travel in parallel.
        """
        id_array = _as_ids(ids)
        if isinstance(vectors, (str, bytes)) or id_array.shape[0] != len(vectors):
            raise ValueError("ID 列表与向量列表长度不一致")
        matrix = _as_matrix(vectors, self._dim, INSERT_FAILED)
        self._check()
        total = id_array.shape[0]
        pieces = self._pieces(total)
        # Each piece goes as several messages at once: one large message is
        # read by one stream at a time, several keep the links and both ends
        # busy (up to 2.5x the throughput on loopback).
        step = max(1, _MESSAGE_BYTES // (4 * self._dim))
        calls, targets, spans = [], [], []
        for segment, a, b in pieces:
            run = uuid.uuid4().hex
            starts = range(a, b, step)
            for i, c in enumerate(starts):
                d = min(b, c + step)
                calls.append((segment.host, segment.host.actor.insert(
                    segment.number, run, i, len(starts), id_array[c:d], matrix[c:d])))
                targets.append(segment)
                spans.append((c, d))
        replies = self._wait(calls)
        for segment, (c, d), (error, _) in zip(targets, spans, replies):
            if error is None:
                segment.rows += d - c
        self._segments = [segment for segment in self._segments if segment.rows > 0]
        self._values(calls, replies)

    def remove(self, ids: Any) -> int:
        """Removes every anchor whose id is in `ids` from every segment; returns how many.

        The segments compact in order, so the insertion order of the rest is
        kept; a segment left empty is dropped (appends then start a new one).
        """
        id_array = _as_ids(ids)
        self._check()
        if id_array.shape[0] == 0:
            return 0
        calls = [(host, host.actor.remove(id_array)) for host in self._busy_hosts()]
        replies = self._wait(calls)
        for (host, _), (error, removed) in zip(calls, replies):
            if error is None:
                for segment in self._segments:
                    if segment.host is host:
                        segment.rows -= removed[segment.number]
        counts: list[dict[int, int]] = self._values(calls, replies)
        self._segments = [segment for segment in self._segments if segment.rows > 0]
        return sum(sum(removed.values()) for removed in counts)

    def insert_anchors(self, ids: Any, vectors: Any, descriptions: Any = None, importances: Any = None,
                       tags: Any = None, times: Any = None) -> None:
        """Appends anchors with their texts, importances and creation times, as the
        index's `insert_anchors` (`None`: "", 1.0 and the time of the call, one
        time for every segment).

        Everything is checked on the client first, with the index's errors, so
        a wrong argument inserts nothing.
        """
        id_array = _as_ids(ids)
        texts = {name: None if column is None else list(column)
                 for name, column in (("descriptions", descriptions), ("tags", tags))}
        for name, column in texts.items():
            if column is not None and not all(isinstance(text, str) for text in column):
                raise TypeError(f"argument '{name}': every item must be a str")
        numbers = {"importances": None if importances is None else np.asarray(importances, dtype=np.float32),
                   "times": None if times is None else np.asarray(times, dtype=np.float64)}
        if isinstance(vectors, (str, bytes)) or id_array.shape[0] != len(vectors):
            raise ValueError("ID 列表与向量列表长度不一致")
        total = id_array.shape[0]
        columns: list[Any] = [*texts.values(), *numbers.values()]
        for column in columns:
            if column is not None and len(column) != total:
                raise ValueError("ID 列表与元数据列表长度不一致")
        if numbers["times"] is not None and not np.isfinite(numbers["times"]).all():
            raise ValueError(TIME_NOT_FINITE)
        matrix = _as_matrix(vectors, self._dim, INSERT_FAILED)
        self._check()
        moments = numbers["times"] if numbers["times"] is not None else np.full(total, time.time())
        pieces = self._pieces(total)
        calls = []
        for segment, a, b in pieces:
            metadata: dict[str, Any] = {"times": moments[a:b].tolist()}
            for name, column in texts.items():
                metadata[name] = None if column is None else column[a:b]
            if numbers["importances"] is not None:
                metadata["importances"] = numbers["importances"][a:b]
            calls.append((segment.host, segment.host.actor.insert_anchors(segment.number, id_array[a:b],
                                                                          matrix[a:b], metadata)))
        replies = self._wait(calls)
        for (segment, a, b), (error, _) in zip(pieces, replies):
            if error is None:
                segment.rows += b - a
        self._segments = [segment for segment in self._segments if segment.rows > 0]
        self._values(calls, replies)

    def touch(self, ids: Any, now: Any = None) -> int:
        """Records an access to every anchor whose id is in `ids` (once each), as the
        index's `touch`, at one `now` for every segment; returns how many."""
        id_array = _as_ids(ids)
        moment = _as_time(now)
        self._check()
        calls = [(host, host.actor.touch(id_array, moment)) for host in self._busy_hosts()]
        counts: list[dict[int, int]] = self._values(calls, self._wait(calls))
        return sum(sum(touched.values()) for touched in counts)

    def get_anchors(self, ids: Any) -> list[tuple[int, str, float, str]]:
        """`(id, description, importance, tags)` of every anchor whose id is in `ids`, in store order."""
        return [anchor for found in self._per_segment(1, lambda actor: actor.get_anchors(_as_ids(ids)))
                for anchor in found]

    def get_anchor_times(self, ids: Any) -> list[tuple[int, float, float, int]]:
        """`(id, created, last_access, access_count)` of every anchor whose id is in `ids`, in store order."""
        return [anchor for found in self._per_segment(1, lambda actor: actor.get_anchor_times(_as_ids(ids)))
                for anchor in found]

    def recall(self, query: Any, k: int, *, now: Any = None, relevance: Any = 1.0, importance: Any = 0.0,
               recency: Any = 0.0, half_life: Any = 86400.0, among: Any = None, tag: Any = None,
               touch: Any = False) -> list[RecallHit]:
        """The `min(k, matching)` best `(id, score, r, importance, c)`, exactly as the
        index's `recall` over the same anchors; `now` (None: the time of the call)
        is fixed once on the client for every segment."""
        k = _as_k(k)
        vector = _as_vector(query, self._dim, SEARCH_FAILED)
        return self._recall(vector.reshape(1, self._dim), k, now, relevance, importance, recency, half_life,
                            among, tag, touch)[0]

    def batch_recall(self, queries: Any, k: int, *, now: Any = None, relevance: Any = 1.0,
                     importance: Any = 0.0, recency: Any = 0.0, half_life: Any = 86400.0, among: Any = None,
                     tag: Any = None, touch: Any = False) -> list[list[RecallHit]]:
        """One `recall(query, k, ...)` result per query; `touch=True` touches each anchor
        returned once."""
        k = _as_k(k)
        matrix = _as_matrix(queries, self._dim, SEARCH_FAILED)
        return self._recall(matrix, k, now, relevance, importance, recency, half_life, among, tag, touch)

    def _recall(self, matrix: FloatArray, k: int, now: Any, relevance: Any, importance: Any, recency: Any,
                half_life: Any, among: Any, tag: Any, touch: Any) -> list[list[RecallHit]]:
        keywords = _recall_keywords(now, relevance, importance, recency, half_life, tag)
        if among is not None:
            keywords["among"] = _as_ids(among)
            if keywords["among"].shape[0] == 0:
                k = 0
        count = matrix.shape[0]
        if count == 0:
            self._check()
            return []
        per_segment: list[list[list[RecallHit]]] = self._per_segment(
            k, lambda actor: actor.recall(matrix, k, keywords))
        if not per_segment:
            return [[] for _ in range(count)]
        results = [merge_top_k(lists, k) for lists in zip(*per_segment)]
        if touch:
            self._touch_recalled(per_segment, results, matrix, keywords)
        return results

    def _touch_recalled(self, per_segment: list[list[list[RecallHit]]], results: list[list[RecallHit]],
                        matrix: FloatArray, keywords: dict[str, Any]) -> None:
        """Touches the anchors of `results`: the merge takes a prefix of each
        segment's list, whose length tells the segment which of its anchors."""
        origin = {id(hit): s for s, lists in enumerate(per_segment) for hits in lists for hit in hits}
        counts = [[0] * len(results) for _ in per_segment]
        for q, hits in enumerate(results):
            for hit in hits:
                counts[origin[id(hit)]][q] += 1
        by_host: dict[int, tuple[_Host, dict[int, tuple[IdArray, list[int]]]]] = {}
        for s, segment in enumerate(self._segments):
            if any(counts[s]):
                ids = sorted({per_segment[s][q][i][0] for q in range(len(results)) for i in range(counts[s][q])})
                entry = by_host.setdefault(id(segment.host), (segment.host, {}))
                entry[1][segment.number] = (np.array(ids, dtype=np.uint64), counts[s])
        calls = [(host, host.actor.touch_recalled(taken, matrix, keywords)) for host, taken in by_host.values()]
        self._values(calls, self._wait(calls))

    # ---- searches ----

    def search(self, vector: Any, k: int) -> list[Hit]:
        """The `min(k, size())` best `(id, score)` pairs, exactly as `search_similar_vectors`.

        RuntimeError("搜索失败: 查询向量维度不匹配: 期望 D, 实际 L") for a query of
        another length, also on an empty index; SegmentLostError when a segment
        is gone (never a short result).
        """
        k = _as_k(k)  # the arguments' own errors first, then the length, as the index
        query = _as_vector(vector, self._dim, SEARCH_FAILED)
        return merge_top_k(self._per_segment(k, lambda actor: actor.search(query, k)), k)

    def batch_search(self, queries: Any, k: int) -> list[list[Hit]]:
        """One `search(query, k)` result per query, in order; each worker gets the
        whole batch in one call and its segments search it as
        `batch_search_similar_vectors` does."""
        k = _as_k(k)
        matrix = _as_matrix(queries, self._dim, SEARCH_FAILED)
        if matrix.shape[0] == 0:
            self._check()
            return []
        per_segment: list[list[list[Hit]]] = self._per_segment(k, lambda actor: actor.batch_search(matrix, k))
        if not per_segment:
            return [[] for _ in range(matrix.shape[0])]
        return [merge_top_k(lists, k) for lists in zip(*per_segment)]

    def search_among(self, vector: Any, k: int, ids: Any) -> list[Hit]:
        """`search`, over only the anchors whose id is in `ids` (as the index's `search_among`)."""
        k = _as_k(k)
        id_array = _as_ids(ids)
        query = _as_vector(vector, self._dim, SEARCH_FAILED)
        if id_array.shape[0] == 0:
            k = 0
        return merge_top_k(self._per_segment(k, lambda actor: actor.search_among(query, k, id_array)), k)

    def _per_segment(self, k: int, call: Callable[[Any], Any]) -> list[Any]:
        """One call per worker holding segments; the segments' answers in segment order."""
        self._check()
        if k == 0:
            return []
        calls = [(host, call(host.actor)) for host in self._busy_hosts()]
        answers = dict(zip((id(host) for host, _ in calls), self._values(calls, self._wait(calls))))
        return [answers[id(segment.host)][segment.number] for segment in self._segments]

    # ---- saving and loading ----

    def save(self, directory: str | os.PathLike[str]) -> None:
        """Saves every segment as a snapshot and a manifest naming them into `directory`.

        The workers write their segments themselves, so `directory` must be
        the same directory for the client and every worker (a local one on a
        single machine, a shared file system otherwise). Crash-safe: each
        snapshot is written atomically under a name new to this save, and only
        then is the manifest replaced atomically (written to a temporary file,
        synced, renamed, the directory synced). A reader finds the old
        manifest with its files or the new one with its files; files of older
        saves are removed after the rename, except those of the manifest just
        replaced, which a reader may still be loading.
        """
        self._check()
        folder = os.path.abspath(os.fspath(directory))
        os.makedirs(folder, exist_ok=True)
        with _DirectoryLock(folder):
            previous = _named_files(folder)
            tag = secrets.token_hex(6)
            names = {segment.number: f"segment-{tag}-{position:06d}.snap"
                     for position, segment in enumerate(self._segments)}
            calls = [(host, host.actor.save({segment.number: os.path.join(folder, names[segment.number])
                                             for segment in self._segments if segment.host is host}))
                     for host in self._busy_hosts()]
            saved: dict[int, tuple[int, int]] = {}
            for answer in self._values(calls, self._wait(calls)):
                saved.update(answer)
            manifest = {
                "format": FORMAT,
                "version": FORMAT_VERSION,
                "dim": self._dim,
                "shard_rows": self._shard_rows,
                "segments": [{"file": names[segment.number], "rows": saved[segment.number][0],
                              "bytes": saved[segment.number][1]} for segment in self._segments],
            }
            _replace_file(folder, MANIFEST, (json.dumps(manifest, indent=1) + "\n").encode())
            keep = set(names.values()) | previous
            for name in os.listdir(folder):
                if (_SEGMENT_FILE.fullmatch(name) and name not in keep) or _MANIFEST_TEMP.fullmatch(name):
                    _remove_quietly(os.path.join(folder, name))

    @classmethod
    def load(cls, client: Client, directory: str | os.PathLike[str], *, mmap: bool = False) -> ShardedIndex:
        """A new index from the last `save` into `directory`, its segments spread over
        the client's current workers (the fewest anchors first), each loaded by its worker.

        `mmap=True` loads the snapshots mapped (see `load_snapshot`). A missing
        manifest raises FileNotFoundError; a manifest of another format, a
        missing, short or foreign segment file raises OSError naming the file.
        """
        folder = os.path.abspath(os.fspath(directory))
        with open(os.path.join(folder, MANIFEST), "rb") as file:
            manifest = json.loads(file.read())
        entries = _check_manifest(manifest, folder)
        index = cls(client, manifest["dim"], manifest["shard_rows"])
        try:
            for name, rows, size in entries:
                segment = _Segment(index._next_number, index._least_loaded(), rows)
                index._next_number += 1
                index._segments.append(segment)
            calls = [(segment.host, segment.host.actor.load(segment.number, os.path.join(folder, name),
                                                           rows, size, bool(mmap)))
                     for segment, (name, rows, size) in zip(index._segments, entries)]
            index._values(calls, index._wait(calls))
        except Exception as exc:
            index.close()
            raise OSError(f"loading {folder} failed: {type(exc).__name__}: {exc}") from exc
        index._segments = [segment for segment in index._segments if segment.rows > 0]
        return index

    # ---- hosts and calls ----

    def _pieces(self, total: int) -> list[tuple[_Segment, int, int]]:
        """Where `total` new anchors go: the rest of the newest segment, then
        new segments of `shard_rows`, as (segment, start, stop) over the new
        anchors."""
        pieces: list[tuple[_Segment, int, int]] = []
        start = 0
        if total and self._segments and self._segments[-1].rows < self._shard_rows:
            stop = min(total, self._shard_rows - self._segments[-1].rows)
            pieces.append((self._segments[-1], 0, stop))
            start = stop
        while start < total:
            stop = min(total, start + self._shard_rows)
            segment = _Segment(self._next_number, self._least_loaded(), 0)
            self._next_number += 1
            self._segments.append(segment)
            pieces.append((segment, start, stop))
            start = stop
        return pieces

    def _least_loaded(self) -> _Host:
        """The host on the worker holding the fewest of this index's anchors (a new
        segment counts as full), started there if the worker has none yet."""
        workers = _worker_addresses(self._client)
        load = dict.fromkeys(workers, 0)
        for segment in self._segments:
            if segment.host.worker in load:
                load[segment.host.worker] += max(segment.rows, self._shard_rows if segment.rows == 0 else 0)
        worker = min(workers, key=lambda w: (load[w], w))
        host = self._hosts.get(worker)
        if host is None or host.lost is not None:
            future = self._client.submit(SegmentHost, self._dim, key=f"tovi-segments-{uuid.uuid4().hex}",
                                         workers=[worker], allow_other_workers=True, actor=True)
            actor: Any = future.result()
            place = str(actor.where().result())
            host = self._hosts.get(place)
            if host is None or host.lost is not None:
                host = self._hosts[place] = _Host(future, actor, place)
        return host

    def _busy_hosts(self) -> list[_Host]:
        """The hosts holding segments, each once, by first segment."""
        hosts: dict[int, _Host] = {}
        for segment in self._segments:
            hosts.setdefault(id(segment.host), segment.host)
        return list(hosts.values())

    def _check(self) -> None:
        """Raises SegmentLostError if a host holding segments is known to be gone;
        forgets lost hosts holding none."""
        for worker, host in list(self._hosts.items()):
            if host.lost is None and host.future.status != "finished":
                host.lost = f"its actor's status is {host.future.status!r}"
            if host.lost is not None and not any(segment.host is host for segment in self._segments):
                del self._hosts[worker]
        self._raise_if_lost()

    def _wait(self, calls: list[tuple[_Host, Any]]) -> list[Reply]:
        """Every call's reply, in order; a call that raised marks its host lost
        (the segments' own errors come back as replies)."""
        replies: list[Reply] = []
        for host, call in calls:
            try:
                reply: Reply = call.result()
            except Exception as exc:
                host.lost = f"{type(exc).__name__}: {exc}"
                reply = (exc, None)
            if isinstance(reply[0], HostFailed):
                host.lost = str(reply[0])
            replies.append(reply)
        return replies

    def _values(self, calls: list[tuple[_Host, Any]], replies: list[Reply]) -> list[Any]:
        """The replies' values; SegmentLostError naming every lost segment, else the
        first segment's own error."""
        self._raise_if_lost()
        for error, _ in replies:
            if error is not None:
                raise error
        return [value for _, value in replies]

    def _raise_if_lost(self) -> None:
        lost = [position for position, segment in enumerate(self._segments) if segment.host.lost is not None]
        if not lost:
            return
        count = len(self._segments)
        described = "; ".join(
            f"segment {p} of {count} ({self._segments[p].rows} anchors, worker {self._segments[p].host.worker}):"
            f" {self._segments[p].host.lost}" for p in lost)
        raise SegmentLostError(
            f"lost {described}. The index no longer answers: its results would miss these anchors."
            " Restore it with ShardedIndex.load from its last save.",
            tuple(lost), tuple(dict.fromkeys(self._segments[p].host.worker for p in lost)))


def _worker_addresses(client: Client) -> list[str]:
    workers = sorted(str(address) for address in client.nthreads())  # type: ignore[no-untyped-call]
    if not workers:
        raise RuntimeError("the Dask cluster has no workers")
    return workers


# ---- the directory ----


class _DirectoryLock:
    """An exclusive flock on the directory's lock file: saves into one directory take turns."""

    def __init__(self, folder: str) -> None:
        self._path = os.path.join(folder, _LOCK_FILE)
        self._fd = -1

    def __enter__(self) -> None:
        self._fd = os.open(self._path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        fcntl.flock(self._fd, fcntl.LOCK_EX)

    def __exit__(self, *_: object) -> None:
        os.close(self._fd)


def _named_files(folder: str) -> set[str]:
    """The segment files the directory's manifest names (none when it has none or a bad one)."""
    try:
        with open(os.path.join(folder, MANIFEST), "rb") as file:
            return {name for name, _, _ in _check_manifest(json.loads(file.read()), folder)}
    except (OSError, ValueError):
        return set()


def _check_manifest(manifest: Any, folder: str) -> list[tuple[str, int, int]]:
    """`(file, rows, bytes)` of every segment of a manifest, after checking its shape."""

    def bad(what: str) -> NoReturn:
        raise OSError(f"{os.path.join(folder, MANIFEST)} is not a sharded index manifest: {what}")

    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        bad(f"format is not {FORMAT!r}")
    if manifest.get("version") != FORMAT_VERSION:
        bad(f"version {manifest.get('version')!r}, this reader knows {FORMAT_VERSION}")
    for field in ("dim", "shard_rows"):
        if not isinstance(manifest.get(field), int) or manifest[field] < 1:
            bad(f"{field} is not a positive integer")
    segments = manifest.get("segments")
    if not isinstance(segments, list):
        bad("no segment list")
    entries = []
    for entry in segments:
        if (not isinstance(entry, dict) or not isinstance(entry.get("file"), str)
                or not _SEGMENT_FILE.fullmatch(entry["file"])
                or not all(isinstance(entry.get(f), int) and entry[f] >= 0 for f in ("rows", "bytes"))):
            bad(f"bad segment entry {entry!r}")
        entries.append((entry["file"], entry["rows"], entry["bytes"]))
    return entries


def _replace_file(folder: str, name: str, data: bytes) -> None:
    """Writes `data` to folder/name atomically: a synced temporary file renamed over it,
    then the directory synced."""
    temporary = os.path.join(folder, f".{name}.{secrets.token_hex(6)}.tmp")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    except BaseException:
        os.close(fd)
        _remove_quietly(temporary)
        raise
    os.close(fd)
    try:
        os.replace(temporary, os.path.join(folder, name))
    except BaseException:
        _remove_quietly(temporary)
        raise
    directory = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def _remove_quietly(path: str) -> None:
    with contextlib.suppress(OSError):  # tidying up: a file that stays is only space
        os.remove(path)
