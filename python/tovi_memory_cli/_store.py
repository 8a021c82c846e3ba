"""Store directories: a checkpoint snapshot (`checkpoint.snap`, absent until
the first checkpoint), a journal of the writes after it (`journal`) and the
writer's lock file (`lock`).

The journal: a 40-byte header (magic TOVIJRNL, version 1, kind, the index's
dimension or 0, the number of its first record, the CRC-32C of the 32 bytes
before it, zero), then records back to back, each `u32 payload length |
u32 kind | u64 sequence | payload | u32 CRC-32C of the bytes before it`.
A last record that is incomplete or fails its checks with nothing valid
after it is a write that never returned (a torn tail, which the next writer
cuts off); a failing record followed by a valid one is damage."""

from __future__ import annotations

import contextlib
import fcntl
import os
import shutil
import struct
from dataclasses import dataclass
from typing import Iterator

from ._crc import crc32c
from ._damage import Damage, UsageError
from ._formats import KIND_GRAPH, KIND_VECTOR_INDEX, STORE_SEQUENCE_FIELD, BinaryReader, Header, decode_header

CHECKPOINT, JOURNAL, LOCK = "checkpoint.snap", "journal", "lock"
JOURNAL_MAGIC = b"TOVIJRNL"
JOURNAL_VERSION = 1
JOURNAL_HEADER_BYTES = 40
RECORD_HEADER_BYTES, RECORD_TRAILER_BYTES = 16, 4
RECORD_OVERHEAD = RECORD_HEADER_BYTES + RECORD_TRAILER_BYTES


@dataclass
class JournalScan:
    first: int  # the number of the journal's first record
    records: int  # valid records, in sequence
    last: int  # the last valid record's number (first - 1 when none)
    valid_end: int  # where the last valid record ends
    length: int  # the journal's length in bytes

    @property
    def torn(self) -> bool:
        return self.valid_end < self.length


@dataclass
class StoreSummary:
    kind: int | None  # KIND_VECTOR_INDEX or KIND_GRAPH; None for an empty directory
    dimension: int  # the index's dimension, 0 for a graph or an empty directory
    checkpoint: Header | None
    journal: JournalScan | None
    locked: bool

    @property
    def checkpoint_sequence(self) -> int:
        return self.checkpoint.fields[STORE_SEQUENCE_FIELD] if self.checkpoint else 0

    @property
    def last_sequence(self) -> int:
        journal = self.journal.last if self.journal else 0
        return max(journal, self.checkpoint_sequence)


def journal_header(kind: int, parameter: int, first: int) -> bytes:
    head = JOURNAL_MAGIC + struct.pack("<IIQQ", JOURNAL_VERSION, kind, parameter, first)
    return head + struct.pack("<II", crc32c(head), 0)


def writer_holds_lock(directory: str) -> bool:
    """Whether a writer holds the directory's lock, asked without taking it
    for longer than the question: a shared lock tried without waiting and
    let go at once."""
    try:
        fd = os.open(os.path.join(directory, LOCK), os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)  # closing lets go of a lock taken
    return False


def valid_record_at(data: bytes, at: int, sequence: int | None) -> int:
    """The length of the valid record at `at` carrying `sequence` (any when
    None), or 0."""
    if len(data) - at < RECORD_OVERHEAD:
        return 0
    length, _, number = struct.unpack_from("<IIQ", data, at)
    if length > len(data) - at - RECORD_OVERHEAD or (sequence is not None and number != sequence):
        return 0
    framed = RECORD_HEADER_BYTES + length
    (crc,) = struct.unpack_from("<I", data, at + framed)
    return framed + RECORD_TRAILER_BYTES if crc == crc32c(data[at:at + framed]) else 0


def scan_journal(path: str, kind: int, parameter: int | None, checkpoint: int) -> JournalScan:
    """The journal's header and records checked as an open checks them,
    after a checkpoint holding records up to `checkpoint`; Damage for a bad
    header, a gap after the checkpoint, or a failing record with a valid one
    after it."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < JOURNAL_HEADER_BYTES or data[:8] != JOURNAL_MAGIC:
        raise Damage("journal: not a journal (no TOVIJRNL header)", 0)
    version, stored_kind, stored, first, crc = struct.unpack_from("<IIQQI", data, 8)
    if version != JOURNAL_VERSION:
        raise Damage(f"journal: version {version}, {JOURNAL_VERSION} expected", 8)
    if crc != crc32c(data[:32]):
        raise Damage("journal: header checksum does not match", 32)
    if stored_kind != kind:
        raise Damage(f"journal: kind {stored_kind}, the checkpoint's is {kind}", 12)
    if first == 0:
        raise Damage("journal: first record number 0", 24)
    if parameter is not None and stored != parameter:
        raise Damage(f"journal: dimension {stored}, the checkpoint's is {parameter}", 16)
    if first > checkpoint + 1:
        raise Damage(f"journal: starts at record {first}, after the checkpoint's {checkpoint}", 24)
    at, number = JOURNAL_HEADER_BYTES, first
    while at < len(data):
        size = valid_record_at(data, at, number)
        if not size:
            break
        at += size
        number += 1
    # A whole record anywhere after the valid ones, of the numbers that may
    # follow, means the failing one is damage, not a torn end.
    if at < len(data) and valid_record_at(data, at, None):
        raise Damage(f"journal: record {number} out of sequence", at)
    # Any offset may start one (a damaged length says nothing of where the
    # next record starts): the sequence numbers are searched for as bytes.
    for sequence in (number, number + 1):
        found = data.find(struct.pack("<Q", sequence), at + 9)
        while found != -1:
            if valid_record_at(data, found - 8, sequence):
                raise Damage(f"journal: record {number} damaged (a valid record follows at {found - 8})", at)
            found = data.find(struct.pack("<Q", sequence), found + 1)
    return JournalScan(first, number - first, number - 1, at, len(data))


def summarise(directory: str, full: bool) -> StoreSummary:
    """What a store directory holds; with `full`, after every check an open
    makes (Damage for the first that fails)."""
    from ._checks import verify_snapshot

    checkpoint_path, journal_path = os.path.join(directory, CHECKPOINT), os.path.join(directory, JOURNAL)
    names = os.listdir(directory)
    if names and not {CHECKPOINT, JOURNAL, LOCK} & set(names):
        raise UsageError(f"{directory} is a directory but not a store directory (no {CHECKPOINT}, {JOURNAL} or {LOCK})")
    header: Header | None = None
    kind: int | None = None
    if os.path.exists(checkpoint_path):
        with BinaryReader(checkpoint_path) as f:
            try:
                header = decode_header(f, f.size)
                if full:
                    verify_snapshot(f, header)
            except Damage as damage:
                raise Damage(f"{CHECKPOINT}: {damage.what}", damage.offset) from None
        kind = header.kind
    scan: JournalScan | None = None
    if os.path.exists(journal_path):
        if kind is None:
            with open(journal_path, "rb") as f:
                start = f.read(16)
            kind = struct.unpack_from("<I", start, 12)[0] if len(start) == 16 else KIND_VECTOR_INDEX
        parameter = None if header is None else (header.fields[0] if kind == KIND_VECTOR_INDEX else 0)
        scan = scan_journal(journal_path, kind, parameter, header.fields[STORE_SEQUENCE_FIELD] if header else 0)
    if header is not None:
        dimension = header.fields[0] if kind == KIND_VECTOR_INDEX else 0
    elif scan is not None:
        with open(journal_path, "rb") as f:
            dimension = struct.unpack("<Q", f.read(24)[16:24])[0]
    else:
        dimension = 0
    if full and kind is not None:
        replay(directory, kind, dimension)
    return StoreSummary(kind, dimension, header, scan, writer_holds_lock(directory))


def replay(directory: str, kind: int, dimension: int) -> None:
    """Last: the records replayed by the module's own read-only open (a
    record whose payload does not apply to the state is refused only
    there), the refusal reported as damage of the journal."""
    import tovi_memory_core as core

    try:
        if kind == KIND_VECTOR_INDEX:
            core.SemanticVectorIndex.open(directory, dimension, read_only=True)
        else:
            core.CognitiveGraphEngine.open(directory, read_only=True)
    except OSError as error:
        raise Damage(f"journal: the module's open refuses it: {' '.join(str(error).split())}", 0) from None


def kind_name(kind: int | None) -> str:
    return {KIND_VECTOR_INDEX: "index", KIND_GRAPH: "graph"}.get(kind or 0, "empty")


# ---- writing a store directory ----


def fsync_path(path: str, flags: int = os.O_RDONLY) -> None:
    fd = os.open(path, flags)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


@contextlib.contextmanager
def new_store(target: str) -> Iterator[str]:
    """A folder to write a store directory's files into; on a clean exit it
    becomes `target` (which must be missing or an empty directory) by one
    rename, synced; on an exception it is removed and `target` untouched."""
    target = os.path.abspath(target)
    if os.path.isdir(target) and os.listdir(target):
        raise UsageError(f"{target}: a store directory is written only where none is (missing or empty)")
    if os.path.exists(target) and not os.path.isdir(target):
        raise UsageError(f"{target} exists and is not a directory")
    folder, name = os.path.split(target)
    temporary = os.path.join(folder, f".{name}.{os.getpid()}.tmp")
    os.mkdir(temporary)
    try:
        yield temporary
        for entry in os.listdir(temporary):
            fsync_path(os.path.join(temporary, entry))
        fsync_path(temporary, os.O_RDONLY | os.O_DIRECTORY)
        os.rename(temporary, target)  # replaces an empty directory too
    except BaseException:
        shutil.rmtree(temporary, ignore_errors=True)
        raise
    fsync_path(folder or ".", os.O_RDONLY | os.O_DIRECTORY)
