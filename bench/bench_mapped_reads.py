"""What a mapped snapshot reads from disk, and what its checks cost.

An index of n clustered rows (bench_pruning's data, d = 384) is saved as a
snapshot. Then, in a fresh child process for each measurement, so that its
/proc/self/io counters hold nothing else:

* cold: the file is evicted from the page cache (posix_fadvise DONTNEED,
  after a sync); the child maps it (`load_snapshot(mmap=True)`) and runs one
  search. read_bytes over the load and the first search is compared with
  the compact copy plus 84 bytes per anchor (ids, id map, importances,
  times: what the load reads). Then 100 more searches: their bytes per
  rescored row (rescored rows from `_search_pruning_counts()`).
* time: with the file in the page cache, the first search of a mapped load
  (which checks the compact codes whole and the blocks of the rows it
  rescores) and the later searches, against the same searches of a read
  load (whose rows are its own and were checked by the load). Interleaved
  (harness.time_cases), medians; the later searches are to stay at the read
  load's speed.

Run: PYTHONPATH=build/dev-NAME:python python bench/bench_mapped_reads.py
[--rows N]. The figures go to docs/benchmarks.md."""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import tovi_memory_core as core  # noqa: E402
from bench_pruning import D, clustered_data  # noqa: E402
from harness import Case, print_table, time_cases  # noqa: E402

S = core.SemanticVectorIndex
K = 10
MIB = 1 << 20


def read_bytes():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("read_bytes:"):
                return int(line.split()[1])
    raise RuntimeError("no read_bytes in /proc/self/io")


def evict(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def compact_bytes(path):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
    from snapshot_files import sections
    with open(path, "rb") as f:
        head = f.read(1 << 16)
    return sum(length for _, length, _ in sections(head)[9:13])


def cold_child(path, queries_path):
    """Runs in a child: load + first search, then 100 searches, from disk."""
    queries = np.load(queries_path)
    core.set_search_pruning(True)
    start = read_bytes()
    index = S.load_snapshot(path, mmap=True)
    loaded = read_bytes()
    index.search_similar_vectors(queries[0], K)
    first = read_bytes()
    before = core._search_pruning_counts()[1]
    for q in queries[1:101]:
        index.search_similar_vectors(q, K)
    rescored = core._search_pruning_counts()[1] - before
    later = read_bytes()
    print(loaded - start, first - loaded, later - first, rescored)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--child", nargs=2)
    args = parser.parse_args()
    if args.child:
        cold_child(*args.child)
        return

    rng = np.random.default_rng(26)
    m, queries = clustered_data(rng, args.rows, 101)
    folder = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(__file__)))
    path = os.path.join(folder, "mapped.snap")
    queries_path = os.path.join(folder, "queries.npy")
    np.save(queries_path, queries)
    core.set_search_pruning(True)
    index = S(D, 0)
    index.insert_anchors(list(range(args.rows)), m)
    del m
    index.search_similar_vectors(queries[0], K)      # builds the compact copy
    t = time.perf_counter()
    index.save_snapshot(path)
    print(f"save: {time.perf_counter() - t:.2f} s, {os.path.getsize(path) / MIB:.0f} MiB")
    del index
    copy = compact_bytes(path)

    rows = []
    for attempt in range(3):
        evict(path)
        out = subprocess.run([sys.executable, __file__, "--child", path, queries_path], check=True,
                             capture_output=True, text=True).stdout.split()
        load, first, later, rescored = map(int, out)
        rows.append((load + first, later, rescored))
        print(f"cold run {attempt}: load {load / MIB:.1f} MiB, first search {first / MIB:.1f} MiB, "
              f"100 searches {later / MIB:.1f} MiB for {rescored} rescored rows")
    first_bytes = sorted(r[0] for r in rows)[1]
    later_bytes, rescored = sorted(rows)[1][1:]
    goal = copy + 84 * args.rows
    per_row = later_bytes / max(rescored, 1)
    print_table(f"Bytes read from disk, mapped load of {args.rows:,} x {D}", [
        ("load + first search", first_bytes / MIB, "compact copy + 84 B/anchor (MiB)", goal / MIB,
         "<= 1.15x", first_bytes <= 1.15 * goal),
        ("100 later searches, per rescored row", per_row, "8 KiB", 8192.0, "<= 1.0x", per_row <= 8192),
    ])

    # Time: mapped against read loads, the file in the page cache.
    read = S.load_snapshot(path)
    read.search_similar_vectors(queries[0], K)
    state = {}

    def fresh_mapped():
        state["index"] = S.load_snapshot(path, mmap=True)

    def first_mapped():
        state["index"].search_similar_vectors(queries[1], K)

    def first_read():
        read.search_similar_vectors(queries[1], K)

    t = time_cases([
        Case("mapped first", first_mapped, setup=fresh_mapped),
        Case("read", first_read),
    ], repeat=9, title="first search after a load")
    mapped = S.load_snapshot(path, mmap=True)
    mapped.search_similar_vectors(queries[0], K)

    def later(index):
        return lambda: [index.search_similar_vectors(q, K) for q in queries[1:21]]

    u = time_cases([
        Case("mapped later", later(mapped)),
        Case("read later", later(read)),
    ], repeat=9, title="20 later searches")
    print_table("Search time, mapped against read loads (file in the page cache)", [
        ("first search of a mapped load", t["mapped first"].median, "a search of a read load", t["read"].median,
         "(cost of the checks)", True),
        ("later searches of a mapped load", u["mapped later"].median, "the same of a read load",
         u["read later"].median, "<= 1.1x", u["mapped later"].median <= 1.1 * u["read later"].median),
    ])
    for name in (path, queries_path):
        os.remove(name)
    os.rmdir(folder)


if __name__ == "__main__":
    main()
