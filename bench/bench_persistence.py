"""Saving and loading an index: ratios of tovi_memory_core against orjson and json.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_persistence.py [--quick]

An index of 20,000 anchors of dimension 384 (random unit vectors) with short
descriptions and tags. Rows:
  save     persist_index / orjson.dumps of the same records as dicts plus
           writing the file, and / json.dump into a file; persist_index also
           fsyncs the file and its directory, so one more row gives orjson the
           same fsync
  load     load_index / reading the file and orjson.loads, and / json.load
  memory   peak resident memory of a save and of a load above the index
           itself, each measured in a child process (the peak is reset
           through /proc/self/clear_refs before the operation)
Every time is a median over repeated runs; only ratios are meant to be read.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import orjson

sys.path.insert(0, os.path.dirname(__file__))
from harness import print_table  # noqa: E402
import tovi_memory_core as core  # noqa: E402

COUNT, DIM = 20_000, 384


def median_time(fn, repeat):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def make_index(directory):
    """Writes a source file with descriptions and tags and loads it."""
    rng = np.random.default_rng(1)
    vectors = rng.standard_normal((COUNT, DIM)).astype(np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    records = [{"id": i, "vector": vectors[i].tolist(), "description": f"记忆 {i} note",
                "importance": float(np.float32(rng.random())), "tags": "work,daily"} for i in range(COUNT)]
    source = os.path.join(directory, "source.json")
    with open(source, "wb") as f:
        f.write(orjson.dumps(records))
    index = core.SemanticVectorIndex.load_index(source, DIM)
    return index, records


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
"""


def peak_above(path, what):
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, os.path.dirname(core.__file__), path, str(DIM), what],
                         capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), int(out[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    repeat = 3 if args.quick else 7

    with tempfile.TemporaryDirectory(dir=os.getcwd()) as directory:
        index, records = make_index(directory)
        ours_path = os.path.join(directory, "ours.json")
        peer_path = os.path.join(directory, "peer.json")

        def orjson_save(sync=False):
            data = orjson.dumps(records)
            with open(peer_path, "wb") as f:
                f.write(data)
                if sync:
                    f.flush()
                    os.fsync(f.fileno())

        def json_save():
            with open(peer_path, "w", encoding="utf-8") as f:
                json.dump(records, f, ensure_ascii=False)

        def orjson_load():
            with open(peer_path, "rb") as f:
                return orjson.loads(f.read())

        def json_load():
            with open(peer_path, encoding="utf-8") as f:
                return json.load(f)

        t_save = median_time(lambda: index.persist_index(ours_path), repeat)
        t_orjson_save = median_time(orjson_save, repeat)
        t_orjson_save_sync = median_time(lambda: orjson_save(True), repeat)
        t_json_save = median_time(json_save, max(1, repeat // 2))
        orjson_save()
        t_load = median_time(lambda: core.SemanticVectorIndex.load_index(ours_path, DIM), repeat)
        t_orjson_load = median_time(orjson_load, repeat)
        t_json_load = median_time(json_load, max(1, repeat // 2))

        rows = [
            ("`persist_index`", t_save, "`orjson.dumps` + write", t_orjson_save, "<= 0.5x",
             t_save <= 0.5 * t_orjson_save),
            ("`persist_index`", t_save, "`orjson.dumps` + write + fsync", t_orjson_save_sync, "(same work)",
             t_save <= 0.5 * t_orjson_save_sync),
            ("`persist_index`", t_save, "`json.dump`", t_json_save, "-", True),
            ("`load_index`", t_load, "read + `orjson.loads`", t_orjson_load, "<= 0.5x", t_load <= 0.5 * t_orjson_load),
            ("`load_index`", t_load, "`json.load`", t_json_load, "-", True),
        ]
        print_table(f"Persistence, {COUNT} anchors of dimension {DIM} "
                    f"({os.path.getsize(ours_path) / 2**20:.0f} MiB file)", rows)

        load_extra, index_size = peak_above(ours_path, "load")
        save_extra, _ = peak_above(ours_path, "save")
        print("\n## Peak memory above the index (child processes)\n")
        print("| operation | peak above the index | goal | met |")
        print("|---|---|---|---|")
        print(f"| `load_index` (index itself: {index_size / 2**20:.1f} MiB) | {load_extra / 2**20:.2f} MiB "
              f"| <= 1 MiB | {'yes' if load_extra <= 2**20 else 'no'} |")
        print(f"| `persist_index` | {save_extra / 2**20:.2f} MiB | <= 1 MiB | {'yes' if save_extra <= 2**20 else 'no'} |")


if __name__ == "__main__":
    main()
