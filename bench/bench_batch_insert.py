"""batch_insert_vectors of 100,000 random unit vectors (d = 384): throughput
from a float32 numpy array, and the list-of-lists path against numpy's own
conversion of the same lists.

Times are medians of CPU time (time.process_time) over interleaved runs: the
machine is shared."""

import time

import numpy as np
from threadpoolctl import threadpool_limits

from harness import Case, print_table, time_cases
import tovi_memory_core as core

N, D = 100_000, 384


def main():
    rng = np.random.default_rng(2)
    m = rng.standard_normal((N, D), dtype=np.float32)
    m /= np.linalg.norm(m, axis=1, keepdims=True)
    ids = np.arange(N, dtype=np.uint64)
    id_list = ids.tolist()
    lists = m.tolist()

    def fresh():
        return core.SemanticVectorIndex(D, 0)

    with threadpool_limits(1):
        t = time_cases([Case("array", lambda ix: ix.batch_insert_vectors(ids, m), setup=fresh),
                        Case("m.copy()", lambda: m.copy())],
                       repeat=7, clock=time.process_time, title="float32 array")
        t_array, t_memcpy = t["array"].median, t["m.copy()"].median
        t = time_cases([Case("lists", lambda ix: ix.batch_insert_vectors(id_list, lists), setup=fresh),
                        Case("np.asarray", lambda: np.asarray(lists, dtype=np.float32))],
                       repeat=5, clock=time.process_time, title="list of lists")
        t_lists, t_asarray = t["lists"].median, t["np.asarray"].median

    rate = m.nbytes / t_array / 1e9
    print(f"\nfloat32 array: {rate:.2f} GB/s of vector data ({m.nbytes / 1e6:.0f} MB); "
          f"`m.copy()` of the same array: {m.nbytes / t_memcpy / 1e9:.2f} GB/s")
    rows = [
        ("100,000 x 384, float32 array", t_array, "`m.copy()` (fresh memory, same bytes)", t_memcpy,
         f">= 1 GB/s (measured {rate:.2f} GB/s)", rate >= 1.0),
        ("100,000 x 384, list of lists", t_lists, "`np.asarray(lists, dtype=np.float32)`", t_asarray,
         "<= 1.2x", t_lists <= 1.2 * t_asarray),
    ]
    print_table("batch_insert_vectors (CPU time, single thread)", rows)


if __name__ == "__main__":
    main()
