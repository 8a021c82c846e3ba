"""`convert`: a JSON index file to an index snapshot and back, the stored
float32 bits kept (nothing is renormalised), every field the formats share
carried over, the target replaced crash-safely."""

from __future__ import annotations

import os

from ._checks import verify_snapshot
from ._damage import UsageError
from ._formats import FileKind, decode_header
from ._index_columns import IndexColumns, columns_from_json, columns_from_snapshot, write_json, write_snapshot
from ._atomic import replaced_file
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
            progress.done = 0
            f.on_bytes = lambda n: None
            columns = columns_from_snapshot(f, header)
        finally:
            progress.close()
    if dimension is not None and dimension != columns.dimension:
        raise UsageError(f"--dim {dimension} given for a snapshot of dimension {columns.dimension}")
    return columns


def convert(source: str, target: str, to: str | None, dimension: int | None) -> IndexColumns:
    kind = target_kind(target, to)
    if kind is FileKind.STORE_DIRECTORY:
        raise UsageError(f"{target}: {STORE_DIRECTORIES}; name the target .json or .snap, or give --to")
    columns = read_columns(source, dimension)
    if kind is FileKind.INDEX_SNAPSHOT and columns.dimension == 0:
        raise UsageError("an empty JSON index file has no dimension: give --dim for its snapshot")
    if os.path.exists(source) and os.path.exists(target) and os.path.samefile(source, target):
        raise UsageError("the source and the target are the same file")
    total = len(columns) * columns.dimension * 4
    progress = Progress(f"write {os.path.basename(target)}", total)
    try:
        with replaced_file(target) as out:
            if kind is FileKind.JSON_INDEX:
                write_json(columns, out, progress.advance)
            else:
                write_snapshot(columns, out, progress.advance)
    finally:
        progress.close()
    return columns
