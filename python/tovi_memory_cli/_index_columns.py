"""An index as columns, read from and written to either file kind with the
stored float32 bits kept (nothing is normalised): the conversion's middle.

Times: a JSON index file and a snapshot of nine or thirteen sections hold
none. A conversion gives every anchor of such a source the source file's
modification time as its creation and last access time and an access count
of 0, so that converting the same file twice gives the same bytes (the
module's own load of such a file takes the time of the load instead)."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import BinaryIO, Callable

import numpy as np
import numpy.typing as npt

from ._crc import crc32c
from ._formats import KIND_VECTOR_INDEX, BinaryReader, Header, encode_header, finish_header, rows_per_block
from ._id_map import build_id_map
from ._json_index import read_anchors

WRITE_CHUNK = 8 << 20


@dataclass
class IndexColumns:
    dimension: int
    ids: npt.NDArray[np.int64]
    vectors: npt.NDArray[np.float32]
    importances: npt.NDArray[np.float32]
    descriptions: list[str] = field(default_factory=list)
    tags: list[str] = field(default_factory=list)
    created: npt.NDArray[np.float64] = field(default_factory=lambda: np.zeros(0))
    last_access: npt.NDArray[np.float64] = field(default_factory=lambda: np.zeros(0))
    access_counts: npt.NDArray[np.uint64] = field(default_factory=lambda: np.zeros(0, dtype=np.uint64))

    def timed_at(self, seconds: float) -> None:
        """Every anchor created and last read at `seconds`, never counted."""
        self.created = np.full(len(self), seconds, dtype=np.float64)
        self.last_access = self.created.copy()
        self.access_counts = np.zeros(len(self), dtype=np.uint64)

    def __len__(self) -> int:
        return len(self.ids)


# ---- reading ----


def texts_of(f: BinaryReader, header: Header, ends_section: int, count: int) -> list[str]:
    ends_entry, data = header.sections[ends_section], header.sections[ends_section + 1]
    if ends_entry.length == 0:
        return [""] * count
    ends = np.frombuffer(f.read_at(ends_entry.offset, ends_entry.length), dtype="<u8").astype(np.int64)
    raw = f.read_at(data.offset, data.length)
    starts = np.concatenate(([0], ends[:-1]))
    return [raw[s:e].decode("utf-8") for s, e in zip(starts.tolist(), ends.tolist())]


def columns_from_snapshot(f: BinaryReader, header: Header) -> IndexColumns:
    """The columns of an index snapshot already verified (without times,
    the file's modification time: see above)."""
    dimension, count = header.fields[0], header.fields[1]

    def array(section: int, dtype: str) -> npt.NDArray[np.generic]:
        s = header.sections[section]
        out = np.empty(s.length // np.dtype(dtype).itemsize, dtype=dtype)
        view = out.view(np.uint8).data
        done = 0
        for chunk in f.chunks(s.offset, s.length):
            view[done:done + len(chunk)] = chunk
            done += len(chunk)
        return out

    vectors = array(0, "<f4").reshape(count, dimension).astype(np.float32, copy=False)
    columns = IndexColumns(dimension, array(1, "<i8").astype(np.int64, copy=False), vectors,
                           array(2, "<f4").astype(np.float32, copy=False),
                           texts_of(f, header, 3, count), texts_of(f, header, 5, count))
    if len(header.sections) >= 16:
        columns.created = array(13, "<f8").astype(np.float64, copy=False)
        columns.last_access = array(14, "<f8").astype(np.float64, copy=False)
        columns.access_counts = array(15, "<u8").astype(np.uint64, copy=False)
    else:
        columns.timed_at(os.fstat(f.file.fileno()).st_mtime)
    return columns


def columns_from_json(read: Callable[[int], bytes], dimension: int | None,
                      on_bytes: Callable[[int], None], modified: float) -> IndexColumns:
    """The columns of a JSON index file, checked as it is read, timed at the
    file's modification time `modified`."""
    ids: list[int] = []
    vectors: list[npt.NDArray[np.float32]] = []
    importances: list[np.float32] = []
    descriptions: list[str] = []
    tags: list[str] = []
    for anchor in read_anchors(read, dimension, on_bytes):
        ids.append(anchor.id)
        vectors.append(anchor.vector)
        importances.append(anchor.importance)
        descriptions.append(anchor.description)
        tags.append(anchor.tags)
        dimension = len(anchor.vector)
    if dimension is None:
        dimension = 0
    matrix = np.stack(vectors) if vectors else np.zeros((0, dimension), dtype=np.float32)
    columns = IndexColumns(dimension, np.array(ids, dtype=np.int64), matrix,
                           np.array(importances, dtype=np.float32), descriptions, tags)
    columns.timed_at(modified)
    return columns


# ---- writing ----


def text_sections(texts: list[str]) -> tuple[bytes, bytes]:
    """A text column as stored: end offsets (none while every text is
    empty) and the UTF-8 bytes back to back."""
    encoded = [t.encode("utf-8") for t in texts]
    if not any(encoded):
        return b"", b""
    ends = np.cumsum([len(e) for e in encoded], dtype=np.uint64)
    return ends.astype("<u8").tobytes(), b"".join(encoded)


def row_checksums(rows: memoryview, row_bytes: int, block_rows: int) -> bytes:
    """One CRC-32C per block of `block_rows` rows (the last block shorter)."""
    block = block_rows * row_bytes
    sums = [crc32c(rows[at:at + block]) for at in range(0, len(rows), block)]
    return np.array(sums, dtype="<u4").tobytes()


def write_snapshot(columns: IndexColumns, out: BinaryIO, on_bytes: Callable[[int], None],
                   store_sequence: int = 0) -> None:
    """An index snapshot of seventeen sections, the compact copy's four empty
    (the first pruned search builds it); `store_sequence` goes to the field
    a store directory's checkpoint keeps its last record number in."""
    seed0, seed1, slots, links = build_id_map(columns.ids)
    rows = np.ascontiguousarray(columns.vectors, dtype="<f4").reshape(-1).view(np.uint8).data
    block_rows = rows_per_block(columns.dimension)
    sections: list[bytes | memoryview] = [
        rows,
        columns.ids.astype("<i8").tobytes(),
        columns.importances.astype("<f4").tobytes(),
        *text_sections(columns.descriptions),
        *text_sections(columns.tags),
        slots,
        links,
        b"", b"", b"", b"",
        columns.created.astype("<f8").tobytes(),
        columns.last_access.astype("<f8").tobytes(),
        columns.access_counts.astype("<u8").tobytes(),
        row_checksums(rows, columns.dimension * 4, block_rows),
    ]
    fields = (columns.dimension, len(columns), seed0, seed1, block_rows) + (0,) * 6 + (store_sequence,)
    head, offsets = encode_header(KIND_VECTOR_INDEX, fields, [len(s) for s in sections])
    crcs = []
    for section in sections:
        crc = 0
        for at in range(0, len(section), WRITE_CHUNK):
            crc = crc32c(section[at:at + WRITE_CHUNK], crc)
        crcs.append(crc)
    out.write(finish_header(head, crcs))
    position = len(head)
    for section, offset in zip(sections, offsets):
        out.write(b"\0" * (offset - position))
        for at in range(0, len(section), WRITE_CHUNK):
            piece = section[at:at + WRITE_CHUNK]
            out.write(piece)
            on_bytes(len(piece))
        position = offset + len(section)
