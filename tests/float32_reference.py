"""Independent float32 references shared by the tests: one rounding per step."""

import numpy as np

f32 = np.float32


def normalized(values):
    """L2 normalisation in float32: squares summed in element order, the square
    root, then every element multiplied by the reciprocal, only when the norm
    exceeds 1e-10 (zero, tiny and NaN vectors stay as they are)."""
    v = [f32(x) for x in values]
    total = f32(0.0)
    with np.errstate(over="ignore", invalid="ignore"):
        for x in v:
            total = f32(total + f32(x * x))
        norm = f32(np.sqrt(total))
        if not norm > f32(1e-10):
            return v
        inv = f32(f32(1.0) / norm)
        return [f32(x * inv) for x in v]
