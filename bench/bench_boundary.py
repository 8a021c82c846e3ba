"""Cost of crossing the Python boundary, against comparable built-in calls."""

import array
import random

import numpy as np

from harness import Case, print_table, time_cases
import tovi_memory_core as core


def main():
    rng = random.Random(1)
    env = {
        "array": array,
        "lst": [1, 2, 3],
        "sink": [],
        "small": [0.5, 0.25, 1.0, 2.0],
        "vec": [rng.uniform(-1, 1) for _ in range(384)],
        "sized": core.SemanticVectorIndex(4, 0),
    }
    env["np_vec"] = np.asarray(env["vec"], dtype=np.float32)
    env["sized"].insert_vector(1, env["small"])

    # Insertions start each run on a fresh index, so every run appends to the same sizes.
    def fresh(name, dim):
        def make():
            env[name] = core.SemanticVectorIndex(dim, 0)
        return make

    def case(name, stmt, number, setup=None):
        return Case(name, stmt, number=number, setup=setup, env=env)

    t = time_cases([case("size", "sized.size()", 200_000), case("len", "len(lst)", 200_000)],
                   title="size()")
    rows = [("`idx.size()`", t["size"].median, "`len(lst)`", t["len"].median, "<= 1.5x",
             t["size"].median <= 1.5 * t["len"].median)]

    t = time_cases([case("insert", "idx4.insert_vector(7, small)", 50_000, fresh("idx4", 4)),
                    case("append", "sink.append(small); sink.pop()", 50_000)],
                   title="insert_vector, 4 elements")
    rows.append(("`insert_vector`, 4-element list", t["insert"].median, "`lst.append(x); lst.pop()`",
                 t["append"].median, "<= 1.5x", t["insert"].median <= 1.5 * t["append"].median))

    t = time_cases([case("list", "idx384.insert_vector(1, vec)", 5_000, fresh("idx384", 384)),
                    case("float32 array", "idx384.insert_vector(1, np_vec)", 5_000, fresh("idx384", 384)),
                    case("array.array", "array.array('f', vec)", 5_000)],
                   title="insert_vector, 384 elements")
    t_list, t_numpy = t["list"].median, t["float32 array"].median
    rows.append(("`insert_vector`, 384-element list", t_list, "`array.array('f', lst)`", t["array.array"].median,
                 "<= 1.2x", t_list <= 1.2 * t["array.array"].median))
    rows.append(("`insert_vector`, 384-element float32 array", t_numpy, "the same vector as a list", t_list,
                 "<= 0.1x (10x faster)", t_numpy * 10 <= t_list))

    print_table("Boundary overhead", rows)


if __name__ == "__main__":
    main()
