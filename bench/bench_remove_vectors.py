"""remove_vectors on 1M x 384 (random unit vectors, unique ids): removing 1%
and 50% of the anchors, at random, against memmove of the bytes the
removal moves (the rows after the first removed one that stay), the fastest
way to shift them. Each removal gets a freshly built index (not timed).

CPU time (time.process_time), the two cases interleaved, medians."""

import ctypes
import sys
import time

import numpy as np

from harness import Case, print_table, time_cases
import tovi_memory_core as core

D = 384
QUICK = "--quick" in sys.argv
N = 100_000 if QUICK else 1_000_000
ROUNDS = 3 if QUICK else 5


def main():
    rng = np.random.default_rng(0)
    matrix = rng.standard_normal((N, D)).astype(np.float32)
    ids = np.arange(N, dtype=np.uint64)
    scratch = matrix.copy()  # touched: no page faults in the timed moves
    rows = []
    for label, fraction in (("1%", 0.01), ("50%", 0.5)):
        removed = np.sort(rng.choice(N, int(N * fraction), replace=False)).astype(np.uint64)
        first = int(removed[0])
        moved_bytes = (N - first - len(removed)) * D * 4
        shift = len(removed) * D * 4

        def fresh_index():
            index = core.SemanticVectorIndex(D, 0)
            index.batch_insert_vectors(ids, matrix)
            return index

        def memmove_moved_bytes():
            base = scratch.ctypes.data + first * D * 4
            ctypes.memmove(base, base + shift, moved_bytes)

        t = time_cases([Case("remove_vectors", lambda index: index.remove_vectors(removed), setup=fresh_index),
                        Case("memmove", memmove_moved_bytes)],
                       repeat=ROUNDS, clock=time.process_time, title=f"remove {label} of {N:,} x {D}")
        rows.append((f"remove {label} ({moved_bytes / 2**20:,.0f} MiB moved)", t["remove_vectors"],
                     "memmove of the moved bytes", t["memmove"], "≤ 2x (≥ 0.5x its speed)",
                     t["remove_vectors"].median <= 2 * t["memmove"].median))
    print_table(f"Removal, {N:,} x {D}", rows)


if __name__ == "__main__":
    main()
