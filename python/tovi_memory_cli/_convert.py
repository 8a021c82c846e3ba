"""`convert`: a JSON index file to an index snapshot and back, the stored
float32 bits kept (nothing is renormalised), every field the formats share
carried over, the target replaced crash-safely.

A snapshot becomes JSON through the module itself, once the snapshot has
passed every check: a snapshot load keeps the stored bits and persist_index
writes them as they are, so the text is the module's own, byte for byte."""

from __future__ import annotations

import os
import tempfile

from ._atomic import replaced_file
from ._checks import verify_snapshot
from ._damage import UsageError
from ._formats import FileKind, decode_header
from ._index_columns import IndexColumns, columns_from_json, columns_from_snapshot, write_snapshot
from ._inspect import STORE_DIRECTORIES, kind_of, open_reader
from ._progress import Progress

TARGETS = {"json": FileKind.JSON_INDEX, "snapshot": FileKind.INDEX_SNAPSHOT}


def target_kind(path: str, to: str | None) -> FileKind:
    """`--to`, or the target's name: `.json` an index file, `.snap` a
    snapshot, anything else a store directory."""
    if to is not None:
        return TARGETS[to]
    if path.endswith(".json"):
        return FileKind.JSON_INDEX
    if path.endswith(".snap"):
        return FileKind.INDEX_SNAPSHOT
    return FileKind.STORE_DIRECTORY


def read_columns(path: str, dimension: int | None) -> IndexColumns:
    kind = kind_of(path)
    if kind is FileKind.GRAPH_SNAPSHOT:
        raise UsageError(f"{path}: a graph snapshot has no other format to convert to")
    with open_reader(path) as f:
        progress = Progress(f"read {os.path.basename(path)}", f.size)
        try:
            if kind is FileKind.JSON_INDEX:
                return columns_from_json(f.file.read, dimension, progress.advance)
            header = decode_header(f, f.size)
            if header.kind != 1:
                raise UsageError(f"{path}: a graph snapshot has no other format to convert to")
            f.on_bytes = progress.advance
            verify_snapshot(f, header)
            f.on_bytes = lambda n: None
            columns = columns_from_snapshot(f, header)
        finally:
            progress.close()
    if dimension is not None and dimension != columns.dimension:
        raise UsageError(f"--dim {dimension} given for a snapshot of dimension {columns.dimension}")
    return columns


def convert(source: str, target: str, to: str | None, dimension: int | None) -> tuple[int, int]:
    """Returns the anchors converted and their dimension."""
    kind = target_kind(target, to)
    if kind is FileKind.STORE_DIRECTORY:
        raise UsageError(f"{target}: {STORE_DIRECTORIES}; name the target .json or .snap, or give --to")
    if os.path.exists(source) and os.path.exists(target) and os.path.samefile(source, target):
        raise UsageError("the source and the target are the same file")
    if kind is FileKind.JSON_INDEX and kind_of(source) is FileKind.INDEX_SNAPSHOT:
        return snapshot_to_json(source, target, dimension)
    columns = read_columns(source, dimension)
    if columns.dimension == 0:
        raise UsageError("an empty JSON index file has no dimension: give --dim")
    if kind is FileKind.JSON_INDEX:
        # JSON again: through a snapshot of it, which the module loads
        # without renormalising.
        with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(target)), prefix=".tovi-memory-") as t:
            snapshot = os.path.join(t, "index.snap")
            with open(snapshot, "wb") as f:
                write_snapshot(columns, f, lambda n: None)
            json_of_snapshot(snapshot, target)
        return len(columns), columns.dimension
    total = len(columns) * columns.dimension * 4
    progress = Progress(f"write {os.path.basename(target)}", total)
    try:
        with replaced_file(target) as out:
            write_snapshot(columns, out, progress.advance)
    finally:
        progress.close()
    return len(columns), columns.dimension


def json_of_snapshot(snapshot: str, target: str) -> None:
    """The module's own JSON of a checked snapshot, saved as persist_index
    saves (crash-safely)."""
    import tovi_memory_core as core

    try:
        core.SemanticVectorIndex.load_snapshot(snapshot, mmap=True).persist_index(target)
    except OSError as error:
        raise UsageError(f"cannot write {target}: {str(error).splitlines()[-1]}") from None


def snapshot_to_json(source: str, target: str, dimension: int | None) -> tuple[int, int]:
    with open_reader(source) as f:
        progress = Progress(f"verify {os.path.basename(source)}", f.size)
        f.on_bytes = progress.advance
        try:
            header = decode_header(f, f.size)
            if header.kind != 1:
                raise UsageError(f"{source}: a graph snapshot has no other format to convert to")
            verify_snapshot(f, header)
        finally:
            progress.close()
    if dimension is not None and dimension != header.fields[0]:
        raise UsageError(f"--dim {dimension} given for a snapshot of dimension {header.fields[0]}")
    json_of_snapshot(source, target)
    return header.fields[1], header.fields[0]
