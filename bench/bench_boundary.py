"""Cost of crossing the Python boundary, against comparable built-in calls."""

import array
import random

import numpy as np

from harness import per_call, print_table
import tovi_memory_core as core


def main():
    rng = random.Random(1)
    env = {
        "array": array,
        "lst": [1, 2, 3],
        "sink": [],
        "small": [0.5, 0.25, 1.0, 2.0],
        "vec": [rng.uniform(-1, 1) for _ in range(384)],
    }
    env["np_vec"] = np.asarray(env["vec"], dtype=np.float32)
    env["idx"] = core.SemanticVectorIndex(4, 0)
    env["idx"].insert_vector(1, env["small"])

    def fresh(dim):
        def make():
            env["idx"] = core.SemanticVectorIndex(dim, 0)
        return make

    rows = []
    t_size = per_call("idx.size()", env, number=200_000)
    t_len = per_call("len(lst)", env, number=200_000)
    rows.append(("`idx.size()`", t_size, "`len(lst)`", t_len, "<= 1.5x", t_size <= 1.5 * t_len))

    t_insert4 = per_call("idx.insert_vector(7, small)", env, number=50_000, setup=fresh(4))
    t_append = per_call("sink.append(small); sink.pop()", env, number=50_000)
    rows.append(("`insert_vector`, 4-element list", t_insert4, "`lst.append(x); lst.pop()`", t_append,
                 "<= 1.5x", t_insert4 <= 1.5 * t_append))

    t_list = per_call("idx.insert_vector(1, vec)", env, number=5_000, setup=fresh(384))
    t_array = per_call("array.array('f', vec)", env, number=5_000)
    rows.append(("`insert_vector`, 384-element list", t_list, "`array.array('f', lst)`", t_array,
                 "<= 1.2x", t_list <= 1.2 * t_array))

    t_numpy = per_call("idx.insert_vector(1, np_vec)", env, number=5_000, setup=fresh(384))
    rows.append(("`insert_vector`, 384-element float32 array", t_numpy, "the same vector as a list", t_list,
                 "<= 0.1x (10x faster)", t_numpy * 10 <= t_list))

    print_table("Boundary overhead", rows)


if __name__ == "__main__":
    main()
