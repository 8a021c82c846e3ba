"""Twin indexes for the tests of removal and filtered search: an index after
an operation must answer exactly as one built from the surviving (or
selected) anchors alone. Results are compared with scores as float32 bits
(NaN equal to NaN)."""

import math
import os
import tempfile

import numpy as np

import tovi_memory_core as core

f32 = np.float32


def key(score):
    return "nan" if math.isnan(score) else int(np.asarray(score, dtype=f32).view(np.uint32))


def exact(results):
    """A search result (or a list of them) with scores as comparable keys."""
    if results and isinstance(results[0], list):
        return [exact(r) for r in results]
    return [(i, key(s)) for i, s in results]


def saved_bytes(index):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "index.json")
        index.persist_index(path)
        with open(path, "rb") as f:
            return f.read()


def awkward_anchors(count, dim, seed):
    """Ids with repeats and extremes, and rows with exact ties, a zero row
    and NaN rows among random ones."""
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((count, dim)).astype(f32)
    ids = [int(i) for i in rng.integers(0, max(count // 3, 2), count)]
    if count >= 8:
        vectors[5] = vectors[2]          # tie with an earlier row
        vectors[6] = vectors[2] * 3      # same direction: same score once normalised
        vectors[7] = 0.0                 # scores 0 against everything
        vectors[4, 0] = np.nan           # NaN score
        ids[0], ids[1] = 2**64 - 1, 2**63
    return ids, vectors


def queries_for(dim, seed, count=6):
    rng = np.random.default_rng(seed + 1)
    queries = rng.standard_normal((count, dim)).astype(f32)
    queries[1] = 0.0                     # every score 0.0: insertion order decides
    queries[2, 0] = np.inf               # every score NaN
    return queries


def built_from(dim, ids, vectors, keep=None):
    """A fresh index holding the anchors i with keep(i) true, in order."""
    chosen = [i for i in range(len(ids)) if keep is None or keep(i)]
    index = core.SemanticVectorIndex(dim, 0)
    if chosen:
        index.batch_insert_vectors([ids[i] for i in chosen], vectors[chosen])
    return index
