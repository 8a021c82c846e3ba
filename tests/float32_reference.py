"""The tests' one independent float32 reference for vectors: numpy float32
arithmetic, one rounding per operation, in the order the module promises.
(The graph's reference model, graph_model.py, builds on the same float32
steps.)"""

import numpy as np

f32 = np.float32


def normalize_rows(rows):
    """Row-wise L2 normalisation: squares summed in element order, the square
    root, then every element multiplied by the reciprocal, only when the norm
    exceeds 1e-10 (zero, tiny and NaN rows stay as they are)."""
    x = np.asarray(rows, dtype=f32).reshape(len(rows), -1)
    total = np.zeros(len(x), dtype=f32)
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        for i in range(x.shape[1]):
            total = total + x[:, i] * x[:, i]
        norm = np.sqrt(total)
        scaled = x * (f32(1.0) / norm)[:, None]
    return np.where((norm > f32(1e-10))[:, None], scaled, x)


def normalized(values):
    """One vector normalised as `normalize_rows` does, as a list of float32."""
    return list(normalize_rows([values])[0])


def dot_rows(q, x):
    """Each row of `x` times `q` as the search scores it: eight lane sums over
    blocks of eight, lanes combined as ((s0+s4)+(s1+s5))+((s2+s6)+(s3+s7)),
    then the tail in order; no fused multiply-add."""
    x = np.asarray(x, dtype=f32)
    q = np.asarray(q, dtype=f32)
    n, d = x.shape
    blocks = d // 8
    s = np.zeros((n, 8), dtype=f32)
    with np.errstate(invalid="ignore", over="ignore"):
        for m in range(blocks):
            s = s + x[:, 8 * m:8 * m + 8] * q[8 * m:8 * m + 8]
        r = ((s[:, 0] + s[:, 4]) + (s[:, 1] + s[:, 5])) + ((s[:, 2] + s[:, 6]) + (s[:, 3] + s[:, 7]))
        for i in range(8 * blocks, d):
            r = r + x[:, i] * q[i]
    return r


def reference_scores(query, vectors):
    """Scores of the stored `vectors` for `query`, both normalised first."""
    return dot_rows(normalize_rows([query])[0], normalize_rows(vectors))
