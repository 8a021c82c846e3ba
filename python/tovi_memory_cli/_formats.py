"""The kinds of file the command line knows and the snapshot container's
layout: header, section table and the sections of each snapshot kind.

Little-endian throughout. A header of 128 bytes, the section table (24 bytes
per section: offset, length, CRC-32C, zero), the header's own CRC-32C, padded
to a multiple of 64 bytes; then the sections, each at a multiple of 64.
"""

from __future__ import annotations

import enum
import os
import stat
import struct
from dataclasses import dataclass, field
from typing import Callable, Iterator

from ._damage import Damage, UsageError

MAGIC = b"TOVISNAP"
FORMAT_VERSION = 1
ALIGNMENT = 64
FIELD_COUNT = 12
MAX_SECTIONS = 64
FIXED_BYTES = 128
ENTRY_BYTES = 24

KIND_VECTOR_INDEX = 1
KIND_GRAPH = 2

# The vector index's sections in table order. Older files stop earlier and
# still load: nine sections were written before the compact copy was stored,
# thirteen before the per-anchor times, sixteen before the row checksums.
INDEX_SECTIONS = (
    "vectors", "ids", "importances", "description ends", "description bytes", "tag ends", "tag bytes",
    "id map slots", "id map links", "compact codes", "compact scales", "compact errors", "compact norms",
    "created", "last access", "access counts", "row checksums",
)
INDEX_SECTION_COUNTS = (9, 13, 16, 17)
# The header field that holds the rows per checksum block (section 16).
ROW_BLOCK_FIELD = 4
# The last header field of every kind: in a store directory's checkpoint,
# the last journal record it holds (0 in a save).
STORE_SEQUENCE_FIELD = 11
# A block of rows checked at once: the largest power of two of rows whose
# bytes are at most this.
ROW_BLOCK_BYTES = 32 << 10
GRAPH_SECTIONS = ("node ids", "list sizes", "targets", "weights")

# Largest graph a load takes (the node table's indexes are 32-bit).
MAX_GRAPH_NODES = 2**32 - 2
MAX_GRAPH_EDGES = 2**32 - 1


class FileKind(enum.Enum):
    JSON_INDEX = "JSON index file"
    INDEX_SNAPSHOT = "index snapshot"
    GRAPH_SNAPSHOT = "graph snapshot"
    STORE_DIRECTORY = "store directory"


def align_up(n: int) -> int:
    return (n + ALIGNMENT - 1) // ALIGNMENT * ALIGNMENT


def header_length_for(sections: int) -> int:
    """Where the first section starts: the table and checksum, padded."""
    return align_up(FIXED_BYTES + ENTRY_BYTES * sections + 4)


@dataclass
class Section:
    offset: int
    length: int
    crc: int


@dataclass
class Header:
    kind: int
    version: int
    file_length: int
    header_length: int
    fields: tuple[int, ...]
    sections: list[Section] = field(default_factory=list)


def detect_kind(path: str) -> FileKind:
    """The kind of file at `path`, from its first bytes: a snapshot starts
    with its magic (or is named `.snap`), a directory is a store directory,
    anything else is read as a JSON index file. UsageError when the path
    cannot be opened."""
    try:
        mode = os.stat(path).st_mode
    except OSError as error:
        raise UsageError(f"cannot open {path}: {error.strerror or error}") from None
    if stat.S_ISDIR(mode):
        return FileKind.STORE_DIRECTORY
    if not stat.S_ISREG(mode):
        # A FIFO or device would make the reads wait for a peer.
        raise UsageError(f"{path} is not a regular file")
    try:
        with open(path, "rb") as f:
            start = f.read(16)
    except OSError as error:
        raise UsageError(f"cannot open {path}: {error.strerror or error}") from None
    if start[:8] == MAGIC and len(start) >= 16:
        (kind,) = struct.unpack_from("<I", start, 12)
        return FileKind.GRAPH_SNAPSHOT if kind == KIND_GRAPH else FileKind.INDEX_SNAPSHOT
    if start[:8] == MAGIC or path.endswith(".snap"):
        return FileKind.INDEX_SNAPSHOT
    return FileKind.JSON_INDEX


def decode_header(f: "BinaryReader", file_size: int) -> Header:
    """Reads and checks a snapshot's header in the order a load does: the
    magic, the version, the kind, the section count and header length, the
    header checksum, the recorded length against the file's, the section
    bounds. Damage names the first check that fails."""
    from ._crc import crc32c

    if file_size < FIXED_BYTES:
        raise Damage("not a snapshot file (shorter than the 128-byte header)", 0)
    prefix = f.read_at(0, FIXED_BYTES)
    if prefix[:8] != MAGIC:
        raise Damage("not a snapshot file (no TOVISNAP magic)", 0)
    version, kind = struct.unpack_from("<II", prefix, 8)
    if version > FORMAT_VERSION:
        raise Damage(f"format version {version} is newer than the supported version {FORMAT_VERSION}", 8)
    if version == 0:
        raise Damage("format version 0 is invalid", 8)
    if kind not in (KIND_VECTOR_INDEX, KIND_GRAPH):
        raise Damage(f"unknown snapshot kind {kind}", 12)
    count, stored_length = struct.unpack_from("<II", prefix, 24)
    if count > MAX_SECTIONS:
        raise Damage(f"header damaged: {count} sections (at most {MAX_SECTIONS})", 24)
    header_length = header_length_for(count)
    if stored_length != header_length:
        raise Damage(f"header damaged: header length {stored_length}, {header_length} expected for {count} sections", 28)
    if header_length > file_size:
        raise Damage(f"file shorter than its header ({file_size} < {header_length} bytes)", 0)
    whole = f.read_at(0, header_length)
    checksum_at = FIXED_BYTES + ENTRY_BYTES * count
    (stored_crc,) = struct.unpack_from("<I", whole, checksum_at)
    if stored_crc != crc32c(whole[:checksum_at]):
        raise Damage("header checksum does not match", checksum_at)
    (file_length,) = struct.unpack_from("<Q", whole, 16)
    if file_length != file_size:
        raise Damage(f"file length {file_size} does not match the {file_length} the header records", 16)
    fields = struct.unpack_from(f"<{FIELD_COUNT}Q", whole, 32)
    header = Header(kind, version, file_length, header_length, fields)
    end = header_length
    for i in range(count):
        at = FIXED_BYTES + ENTRY_BYTES * i
        offset, length, crc = struct.unpack_from("<QQI", whole, at)
        if offset % ALIGNMENT != 0 or offset < end or offset > file_length or length > file_length - offset:
            raise Damage(f"section {i} out of bounds (offset {offset}, length {length})", at)
        end = offset + length
        header.sections.append(Section(offset, length, crc))
    return header


def rows_per_block(dimension: int) -> int:
    rows = 1
    while 2 * rows * dimension * 4 <= ROW_BLOCK_BYTES:
        rows *= 2
    return rows


def encode_header(kind: int, fields: tuple[int, ...], lengths: list[int]) -> tuple[bytes, list[int]]:
    """The table of a snapshot whose sections have these lengths, laid out
    from the header on, each at a multiple of 64: the header without its
    checksums (filled in by `finish_header`) and the sections' offsets."""
    header_length = header_length_for(len(lengths))
    offsets = []
    at = header_length
    for length in lengths:
        offsets.append(at)
        at = align_up(at + length)
    file_length = offsets[-1] + lengths[-1] if lengths else header_length
    out = bytearray(header_length)
    out[:8] = MAGIC
    struct.pack_into("<IIQII", out, 8, FORMAT_VERSION, kind, file_length, len(lengths), header_length)
    struct.pack_into(f"<{FIELD_COUNT}Q", out, 32, *fields)
    for i, (offset, length) in enumerate(zip(offsets, lengths)):
        struct.pack_into("<QQ", out, FIXED_BYTES + ENTRY_BYTES * i, offset, length)
    return bytes(out), offsets


def finish_header(header: bytes, crcs: list[int]) -> bytes:
    """The header with the sections' checksums and its own."""
    from ._crc import crc32c

    out = bytearray(header)
    for i, crc in enumerate(crcs):
        struct.pack_into("<I", out, FIXED_BYTES + ENTRY_BYTES * i + 16, crc)
    checksum_at = FIXED_BYTES + ENTRY_BYTES * len(crcs)
    struct.pack_into("<I", out, checksum_at, crc32c(bytes(out[:checksum_at])))
    return bytes(out)


ProgressCallback = Callable[[int], None]


class BinaryReader:
    """A file read at given offsets, in chunks, with the byte count so far
    reported to a progress callback."""

    CHUNK = 8 << 20

    def __init__(self, path: str) -> None:
        self.file = open(path, "rb")
        self.size = os.fstat(self.file.fileno()).st_size
        self.on_bytes: ProgressCallback = lambda n: None

    def close(self) -> None:
        self.file.close()

    def __enter__(self) -> "BinaryReader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def read_at(self, offset: int, length: int) -> bytes:
        data = os.pread(self.file.fileno(), length, offset)
        if len(data) != length:
            # The file changed under the reader: as a load, a format error.
            raise Damage("file became shorter while it was read", offset + len(data))
        return data

    def chunks(self, offset: int, length: int) -> Iterator[bytes]:
        """The bytes of [offset, offset + length) in chunks of at most 8 MiB."""
        done = 0
        while done < length:
            piece = min(self.CHUNK, length - done)
            data = self.read_at(offset + done, piece)
            self.on_bytes(piece)
            yield data
            done += piece

