"""search_similar_vectors and batch_search_similar_vectors against numpy and
faiss, and the scan rate against the fastest plain read of the same bytes.
Random unit vectors, d = 384, k = 10.

Times are CPU time (time.process_time): the machine is shared, so wall time
would mostly measure the neighbours. The cases of one comparison run
interleaved, in a rotating order (harness.time_cases), and the ratios use
their medians. Every peer runs single-threaded (threadpoolctl for numpy's
BLAS, faiss with one OpenMP thread).

The plain read is the fastest of several reductions over a matrix of the same
size and layout: numpy reductions over integer views of it, and streaming
reads in C++ (AVX2 and AVX-512 loops compiled here with the system compiler
and loaded through ctypes; skipped when no compiler is found)."""

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from threadpoolctl import threadpool_limits

from harness import Case, print_table, time_cases
import tovi_memory_core as core

try:
    import faiss
except ImportError:  # faiss-cpu is optional
    faiss = None

D, K = 384, 10
QUICK = "--quick" in sys.argv


def interleaved(title, cases, rounds, number=1):
    """Median CPU seconds per call of each case (name -> function), timed in
    turns; prints every case's median, min and max under `title`."""
    timings = time_cases([Case(name, fn, number=number) for name, fn in cases.items()], repeat=rounds,
                         clock=time.process_time, title=title)
    return {name: t.median for name, t in timings.items()}


# -- the plain read in C++ ----------------------------------------------------

# One summing loop per register width: four independent accumulators keep the
# loads back to back, so the loop runs at the speed the bytes arrive.
READ_LOOP = r"""
extern "C" __attribute__((target("{target}"))) uint64_t read_{name}(const void* data, size_t bytes) {{
    const {vec}* p = static_cast<const {vec}*>(data);
    const size_t n = bytes / sizeof({vec});
    {vec} a = {zero}, b = a, c = a, d = a;
    for (size_t i = 0; i + 4 <= n; i += 4) {{
        a = {add}(a, {load}(p + i));
        b = {add}(b, {load}(p + i + 1));
        c = {add}(c, {load}(p + i + 2));
        d = {add}(d, {load}(p + i + 3));
    }}
    a = {add}({add}(a, b), {add}(c, d));
    return {result};
}}
"""
READS = {
    "avx2": dict(target="avx2", vec="__m256i", zero="_mm256_setzero_si256()", add="_mm256_add_epi32",
                 load="_mm256_loadu_si256", result="(uint64_t)_mm256_extract_epi64(a, 0)"),
    "avx512": dict(target="avx512f", vec="__m512i", zero="_mm512_setzero_si512()", add="_mm512_add_epi32",
                   load="_mm512_loadu_si512", result="(uint64_t)_mm512_reduce_add_epi32(a)"),
}


def compiled_reads():
    """{name: function(array)} of the C++ streaming reads this machine runs."""
    compiler = shutil.which("c++") or shutil.which("g++")
    flags = open("/proc/cpuinfo").read()
    widths = [w for w, flag in (("avx2", " avx2"), ("avx512", " avx512f")) if flag in flags]
    if compiler is None or not widths:
        return {}
    source = "#include <immintrin.h>\n#include <cstddef>\n#include <cstdint>\n" + "".join(
        READ_LOOP.format(name=w, **READS[w]) for w in widths)
    with tempfile.TemporaryDirectory(prefix="tovi-bench-") as folder:
        path, library = os.path.join(folder, "read.cpp"), os.path.join(folder, "read.so")
        with open(path, "w") as f:
            f.write(source)
        built = subprocess.run([compiler, "-O2", "-shared", "-fPIC", path, "-o", library], capture_output=True)
        if built.returncode != 0:
            return {}
        lib = ctypes.CDLL(library)  # stays mapped after the folder is gone
    reads = {}
    for w in widths:
        fn = getattr(lib, f"read_{w}")
        fn.restype = ctypes.c_uint64
        fn.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        reads[f"C++ {w.upper()} read"] = lambda a, fn=fn: fn(a.ctypes.data, a.nbytes)
    return reads


def plain_reads(m):
    """Candidate plain reads of matrix `m`: name -> function()."""
    ints = m.view(np.int32)
    words = m.view(np.uint64)
    reads = {
        "numpy `add.reduce` over int32": lambda: np.add.reduce(ints, axis=None, dtype=np.int32),
        "numpy `bitwise_or.reduce` over uint64": lambda: np.bitwise_or.reduce(words, axis=None),
    }
    for name, fn in compiled_reads().items():
        reads[name] = lambda fn=fn: fn(m)
    return reads


# -- data -----------------------------------------------------------------------

def unit_rows(rng, n):
    m = np.empty((n, D), dtype=np.float32)
    for start in range(0, n, 100_000):
        part = rng.standard_normal((min(100_000, n - start), D), dtype=np.float32)
        part /= np.linalg.norm(part, axis=1, keepdims=True)
        m[start:start + len(part)] = part
    return m


def build_index(m):
    index = core.SemanticVectorIndex(D, 0)
    for start in range(0, len(m), 100_000):
        chunk = m[start:start + 100_000]
        index.batch_insert_vectors(np.arange(start, start + len(chunk), dtype=np.uint64), chunk)
    return index


def numpy_top_k(m, q):
    scores = m @ q
    top = np.argpartition(-scores, K)[:K]
    return top[np.argsort(-scores[top])]


def numpy_batch_top_k(m, queries):
    scores = queries @ m.T
    top = np.argpartition(-scores, K, axis=1)[:, :K]
    order = np.argsort(-np.take_along_axis(scores, top, axis=1), axis=1)
    return np.take_along_axis(top, order, axis=1)


def flat_index(m):
    flat = faiss.IndexFlatIP(D)
    flat.add(m)
    return flat


# -- cases ----------------------------------------------------------------------

def single_search(rng, n, rows, rounds):
    """One query against n rows: numpy, faiss and the plain read."""
    m = unit_rows(rng, n)
    q = unit_rows(rng, 1)[0]
    index = build_index(m)
    cases = {"ours": lambda: index.search_similar_vectors(q, K),
             "numpy": lambda: numpy_top_k(m, q)}
    if faiss is not None:
        flat = flat_index(m)
        q2 = q[None, :]
        cases["faiss"] = lambda: flat.search(q2, K)
    reads = plain_reads(m)
    cases.update(reads)
    label = f"search, n = {n:,}"
    t = interleaved(label, cases, rounds)
    ours = t["ours"]
    rows.append((label, ours, "numpy `M @ q` + argpartition + sort", t["numpy"], "<= 1.0x", ours <= t["numpy"]))
    if faiss is not None:
        rows.append((label, ours, "faiss `IndexFlatIP`, 1 thread", t["faiss"], "<= 0.8x", ours <= 0.8 * t["faiss"]))
    read_name = min(reads, key=lambda name: t[name])
    plain = t[read_name]
    gb = m.nbytes / 1e9
    print(f"\nn = {n:,} ({gb:.2f} GB): search {gb / ours:.1f} GB/s; plain reads: "
          + ", ".join(f"{name} {gb / t[name]:.1f} GB/s" for name in reads))
    rows.append((label, ours, f"plain read ({read_name})", plain,
                 f">= 85% of its bandwidth (measured {plain / ours:.0%})", plain / ours >= 0.85))


def small_search(rng, rows):
    m = unit_rows(rng, 1_000)
    q_list = unit_rows(rng, 1)[0].tolist()
    index = build_index(m)
    t = interleaved("search, n = 1,000, query as a list", {"ours": lambda: index.search_similar_vectors(q_list, K),
                     "numpy": lambda: numpy_top_k(m, np.asarray(q_list, dtype=np.float32))},
                    rounds=15, number=500)
    rows.append(("search, n = 1,000, query as a list", t["ours"], "numpy, same list query", t["numpy"], "<= 2.0x",
                 t["ours"] <= 2.0 * t["numpy"]))


def batch_search(rng, rows):
    n, count = 100_000, 100
    m = unit_rows(rng, n)
    queries = unit_rows(rng, count)
    index = build_index(m)
    label = f"batch, {count} queries x n = {n:,}"
    cases = {"ours": lambda: index.batch_search_similar_vectors(queries, K),
             "numpy": lambda: numpy_batch_top_k(m, queries),
             "loop": lambda: [index.search_similar_vectors(q, K) for q in queries]}
    if faiss is not None:
        flat = flat_index(m)
        cases["faiss"] = lambda: flat.search(queries, K)
    previous = faiss.cvar.distance_compute_blas_threshold if faiss is not None else None
    if faiss is not None:
        faiss.cvar.distance_compute_blas_threshold = 20  # its BLAS path from 20 queries on
    try:
        t = interleaved(label, cases, rounds=3 if QUICK else 7)
    finally:
        if faiss is not None:
            faiss.cvar.distance_compute_blas_threshold = previous
    ours = t["ours"]
    rows.append((label, ours, "numpy `Q @ M.T` + argpartition + sort", t["numpy"], "<= 1.0x",
                 ours <= t["numpy"]))
    if faiss is not None:
        rows.append((label, ours, "faiss `IndexFlatIP`, BLAS path, 1 thread", t["faiss"], "<= 1.0x",
                     ours <= t["faiss"]))
    rows.append((label, ours, "loop of `search_similar_vectors`", t["loop"], "<= 0.35x", ours <= 0.35 * t["loop"]))

    for few in (1, 10):
        subset = queries[:few]
        few_label = f"batch, {few} quer{'y' if few == 1 else 'ies'} x n = {n:,}"
        t = interleaved(few_label, {"ours": lambda: index.batch_search_similar_vectors(subset, K),
                                    "loop": lambda: [index.search_similar_vectors(q, K) for q in subset]},
                        rounds=9 if QUICK else 21)
        rows.append((few_label, t["ours"],
                     "loop of `search_similar_vectors`", t["loop"], "never slower (<= 1.0x, 2% noise)",
                     t["ours"] <= t["loop"] * 1.02))


def main():
    rng = np.random.default_rng(1)
    core.set_thread_count(1)  # single-threaded like every peer here (bench_parallel_search: all cores)
    with threadpool_limits(1):
        if faiss is not None:
            faiss.omp_set_num_threads(1)
        rows = []
        small_search(rng, rows)
        single_search(rng, 100_000, rows, rounds=9 if QUICK else 21)
        batch_search(rng, rows)
        if not QUICK:
            single_search(rng, 1_000_000, rows, rounds=9)
    print_table("search (CPU time, single thread)", rows)


if __name__ == "__main__":
    main()
