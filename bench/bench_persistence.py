"""Saving and loading an index: ratios of tovi_memory_core against orjson.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_persistence.py [--quick]

Indexes of 20,000 and 100,000 anchors of dimension 384 (random unit
vectors) with short descriptions and tags; --quick measures 20,000 only and
repeats less. Rows:
  save     persist_index / orjson.dumps of the same records (vectors as
           numpy float32 arrays, OPT_SERIALIZE_NUMPY), written to a
           temporary file that is fsynced and renamed over the target, then
           the directory fsynced: the durability persist_index gives
  load     load_index / reading the same file and orjson.loads
  memory   peak resident memory of a save and of a load above the index
           itself, each measured in a child process (the peak is reset
           through /proc/self/clear_refs just before the operation)
Times are wall-clock (saves wait for the disk and may use every core),
interleaved in rotating order by harness.time_cases; only ratios are meant
to be read.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import orjson

sys.path.insert(0, os.path.dirname(__file__))
from harness import Case, add_results_option, print_markdown, print_table, time_cases, yes_no  # noqa: E402
import tovi_memory_core as core  # noqa: E402

DIM = 384


def make_index(directory, count):
    """Writes a source file with descriptions and tags and loads it; returns
    the index and the same records for the peer."""
    rng = np.random.default_rng(1)
    vectors = rng.standard_normal((count, DIM)).astype(np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    records = [{"id": i, "vector": vectors[i], "description": f"记忆 {i} note",
                "importance": float(np.float32(rng.random())), "tags": "work,daily"} for i in range(count)]
    source = os.path.join(directory, "source.json")
    with open(source, "wb") as f:
        f.write(orjson.dumps(records, option=orjson.OPT_SERIALIZE_NUMPY))
    index = core.SemanticVectorIndex.load_index(source, DIM)
    os.remove(source)
    return index, records


def durable_write(directory, path, data):
    """Writes `data` as persist_index would: temporary file, fsync, rename,
    fsync of the directory."""
    temporary = path + ".tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(temporary, path)
    dir_fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


MEMORY_CHILD = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
import tovi_memory_core as core

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

path, dim, what = sys.argv[2], int(sys.argv[3]), sys.argv[4]
if what == "load":
    reset_peak()
    before = status("VmRSS")
    index = core.SemanticVectorIndex.load_index(path, dim)
    after = status("VmRSS")
    print(status("VmHWM") - after, after - before)
else:
    index = core.SemanticVectorIndex.load_index(path, dim)
    reset_peak()
    before = status("VmRSS")
    index.persist_index(path + ".copy")
    print(status("VmHWM") - before, 0)
    os.remove(path + ".copy")
"""


def peak_above(path, what):
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, os.path.dirname(core.__file__), path, str(DIM), what],
                         capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), int(out[1])


def measure(count, repeat, directory):
    index, records = make_index(directory, count)
    ours_path = os.path.join(directory, "ours.json")
    peer_path = os.path.join(directory, "peer.json")
    index.persist_index(ours_path)
    size = os.path.getsize(ours_path)

    def peer_save():
        durable_write(directory, peer_path, orjson.dumps(records, option=orjson.OPT_SERIALIZE_NUMPY))

    def peer_load():
        with open(ours_path, "rb") as f:
            return orjson.loads(f.read())

    label = f"{count:,} x {DIM}"
    saves = time_cases([Case("persist_index", lambda: index.persist_index(ours_path)),
                        Case("orjson + durable write", peer_save)],
                       repeat=repeat, clock=time.perf_counter, title=f"save, {label}")
    loads = time_cases([Case("load_index", lambda: core.SemanticVectorIndex.load_index(ours_path, DIM)),
                        Case("read + orjson.loads", peer_load)],
                       repeat=repeat, clock=time.perf_counter, title=f"load, {label}")
    save_ratio = saves["persist_index"].median / saves["orjson + durable write"].median
    load_ratio = loads["load_index"].median / loads["read + orjson.loads"].median
    rows = [
        (f"`persist_index`, {label} ({size / 2**20:.0f} MiB)", saves["persist_index"],
         "`orjson.dumps` + write + fsync + rename + directory fsync", saves["orjson + durable write"],
         "<= 0.8x", save_ratio <= 0.8),
        (f"`load_index`, {label}", loads["load_index"], "read + `orjson.loads`", loads["read + orjson.loads"],
         "<= 0.30x", load_ratio <= 0.30),
    ]
    del records
    load_extra, index_size = peak_above(ours_path, "load")
    save_extra, _ = peak_above(ours_path, "save")
    memory = [(f"`load_index`, {label} (index itself: {index_size / 2**20:.0f} MiB)", load_extra),
              (f"`persist_index`, {label}", save_extra)]
    return rows, memory


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    add_results_option(parser)
    args = parser.parse_args()
    counts = [20_000] if args.quick else [20_000, 100_000]
    rows, memory = [], []
    for count in counts:
        with tempfile.TemporaryDirectory(dir=os.getcwd()) as directory:
            r, m = measure(count, 3 if args.quick or count > 20_000 else 7, directory)
            rows += r
            memory += m
    print_table("Persistence", rows)
    print_markdown("## Peak memory above the index (child processes)",
                   ["operation", "peak above the index", "goal", "met"],
                   [(case, f"{extra / 2**20:.2f} MiB", "<= 8 MiB", yes_no(extra <= 8 * 2**20)) for case, extra in memory])


if __name__ == "__main__":
    main()
