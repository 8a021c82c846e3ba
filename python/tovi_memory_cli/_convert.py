"""`convert`: between JSON index files, index snapshots and store
directories, the stored float32 bits kept (nothing is renormalised), every
field the formats share carried over, the target replaced crash-safely.

A snapshot becomes JSON through the module itself, once the snapshot has
passed every check: a snapshot load keeps the stored bits and persist_index
writes them as they are, so the text is the module's own, byte for byte.
A store directory is read through the module too (opened read-only, its
journal replayed as an open replays it) and saved as a snapshot, which is
then converted; a store directory is written as a checkpoint holding
everything and an empty journal that starts after it, the files an open
and a checkpoint of the module would leave."""

from __future__ import annotations

import os
import tempfile

from ._atomic import replaced_file
from ._checks import verify_snapshot
from ._damage import UsageError
from ._formats import FileKind, decode_header
from ._index_columns import IndexColumns, columns_from_json, columns_from_snapshot, write_snapshot
from ._formats import KIND_VECTOR_INDEX
from ._inspect import kind_of, open_reader
from ._progress import Progress
from ._store import JOURNAL, LOCK, CHECKPOINT, journal_header, new_store, summarise

TARGETS = {"json": FileKind.JSON_INDEX, "snapshot": FileKind.INDEX_SNAPSHOT, "store": FileKind.STORE_DIRECTORY}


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
                modified = os.fstat(f.file.fileno()).st_mtime
                return columns_from_json(f.file.read, dimension, progress.advance, modified)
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
    if os.path.exists(source) and os.path.exists(target) and os.path.samefile(source, target):
        raise UsageError("the source and the target are the same file")
    if kind_of(source) is FileKind.STORE_DIRECTORY:
        with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(target)), prefix=".tovi-memory-") as t:
            snapshot = os.path.join(t, "index.snap")
            snapshot_of_store(source, dimension, snapshot)
            return convert(snapshot, target, "json" if kind is FileKind.JSON_INDEX else
                           "snapshot" if kind is FileKind.INDEX_SNAPSHOT else "store", dimension)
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
        if kind is FileKind.STORE_DIRECTORY:
            with new_store(target) as folder:
                with open(os.path.join(folder, CHECKPOINT), "wb") as out:
                    write_snapshot(columns, out, progress.advance)
                # The checkpoint holds records up to 0: the journal starts at 1.
                with open(os.path.join(folder, JOURNAL), "wb") as out:
                    out.write(journal_header(KIND_VECTOR_INDEX, columns.dimension, 1))
                open(os.path.join(folder, LOCK), "wb").close()
        else:
            with replaced_file(target) as out:
                write_snapshot(columns, out, progress.advance)
    finally:
        progress.close()
    return len(columns), columns.dimension


def snapshot_of_store(source: str, dimension: int | None, snapshot: str) -> None:
    """The state of the store directory `source`, checked as verify checks
    it, saved by the module as a snapshot."""
    import tovi_memory_core as core

    store = summarise(source, full=True)
    if store.kind != KIND_VECTOR_INDEX:
        raise UsageError(f"{source}: only an index's store directory converts (this one holds "
                         f"{'a graph' if store.kind else 'nothing'})")
    if dimension is not None and dimension != store.dimension:
        raise UsageError(f"--dim {dimension} given for a store of dimension {store.dimension}")
    try:
        core.SemanticVectorIndex.open(source, store.dimension, read_only=True).save_snapshot(snapshot)
    except OSError as error:
        raise UsageError(f"cannot read {source}: {str(error).splitlines()[0]}") from None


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
