"""Opening a file of any kind the command line knows: its kind, its header
checked (snapshots), and the whole-file check `verify` runs."""

from __future__ import annotations

import os
from dataclasses import dataclass

from ._checks import verify_snapshot
from ._damage import UsageError
from ._formats import BinaryReader, FileKind, Header, decode_header, detect_kind
from ._json_index import read_anchors
from ._progress import Progress


@dataclass
class Summary:
    kind: FileKind
    size: int
    header: Header | None = None  # snapshots
    anchors: int = 0  # JSON index files
    dimension: int | None = None


def open_reader(path: str) -> BinaryReader:
    try:
        return BinaryReader(path)
    except OSError as error:
        raise UsageError(f"cannot open {path}: {error.strerror or error}") from None


def kind_of(path: str) -> FileKind:
    return detect_kind(path)


def inspect(path: str, dimension: int | None, full: bool) -> Summary:
    """What the file holds; with `full`, after every check a load makes
    (Damage for the first that fails). A JSON index file is always read
    whole: its anchors are counted."""
    kind = kind_of(path)
    if kind is FileKind.STORE_DIRECTORY:
        raise UsageError(f"{path} is a store directory")  # the front asks _store
    with open_reader(path) as f:
        summary = Summary(kind, f.size)
        progress = Progress(f"{'verify' if full else 'info'} {os.path.basename(path)}", f.size)
        f.on_bytes = progress.advance
        try:
            if kind is FileKind.JSON_INDEX:
                summary.dimension = dimension
                for anchor in read_anchors(f.file.read, dimension, progress.advance):
                    summary.anchors += 1
                    summary.dimension = len(anchor.vector)
            else:
                summary.header = decode_header(f, f.size)
                summary.kind = FileKind.GRAPH_SNAPSHOT if summary.header.kind == 2 else FileKind.INDEX_SNAPSHOT
                if full:
                    verify_snapshot(f, summary.header)
        finally:
            progress.close()
    return summary

