"""Index snapshots against the plainest ways to move the same bytes:
save_snapshot against numpy's tofile (plus fsync, which a save does) of an
array of as many bytes as the snapshot holds (the matrix, the ids, the id
map and the compact copy), load_snapshot against np.fromfile of that file
(both files were just written and fit the free memory: both loads read from
the page cache), the mapped load, the first search
after it, the JSON file of the same index, and pickling against pickling the
numpy matrix. Random unit vectors, d = 384; ids and empty texts beside them.

Wall time (files are in play), cases of one comparison interleaved
(harness.time_cases), medians. Peak memory is measured in child processes."""

import os
import pickle
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

from harness import Case, print_markdown, print_table, time_cases
import tovi_memory_core as core

D = 384
QUICK = "--quick" in sys.argv
N = 100_000 if QUICK else 1_000_000
N_JSON = 20_000 if QUICK else 100_000
N_PICKLE = 100_000
ROUNDS = 3 if QUICK else 5
MODULE_DIR = os.path.dirname(core.__file__)


def unit_rows(count, seed=0):
    rows = np.random.default_rng(seed).standard_normal((count, D)).astype(np.float32)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return rows


def index_of(matrix):
    index = core.SemanticVectorIndex(D, 0)
    index.batch_insert_vectors(np.arange(len(matrix), dtype=np.uint64), matrix)
    return index


def tofile_synced(matrix, path):
    with open(path, "wb") as f:
        matrix.tofile(f)
        f.flush()
        os.fsync(f.fileno())


def peak_extra_mib(setup, operation, folder):
    """Peak resident memory of `operation` in a fresh child beyond what it
    had after `setup` (both Python source run with np, core and `folder`).
    The peak is the kernel's VmHWM of the child's own memory, reset after
    the setup (ru_maxrss would carry this process's peak across the exec)."""
    code = textwrap.dedent(f"""
        import os, sys
        def peak_kib():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
        sys.path.insert(0, {MODULE_DIR!r})
        import numpy as np
        import tovi_memory_core as core
        folder = {folder!r}
        """) + textwrap.dedent(setup) + textwrap.dedent("""
        import gc; gc.collect()
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")  # the peak starts again from what is resident now
        before = peak_kib()
        """) + textwrap.dedent(operation) + textwrap.dedent("""
        print((peak_kib() - before) / 1024)
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def main():
    folder = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(__file__)))
    rows = []
    try:
        matrix = unit_rows(N)
        index = index_of(matrix)
        snap, raw = os.path.join(folder, "index.snap"), os.path.join(folder, "matrix.f32")
        index.save_snapshot(snap)
        # The peer moves exactly the snapshot's bytes, from memory it owns.
        same_bytes = np.fromfile(snap, dtype=np.uint8)
        tofile_synced(same_bytes, raw)

        t = time_cases([Case("save_snapshot", lambda: index.save_snapshot(snap)),
                        Case("numpy tofile + fsync", lambda: tofile_synced(same_bytes, raw))],
                       repeat=ROUNDS, title=f"save {N:,} x {D}")
        del same_bytes
        rows.append((f"save_snapshot {N:,} x {D}", t["save_snapshot"], "numpy tofile + fsync",
                     t["numpy tofile + fsync"], "≤ 1.2x", t["save_snapshot"].median <= 1.2 * t["numpy tofile + fsync"].median))

        t = time_cases([Case("load_snapshot", lambda: core.SemanticVectorIndex.load_snapshot(snap)),
                        Case("load_snapshot mmap", lambda: core.SemanticVectorIndex.load_snapshot(snap, mmap=True)),
                        Case("np.fromfile", lambda: np.fromfile(raw, dtype=np.uint8))],
                       repeat=ROUNDS, title=f"load {N:,} x {D} (page cache warm)")
        rows.append((f"load_snapshot {N:,} x {D}", t["load_snapshot"], "np.fromfile", t["np.fromfile"], "≤ 1.2x",
                     t["load_snapshot"].median <= 1.2 * t["np.fromfile"].median))
        rows.append((f"load_snapshot(mmap=True) {N:,} x {D}", t["load_snapshot mmap"], "load_snapshot",
                     t["load_snapshot"], "< 0.05x", t["load_snapshot mmap"].median < 0.05 * t["load_snapshot"].median))

        query = unit_rows(1, seed=9)[0]
        owned = core.SemanticVectorIndex.load_snapshot(snap)
        owned.search_similar_vectors(query, 10)

        def first_search_mapped():
            mapped = core.SemanticVectorIndex.load_snapshot(snap, mmap=True)
            start = time.perf_counter()
            mapped.search_similar_vectors(query, 10)
            return time.perf_counter() - start

        def search_owned():
            start = time.perf_counter()
            owned.search_similar_vectors(query, 10)
            return time.perf_counter() - start

        firsts = [(first_search_mapped(), search_owned()) for _ in range(ROUNDS)]
        mapped_first = float(np.median([a for a, _ in firsts]))
        owned_search = float(np.median([b for _, b in firsts]))
        rows.append(("first search after a mapped load", mapped_first, "search on an owned matrix", owned_search,
                     "≤ 1.5x", mapped_first <= 1.5 * owned_search))
        del owned

        small = index_of(matrix[:N_JSON])
        json_path, small_snap = os.path.join(folder, "small.json"), os.path.join(folder, "small.snap")
        t = time_cases([Case("save_snapshot", lambda: small.save_snapshot(small_snap)),
                        Case("persist_index (JSON)", lambda: small.persist_index(json_path))],
                       repeat=ROUNDS, title=f"snapshot against JSON, {N_JSON:,} x {D}")
        rows.append((f"save_snapshot {N_JSON:,} x {D}", t["save_snapshot"], "persist_index (JSON)",
                     t["persist_index (JSON)"], "≤ 0.1x", t["save_snapshot"].median <= 0.1 * t["persist_index (JSON)"].median))
        t = time_cases([Case("load_snapshot", lambda: core.SemanticVectorIndex.load_snapshot(small_snap)),
                        Case("load_index (JSON)", lambda: core.SemanticVectorIndex.load_index(json_path, D))],
                       repeat=ROUNDS, title=f"snapshot load against JSON, {N_JSON:,} x {D}")
        rows.append((f"load_snapshot {N_JSON:,} x {D}", t["load_snapshot"], "load_index (JSON)",
                     t["load_index (JSON)"], "≤ 0.1x", t["load_snapshot"].median <= 0.1 * t["load_index (JSON)"].median))
        del small

        pickled_matrix = matrix[:N_PICKLE].copy()
        pickled = index_of(pickled_matrix)
        for protocol in (4, 5):
            ours = pickle.dumps(pickled, protocol=protocol)
            theirs = pickle.dumps(pickled_matrix, protocol=protocol)
            t = time_cases([Case("pickle.dumps(index)", lambda: pickle.dumps(pickled, protocol=protocol)),
                            Case("pickle.dumps(matrix)", lambda: pickle.dumps(pickled_matrix, protocol=protocol)),
                            Case("pickle.loads(index)", lambda: pickle.loads(ours)),
                            Case("pickle.loads(matrix)", lambda: pickle.loads(theirs))],
                           repeat=ROUNDS, title=f"pickle protocol {protocol}, {N_PICKLE:,} x {D}")
            for verb in ("dumps", "loads"):
                a, b = t[f"pickle.{verb}(index)"], t[f"pickle.{verb}(matrix)"]
                rows.append((f"pickle.{verb} protocol {protocol}, {N_PICKLE:,} x {D}", a,
                             f"pickle.{verb} of the numpy matrix", b, "≤ 1.3x", a.median <= 1.3 * b.median))
        print_table("Snapshots", rows)

        build = f"""
            m = np.random.default_rng(0).standard_normal(({N_PICKLE}, {D})).astype(np.float32)
            index = core.SemanticVectorIndex({D}, 0)
            index.batch_insert_vectors(np.arange({N_PICKLE}, dtype=np.uint64), m)
            del m
            """
        data_mib = N_PICKLE * (D * 4 + 8 + 4) / 2**20
        save = 'index.save_snapshot(os.path.join(folder, "m.snap"))'
        load = 'x = core.SemanticVectorIndex.load_snapshot(os.path.join(folder, "m.snap"){})'
        memory = [
            ("save_snapshot", peak_extra_mib(build, save, folder), 0, "≤ 8 MiB"),
            ("load_snapshot", peak_extra_mib("", load.format(""), folder), data_mib, "≤ 8 MiB"),
            ("load_snapshot(mmap=True)", peak_extra_mib("", load.format(", mmap=True"), folder), 0, "≤ 8 MiB"),
            ("pickle.dumps, protocol 4", peak_extra_mib(build, "import pickle; b = pickle.dumps(index, protocol=4)",
                                                         folder), data_mib, "one copy"),
            ("pickle.dumps, protocol 5", peak_extra_mib(build, "import pickle; b = pickle.dumps(index, protocol=5)",
                                                         folder), data_mib, "one copy"),
            ("pickle.loads", peak_extra_mib(build + "import pickle; b = pickle.dumps(index, protocol=5); del index\n",
                                            "x = pickle.loads(b)", folder), data_mib, "≤ 8 MiB"),
        ]
        print_markdown(f"## Peak extra memory, {N_PICKLE:,} x {D} ({data_mib:.0f} MiB of anchors)",
                       ["operation", "peak extra (MiB)", "beyond the data it makes (MiB)", "goal"],
                       [(name, f"{peak:.1f}", f"{peak - data:.1f}", goal) for name, peak, data, goal in memory])
    finally:
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)


if __name__ == "__main__":
    main()
