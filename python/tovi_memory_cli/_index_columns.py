"""An index as columns, read from and written to either file kind with the
stored float32 bits kept (nothing is normalised): the conversion's middle."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import BinaryIO, Callable

import numpy as np
import numpy.typing as npt

from ._crc import crc32c
from ._formats import KIND_VECTOR_INDEX, BinaryReader, Header, encode_header, finish_header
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
    """The columns of an index snapshot already verified."""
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
    return IndexColumns(dimension, array(1, "<i8").astype(np.int64, copy=False), vectors,
                        array(2, "<f4").astype(np.float32, copy=False),
                        texts_of(f, header, 3, count), texts_of(f, header, 5, count))


def columns_from_json(read: Callable[[int], bytes], dimension: int | None,
                      on_bytes: Callable[[int], None]) -> IndexColumns:
    """The columns of a JSON index file, checked as it is read."""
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
    return IndexColumns(dimension, np.array(ids, dtype=np.int64), matrix,
                        np.array(importances, dtype=np.float32), descriptions, tags)


# ---- writing ----


def text_sections(texts: list[str]) -> tuple[bytes, bytes]:
    """A text column as stored: end offsets (none while every text is
    empty) and the UTF-8 bytes back to back."""
    encoded = [t.encode("utf-8") for t in texts]
    if not any(encoded):
        return b"", b""
    ends = np.cumsum([len(e) for e in encoded], dtype=np.uint64)
    return ends.astype("<u8").tobytes(), b"".join(encoded)


def write_snapshot(columns: IndexColumns, out: BinaryIO, on_bytes: Callable[[int], None]) -> None:
    """An index snapshot of thirteen sections, the compact copy's four empty
    (the first pruned search builds it)."""
    seed0, seed1, slots, links = build_id_map(columns.ids)
    sections: list[bytes | memoryview] = [
        np.ascontiguousarray(columns.vectors, dtype="<f4").reshape(-1).view(np.uint8).data,
        columns.ids.astype("<i8").tobytes(),
        columns.importances.astype("<f4").tobytes(),
        *text_sections(columns.descriptions),
        *text_sections(columns.tags),
        slots,
        links,
        b"", b"", b"", b"",
    ]
    fields = (columns.dimension, len(columns), seed0, seed1) + (0,) * 8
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
