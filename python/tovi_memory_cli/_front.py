"""The argparse front of `python -m tovi_memory_cli` / `tovi-memory`: the
subcommands, their help, what they print, and the exit status: 0 done,
1 a finding (a damaged file), 2 a usage error (bad arguments, a path that
cannot be opened, a kind of file the command does not take)."""

from __future__ import annotations

import argparse
import os
import sys
from typing import TYPE_CHECKING, Sequence, TextIO

from ._damage import Damage, UsageError
from ._formats import GRAPH_SECTIONS, INDEX_SECTIONS, FileKind

if TYPE_CHECKING:
    from ._inspect import Summary
    from ._store import StoreSummary

EXIT_OK, EXIT_FINDING, EXIT_USAGE = 0, 1, 2

DESCRIPTION = """\
Inspect, check, convert and search the files of tovi_memory_core: JSON index
files (persist_index), index snapshots and graph snapshots (save_snapshot),
and store directories (open). Exit status: 0 done, 1 a finding (a damaged
file), 2 a usage error."""

KINDS = ("The kind of PATH is read from its first bytes (a snapshot starts with TOVISNAP); a directory is a "
         "store directory.")


def dimension_argument(p: argparse.ArgumentParser, what: str) -> None:
    p.add_argument("--dim", type=int, metavar="D", help=what)


def build_parser() -> argparse.ArgumentParser:
    # argparse ends a usage error with status 2, as the commands do.
    parser = argparse.ArgumentParser(prog="tovi-memory", description=DESCRIPTION)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    info = sub.add_parser("info", help="what a file holds", description=(
        "What PATH holds: its kind, dimension, counts, and for a snapshot its sections (offset, length, "
        "checksum) and whether it carries the compact copy. A JSON index file is read whole to count its "
        "anchors. For a store directory: its checkpoint's counts and last record number, the journal's length "
        "in bytes and records, the last record number, and whether a writer holds the lock (asked without "
        "taking it). " + KINDS))
    info.add_argument("path", metavar="PATH")
    dimension_argument(info, "the dimension a JSON index file must have (default: its first vector's)")

    verify = sub.add_parser("verify", help="every check a load makes", description=(
        "Every check a load of PATH makes (checksums, lengths, UTF-8, counts, the id map, the JSON syntax "
        "and anchor format, one vector length), streaming the file without loading it; for a store directory "
        "the checkpoint's checks and the journal's (its header, every record's checksum and number). Prints "
        "OK, or the first damage and its byte offset and exits with status 1. A journal that ends in a torn "
        "record (a write that never returned, which the next writer cuts off) is a note, not damage. " + KINDS))
    verify.add_argument("path", metavar="PATH")
    dimension_argument(verify, "the dimension a JSON index file must have (default: its first vector's)")

    convert = sub.add_parser("convert", help="JSON index file <-> index snapshot <-> store directory",
                             description=(
        "Converts SRC to DST, keeping the stored float32 bits (nothing is renormalised: JSON -> snapshot -> "
        "JSON gives the same bytes) and every field the formats share, the anchors' times included; DST is "
        "replaced crash-safely. The target's kind comes from its name (.json: an index file, .snap: a "
        "snapshot, otherwise a store directory, which must be missing or empty) or --to. A store directory "
        "written here holds a checkpoint and an empty journal. A JSON file (or an old snapshot without "
        "times) gives every anchor its modification time as creation and last access time and an access "
        "count of 0. A snapshot written here has no compact copy (the first pruned search builds it). SRC "
        "is checked as verify checks it first. A progress bar goes to standard error for inputs over 100 MB "
        "when it is a terminal."))
    convert.add_argument("source", metavar="SRC")
    convert.add_argument("target", metavar="DST")
    convert.add_argument("--to", choices=("json", "snapshot", "store"), help="the target's kind, whatever its name")
    dimension_argument(convert, "the dimension of a JSON source (needed for an empty one)")

    search = sub.add_parser("search", help="top-k search for queries from a .npy file", description=(
        "The k best anchors of PATH (a JSON index file, an index snapshot, mapped, or a store directory, "
        "opened read-only) for each query of a "
        ".npy file (shape (n, dimension) or (dimension,)), one JSON line per query: [[id, score], ...], best "
        "first, each score in the shortest text that reads back as the same float32 (null for NaN)."))
    search.add_argument("path", metavar="PATH")
    search.add_argument("--query-file", required=True, metavar="F", help="the queries (.npy)")
    search.add_argument("--k", required=True, type=int, metavar="K", help="results per query")
    return parser


def print_store(summary: "StoreSummary", out: TextIO) -> None:
    from ._store import kind_name

    out.write(f"kind: {FileKind.STORE_DIRECTORY.value}\nstore of: {kind_name(summary.kind)}\n")
    header = summary.checkpoint
    if summary.kind == 1:
        out.write(f"dimension: {summary.dimension}\n")
    if header is None:
        out.write("checkpoint: none\n")
    else:
        counts = (f"anchors: {header.fields[1]}" if header.kind == 1
                  else f"nodes: {header.fields[2]}, edges: {header.fields[3]}")
        out.write(f"checkpoint: {counts}, up to record {summary.checkpoint_sequence}\n")
    journal = summary.journal
    if journal is None:
        out.write("journal: none\n")
    else:
        out.write(f"journal: {journal.length} bytes, {journal.records} records (from record {journal.first})\n")
        if journal.torn:
            out.write(f"journal tail: {journal.length - journal.valid_end} bytes of a torn record at byte "
                      f"offset {journal.valid_end} (a write that never returned; the next writer cuts it off)\n")
    out.write(f"last record: {summary.last_sequence}\n")
    out.write(f"writer: {'holds the lock' if summary.locked else 'none'}\n")


def print_info(path: str, dimension: int | None, out: TextIO) -> None:
    from ._inspect import inspect, kind_of

    if kind_of(path) is FileKind.STORE_DIRECTORY:
        from ._store import summarise

        print_store(summarise(path, full=False), out)
        return
    summary = inspect(path, dimension, full=False)
    out.write(f"kind: {summary.kind.value}\nsize: {summary.size} bytes\n")
    header = summary.header
    if header is None:
        out.write(f"anchors: {summary.anchors}\ndimension: {summary.dimension or 'none (no anchors)'}\n")
        return
    out.write(f"format version: {header.version}\n")
    if summary.kind is FileKind.INDEX_SNAPSHOT:
        names: Sequence[str] = INDEX_SECTIONS
        compact = any(s.length for s in header.sections[9:13])
        out.write(f"dimension: {header.fields[0]}\nanchors: {header.fields[1]}\n"
                  f"compact copy: {'yes' if compact else 'no'}\n")
    else:
        names = GRAPH_SECTIONS
        out.write(f"nodes: {header.fields[2]}\nedges: {header.fields[3]}\n"
                  f"max_active_nodes: {header.fields[0]}\nmax_fan_out: {header.fields[1]}\n")
    out.write(f"sections: {len(header.sections)}\n")
    for i, s in enumerate(header.sections):
        name = names[i] if i < len(names) else "(unknown)"
        out.write(f"  {i:2d} {name:<18} offset {s.offset:>12} length {s.length:>12} crc32c {s.crc:08x}\n")


def run(args: argparse.Namespace, out: TextIO) -> int:
    if args.command == "info":
        print_info(args.path, args.dim, out)
    elif args.command == "verify":
        from ._inspect import inspect, kind_of

        if kind_of(args.path) is FileKind.STORE_DIRECTORY:
            verify_store(args.path, out)
        else:
            summary = inspect(args.path, args.dim, full=True)
            out.write(f"OK: {describe(summary)}\n")
    elif args.command == "convert":
        from ._convert import convert

        anchors, dimension = convert(args.source, args.target, args.to, args.dim)
        out.write(f"converted {anchors} anchors of dimension {dimension} to {args.target}\n")
    else:
        from ._search import search

        search(args.path, args.query_file, args.k, out)
    return EXIT_OK


def verify_store(path: str, out: TextIO) -> None:
    from ._store import kind_name, summarise

    store = summarise(path, full=True)
    journal = store.journal
    records = journal.records if journal else 0
    shape = f" of dimension {store.dimension}" if store.kind == 1 else ""
    out.write(f"OK: {FileKind.STORE_DIRECTORY.value}, {kind_name(store.kind)}{shape}, checkpoint up to record "
              f"{store.checkpoint_sequence}, {records} journal records, last record {store.last_sequence}\n")
    if journal is not None and journal.torn:
        out.write(f"note: the journal ends in a torn record of {journal.length - journal.valid_end} bytes at "
                  f"byte offset {journal.valid_end} (a write that never returned; the next writer cuts it off)\n")


def describe(summary: "Summary") -> str:
    header = summary.header
    if header is None:
        return f"{summary.kind.value}, {summary.anchors} anchors of dimension {summary.dimension or 'none'}"
    if summary.kind is FileKind.INDEX_SNAPSHOT:
        return f"{summary.kind.value}, {header.fields[1]} anchors of dimension {header.fields[0]}"
    return f"{summary.kind.value}, {header.fields[2]} nodes and {header.fields[3]} edges"


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    if getattr(args, "dim", None) is not None and args.dim <= 0:
        sys.stderr.write("tovi-memory: error: --dim must be at least 1\n")
        return EXIT_USAGE
    try:
        return run(args, sys.stdout)
    except Damage as damage:
        sys.stdout.write(f"DAMAGED: {damage}\n")
        return EXIT_FINDING
    except UsageError as error:
        sys.stderr.write(f"tovi-memory: error: {error}\n")
        return EXIT_USAGE
    except ImportError as error:
        sys.stderr.write(f"tovi-memory: error: {error}; the command line needs numpy and google-crc32c "
                         "(pip install \".[cli]\" from a clone)\n")
        return EXIT_USAGE
    except BrokenPipeError:
        # The reader of the output has gone (`| head`): nothing more to say,
        # and nothing to flush at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_OK
    except KeyboardInterrupt:
        return 130
    except OSError as error:
        # A read or write the system refused (a full disk, a permission).
        sys.stderr.write(f"tovi-memory: error: {error}\n")
        return EXIT_USAGE

