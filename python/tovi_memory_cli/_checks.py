"""`verify`: every check a load makes, on the file as it lies on disk.

Sections are streamed in chunks of 8 MiB (their checksums, their UTF-8);
arrays that a check must see whole (text end offsets, list sizes, ids) are
mapped, not read into memory; only the checks that sort (the id map's, the
graph's node ids and list repeats) hold a copy of what they sort. The checks
run in the order of a load, so the damage named is the one a load meets
first; a mismatched id map, which a read load rebuilds silently and a mapped
load would use, is reported after everything a load refuses.
"""

from __future__ import annotations

import codecs
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from ._crc import crc32c
from ._damage import Damage
from ._formats import (
    ENTRY_BYTES,
    FIELD_COUNT,
    FIXED_BYTES,
    GRAPH_SECTIONS,
    INDEX_SECTION_COUNTS,
    INDEX_SECTIONS,
    KIND_GRAPH,
    KIND_VECTOR_INDEX,
    MAX_GRAPH_EDGES,
    MAX_GRAPH_NODES,
    ROW_BLOCK_FIELD,
    STORE_SEQUENCE_FIELD,
    BinaryReader,
    Header,
)
from ._id_map import check_id_map

# The compact copy: blocks of 16 rows, groups of four elements, 64 bytes a group.
BLOCK_ROWS = 16
GROUP_BYTES = 64
MAX_COMPACT_DIMENSION = 65536


@dataclass
class CheckedSnapshot:
    header: Header
    kind: int


def entry_offset(section: int) -> int:
    """Where a section's table entry (offset, then length) lies."""
    return FIXED_BYTES + ENTRY_BYTES * section


def array_of(f: BinaryReader, header: Header, section: int, dtype: npt.DTypeLike) -> npt.NDArray[Any]:
    """A section as a read-only array mapped from the file."""
    s = header.sections[section]
    item = np.dtype(dtype).itemsize
    if s.length < item:
        return np.zeros(0, dtype=dtype)
    return np.memmap(f.file, dtype=dtype, mode="r", offset=s.offset, shape=(s.length // item,))


def check_section_crc(f: BinaryReader, header: Header, section: int, name: str) -> None:
    s = header.sections[section]
    crc = 0
    for chunk in f.chunks(s.offset, s.length):
        crc = crc32c(chunk, crc)
    if crc != s.crc:
        raise Damage(f"section {section} ({name}) checksum does not match", s.offset)


def verify_snapshot(f: BinaryReader, header: Header) -> None:
    """Raises Damage for the first check a load of this snapshot fails."""
    if header.kind == KIND_VECTOR_INDEX:
        check_index(f, header)
    elif header.kind == KIND_GRAPH:
        check_graph(f, header)


# ---- the vector index ----


def index_section_lengths(header: Header) -> None:
    """The counts of the fields against the section lengths, as a load
    checks them before it allocates anything."""
    count_of_sections = len(header.sections)
    if count_of_sections not in INDEX_SECTION_COUNTS:
        raise Damage(f"inconsistent: {count_of_sections} sections (an index snapshot has 9, 13, 16 or 17)", 24)
    dimension, count = header.fields[0], header.fields[1]
    if dimension == 0:
        raise Damage("inconsistent: dimension 0", 32)
    lengths = [s.length for s in header.sections]
    if lengths[0] != count * dimension * 4:
        raise Damage(f"inconsistent: vectors section of {lengths[0]} bytes for {count} x {dimension} floats",
                     entry_offset(0) + 8)
    for section, expected in ((1, count * 8), (2, count * 4), (8, count * 8)):
        if lengths[section] != expected:
            raise Damage(f"inconsistent: {INDEX_SECTIONS[section]} section of {lengths[section]} bytes "
                         f"for {count} anchors", entry_offset(section) + 8)
    if lengths[7] % 16 != 0:
        raise Damage(f"inconsistent: id map slots section of {lengths[7]} bytes (not whole slots)",
                     entry_offset(7) + 8)
    if count_of_sections >= 16:
        for section in (13, 14, 15):
            if lengths[section] != count * 8:
                raise Damage(f"inconsistent: {INDEX_SECTIONS[section]} section of {lengths[section]} bytes "
                             f"for {count} anchors", entry_offset(section) + 8)
    if count_of_sections == 17:
        block_rows = header.fields[ROW_BLOCK_FIELD]
        if block_rows == 0 or block_rows & (block_rows - 1):
            raise Damage(f"inconsistent: {block_rows} rows per checksum block (not a power of two)",
                         32 + 8 * ROW_BLOCK_FIELD)
        blocks = (count + block_rows - 1) // block_rows
        if lengths[16] != blocks * 4:
            raise Damage(f"inconsistent: row checksums section of {lengths[16]} bytes for {blocks} blocks",
                         entry_offset(16) + 8)


def check_row_blocks(f: BinaryReader, header: Header) -> None:
    """Each block's checksum (section 16) against its rows in section 0, as a
    mapped load checks a block when something first reads it."""
    dimension, count = header.fields[0], header.fields[1]
    block_rows = header.fields[ROW_BLOCK_FIELD]
    sums = array_of(f, header, 16, "<u4")
    block_bytes = block_rows * dimension * 4
    vectors = header.sections[0]
    for block in range(len(sums)):
        start = vectors.offset + block * block_bytes
        length = min(block_bytes, vectors.offset + vectors.length - start)
        crc = 0
        for chunk in f.chunks(start, length):
            crc = crc32c(chunk, crc)
        if crc != int(sums[block]):
            first = block * block_rows
            last = min(first + block_rows, count) - 1
            raise Damage(f"row checksum of block {block} (rows {first} to {last}) does not match its rows "
                         "(a mapped load fails the first call that reads them)", start)


def check_text_column(f: BinaryReader, header: Header, ends_section: int, name: str) -> None:
    count = header.fields[1]
    ends_entry = header.sections[ends_section]
    if ends_entry.length not in (0, count * 8):
        raise Damage(f"inconsistent: {name} ends section of {ends_entry.length} bytes for {count} anchors",
                     entry_offset(ends_section) + 8)
    check_section_crc(f, header, ends_section, f"{name} ends")
    # The bytes: checksum and UTF-8 in one pass; a UTF-8 fault counts only
    # once the checksum holds, as a load checks in that order.
    data = header.sections[ends_section + 1]
    decoder = codecs.getincrementaldecoder("utf-8")("strict")
    crc = 0
    bad_utf8: int | None = None
    position = data.offset
    for chunk in f.chunks(data.offset, data.length):
        crc = crc32c(chunk, crc)
        if bad_utf8 is None:
            pending = len(decoder.getstate()[0])
            try:
                decoder.decode(chunk)
            except UnicodeDecodeError as error:
                bad_utf8 = position - pending + error.start
        position += len(chunk)
    if crc != data.crc:
        raise Damage(f"section {ends_section + 1} ({name} bytes) checksum does not match", data.offset)
    if bad_utf8 is None and decoder.getstate()[0]:
        bad_utf8 = data.offset + data.length - len(decoder.getstate()[0])
    ends = array_of(f, header, ends_section, "<u8")
    if len(ends) == 0:
        if data.length != 0:
            raise Damage(f"inconsistent: {name} bytes without end offsets", data.offset)
        return
    backwards = np.flatnonzero(ends[1:] < ends[:-1]) if len(ends) > 1 else np.zeros(0, dtype=np.intp)
    if len(backwards):
        i = int(backwards[0]) + 1
        raise Damage(f"inconsistent: {name} {i} ends before it starts", ends_entry.offset + 8 * i)
    if int(ends[-1]) != data.length:
        raise Damage(f"inconsistent: {name} end offsets reach {int(ends[-1])}, the bytes are {data.length}",
                     ends_entry.offset + 8 * (len(ends) - 1))
    # Valid as a whole and no text starting inside a character: then every
    # text is valid on its own.
    inner = ends[ends < data.length]
    split: int | None = None
    if len(inner) and data.length:
        text_bytes = np.memmap(f.file, dtype=np.uint8, mode="r", offset=data.offset, shape=(data.length,))
        continuation = (text_bytes[inner.astype(np.int64)] & 0xC0) == 0x80
        if continuation.any():
            split = int(inner[int(np.argmax(continuation))])
    faults = [x for x in (bad_utf8, None if split is None else data.offset + split) if x is not None]
    if faults:
        raise Damage(f"inconsistent: a {name} is not valid UTF-8", min(faults))


def check_index(f: BinaryReader, header: Header) -> None:
    index_section_lengths(header)
    dimension, count = header.fields[0], header.fields[1]
    sections = len(header.sections)
    # A load reads the row checksums first, then the columns in order.
    if sections == 17:
        check_section_crc(f, header, 16, INDEX_SECTIONS[16])
    for section in (0, 1, 2):
        check_section_crc(f, header, section, INDEX_SECTIONS[section])
    check_text_column(f, header, 3, "description")
    check_text_column(f, header, 5, "tag")
    for section in (7, 8):
        check_section_crc(f, header, section, INDEX_SECTIONS[section])
    if sections >= 16:
        for section in (13, 14, 15):
            check_section_crc(f, header, section, INDEX_SECTIONS[section])
    if sections >= 13:
        check_compact_copy(f, header, dimension, count)
    if sections == 17:
        check_row_blocks(f, header)
    # Last: a read load rebuilds a map that does not match, a mapped one
    # would use it as it is.
    slots = array_of(f, header, 7, "<u8").reshape(-1, 2) if header.sections[7].length else np.zeros((0, 2), np.uint64)
    problem = check_id_map(array_of(f, header, 1, "<i8"), slots, array_of(f, header, 8, "<u8"),
                           header.fields[2], header.fields[3])
    if problem is not None:
        what, section, index = problem
        raise Damage(f"id map: {what} (a read load rebuilds it; a mapped load would use it as it is)",
                     header.sections[section].offset + index * (16 if section == 7 else 8))


def check_compact_copy(f: BinaryReader, header: Header, dimension: int, count: int) -> None:
    lengths = [header.sections[s].length for s in range(9, 13)]
    if sum(lengths) == 0:
        return
    groups = (dimension + 3) // 4
    blocks = (count + BLOCK_ROWS - 1) // BLOCK_ROWS
    expected = [blocks * groups * GROUP_BYTES, count * 4, count * 4, count * 4]
    if not 0 < dimension <= MAX_COMPACT_DIMENSION or lengths != expected:
        raise Damage("inconsistent: compact copy section lengths", entry_offset(9) + 8)
    for section in range(9, 13):
        check_section_crc(f, header, section, INDEX_SECTIONS[section])


# ---- the graph ----

# Edges whose lists are checked for repeats at once.
LIST_CHUNK_EDGES = 1 << 22


def check_graph(f: BinaryReader, header: Header) -> None:
    if len(header.sections) != len(GRAPH_SECTIONS):
        raise Damage(f"a graph snapshot has {len(GRAPH_SECTIONS)} sections, this one {len(header.sections)}", 24)
    for i in range(4, FIELD_COUNT):
        if header.fields[i] != 0 and i != STORE_SEQUENCE_FIELD:
            raise Damage(f"reserved field {i} is not 0", 32 + 8 * i)
    nodes, edges = header.fields[2], header.fields[3]
    if nodes > MAX_GRAPH_NODES:
        raise Damage(f"node count {nodes} above the limit", 32 + 16)
    if edges > MAX_GRAPH_EDGES:
        raise Damage(f"edge count {edges} above the limit", 32 + 24)
    for section, size, what in ((0, 8, "node"), (1, 4, "node"), (2, 4, "edge"), (3, 2, "edge")):
        expected = (nodes if what == "node" else edges) * size
        if header.sections[section].length != expected:
            raise Damage(f"{GRAPH_SECTIONS[section]} section of {header.sections[section].length} bytes "
                         f"for {nodes if what == 'node' else edges} {what}s", entry_offset(section) + 8)
    # The small sections first, as a load reads them.
    check_section_crc(f, header, 1, GRAPH_SECTIONS[1])
    sizes = array_of(f, header, 1, "<u4")
    total = int(sizes.sum(dtype=np.uint64)) if len(sizes) else 0
    if total != edges:
        raise Damage(f"the list sizes add up to {total}, the edge count is {edges}", header.sections[1].offset)
    check_section_crc(f, header, 2, GRAPH_SECTIONS[2])
    targets = array_of(f, header, 2, "<u4")
    check_lists(sizes, targets, nodes, header.sections[2].offset)
    check_section_crc(f, header, 3, GRAPH_SECTIONS[3])
    check_section_crc(f, header, 0, GRAPH_SECTIONS[0])
    ids = np.sort(np.asarray(array_of(f, header, 0, "<i8")))
    repeated = np.flatnonzero(ids[1:] == ids[:-1])
    if len(repeated):
        node_id = int(ids[int(repeated[0])])
        where = int(np.flatnonzero(np.asarray(array_of(f, header, 0, "<i8")) == node_id)[1])
        raise Damage(f"node id {node_id} appears twice", header.sections[0].offset + 8 * where)


def check_lists(sizes: npt.NDArray[Any], targets: npt.NDArray[Any], nodes: int, at: int) -> None:
    """Every target names a node, and no list names one twice."""
    if len(targets) == 0:
        return
    largest = int(targets.max())
    if largest >= nodes:
        where = int(np.argmax(np.asarray(targets) >= nodes))
        raise Damage(f"an edge names node {largest}, the graph has {nodes}", at + 4 * where)
    starts = np.concatenate(([0], np.cumsum(sizes, dtype=np.uint64))).astype(np.int64)
    first = 0
    while first < len(sizes):
        # Whole lists, about LIST_CHUNK_EDGES edges at a time.
        last = int(np.searchsorted(starts, starts[first] + LIST_CHUNK_EDGES, side="right")) - 1
        last = max(last, first + 1)
        last = min(last, len(sizes))
        lo, hi = int(starts[first]), int(starts[last])
        if hi > lo:
            owner = np.repeat(np.arange(first, last, dtype=np.uint64), np.asarray(sizes[first:last], dtype=np.int64))
            keys = owner * np.uint64(nodes) + np.asarray(targets[lo:hi], dtype=np.uint64)
            order = np.argsort(keys, kind="stable")
            same = np.flatnonzero(keys[order][1:] == keys[order][:-1])
            if len(same):
                # The first repeat in file order.
                repeats = order[same + 1]
                edge = lo + int(repeats.min())
                node = int(owner[edge - lo])
                raise Damage(f"the list of node {node} names node {int(targets[edge])} twice", at + 4 * edge)
        first = last
