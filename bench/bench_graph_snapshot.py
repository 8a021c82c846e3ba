"""Graph snapshots against numpy moving the same bytes.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_graph_snapshot.py [--quick]

A random graph of about 1,000,000 stored edges (batch_add_connections of
520,000 connections over 100,000 nodes, max_fan_out 20). Two peers write
numpy arrays with np.save, one after the other into one file, then fsync it
(np.save does not; a save_snapshot also renames its temporary file and
fsyncs the directory), and read them back with np.load:
  sections   the snapshot's four sections (node ids int64, list sizes
             uint32, targets uint32, weights uint16): the same bytes
  edges      the edge arrays (source ids int64, target ids int64, weights
             uint16): the graph as a list of edges
Rows:
  save     save_snapshot / np.save of the arrays + fsync
  load     load_snapshot / np.load of the arrays (page cache warm); the load
           also checks every checksum, target and list and builds the node
           table, which np.load has no counterpart for
  memory   peak resident memory of a save and of a load beyond the graph,
           each in a child process: the peak is reset through
           /proc/self/clear_refs just before the operation; for the load the
           graph it returns is subtracted
Wall time (files are in play), cases interleaved (harness.time_cases),
medians; only ratios are meant to be read.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Case, print_markdown, print_table, time_cases  # noqa: E402
import tovi_memory_core as core  # noqa: E402

NODES = 100_000
CONNECTIONS = 520_000
QUICK = "--quick" in sys.argv
ROUNDS = 5 if QUICK else 11
MODULE_DIR = os.path.dirname(core.__file__)
MIB = 1 << 20


def make_engine():
    rng = np.random.default_rng(1)
    a = rng.integers(-2**63, 2**63, NODES, dtype=np.int64)[rng.integers(0, NODES, (2, CONNECTIONS))]
    w = 1.0 - rng.random(CONNECTIONS)
    engine = core.CognitiveGraphEngine()
    engine.batch_add_connections(list(zip(a[0].tolist(), a[1].tolist(), w.tolist())))
    return engine


def sections_of(path):
    """The four sections of a graph snapshot as numpy arrays (read through
    the container's section table)."""
    data = open(path, "rb").read()
    table = np.frombuffer(data, "<u8", 12, 128).reshape(4, 3)
    dtypes = ["<i8", "<u4", "<u4", "<u2"]
    return [np.frombuffer(data, dt, int(length) // np.dtype(dt).itemsize, int(offset)).copy()
            for (offset, length, _), dt in zip(table, dtypes)]


def numpy_save(arrays, path):
    with open(path, "wb") as f:
        for array in arrays:
            np.save(f, array)
        f.flush()
        os.fsync(f.fileno())


def edge_arrays(sections):
    ids, sizes, targets, weights = sections
    return [np.repeat(ids, sizes), ids[targets], weights]


def numpy_load(path, count):
    with open(path, "rb") as f:
        return [np.load(f) for _ in range(count)]


PEAK = """
def peak_rss():
    return int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1]) * 1024
def rss():
    return int(next(l for l in open("/proc/self/status") if l.startswith("VmRSS")).split()[1]) * 1024
def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
"""


def child(code):
    prologue = f"import gc, os, sys\nsys.path.insert(0, {MODULE_DIR!r})\nimport tovi_memory_core as core\n"
    out = subprocess.run([sys.executable, "-c", prologue + PEAK + textwrap.dedent(code)],
                         capture_output=True, text=True, check=True)
    return [int(x) for x in out.stdout.split()]


def memory(snap, folder):
    save_extra, = child(f"""
        graph = core.CognitiveGraphEngine.load_snapshot({snap!r})
        gc.collect()
        reset_peak()
        before = rss()
        graph.save_snapshot({os.path.join(folder, "again.snap")!r})
        print(peak_rss() - before)
        """)
    load_extra, load_data = child(f"""
        gc.collect()
        reset_peak()
        before = rss()
        graph = core.CognitiveGraphEngine.load_snapshot({snap!r})
        print(peak_rss() - rss(), rss() - before)
        """)
    return save_extra, load_extra, load_data


def main():
    folder = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(__file__)))
    try:
        engine = make_engine()
        snap, raw = os.path.join(folder, "graph.snap"), os.path.join(folder, "graph.npy")
        engine.save_snapshot(snap)
        peers = {"sections": sections_of(snap)}
        peers["edges"] = edge_arrays(peers["sections"])
        edges, nodes = len(peers["edges"][0]), len(peers["sections"][0])
        size = f"{edges:,} edges, {nodes:,} nodes"
        files = {name: os.path.join(folder, f"{name}.npy") for name in peers}
        for name, arrays in peers.items():
            numpy_save(arrays, files[name])

        t = time_cases([Case("save_snapshot", lambda: engine.save_snapshot(snap))] +
                       [Case(f"np.save {name} + fsync", lambda a=arrays, p=files[name]: numpy_save(a, p))
                        for name, arrays in peers.items()],
                       repeat=ROUNDS, title=f"save, {size}")
        rows = [("save_snapshot", t["save_snapshot"], f"np.save of the {name} + fsync", t[f"np.save {name} + fsync"],
                 "≤ 1.5x", t["save_snapshot"].median <= 1.5 * t[f"np.save {name} + fsync"].median) for name in peers]
        t = time_cases([Case("load_snapshot", lambda: core.CognitiveGraphEngine.load_snapshot(snap))] +
                       [Case(f"np.load {name}", lambda p=files[name], c=len(arrays): numpy_load(p, c))
                        for name, arrays in peers.items()],
                       repeat=ROUNDS, title=f"load, {size} (page cache warm)")
        rows += [("load_snapshot", t["load_snapshot"], f"np.load of the {name}", t[f"np.load {name}"], "≤ 1.5x",
                  t["load_snapshot"].median <= 1.5 * t[f"np.load {name}"].median) for name in peers]
        print_table(f"Graph snapshots, {size}", rows)

        save_extra, load_extra, load_data = memory(snap, folder)
        print_markdown("## Peak memory beyond the graph", ["operation", "extra", "goal", "met"],
                       [("save_snapshot", f"{save_extra / MIB:.2f} MiB", "≤ 8 MiB", save_extra <= 8 * MIB),
                        ("load_snapshot", f"{load_extra / MIB:.2f} MiB (graph: {load_data / MIB:.1f} MiB)",
                         "≤ 8 MiB", load_extra <= 8 * MIB)])
        print(f"\nfile: {os.path.getsize(snap) / MIB:.1f} MiB")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
