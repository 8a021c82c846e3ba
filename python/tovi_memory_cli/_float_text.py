"""Single-precision numbers as text, both ways, exactly as the index file
holds them.

Out: the fewest decimal digits that read back to the same float32 (numpy's
shortest round-trip digits for float32), laid out as the index file writes
them: "1.0", "0.000025", "123456790.0", "1e-7", "1.5e+13" ("null" for NaN
and the infinities), positional for a first digit from 10^-6 to 10^12,
scientific otherwise.

In: a JSON number is rounded once to the nearest double, then to float32
(ties to even), as the module's reader does; an integer within the 64-bit
range is rounded straight to float32.
"""

from __future__ import annotations

import numpy as np



def layout(digits: str, exponent: int, negative: bool) -> str:
    """The file's text of ±0.d1d2...dn x 10^(exponent + 1): `exponent` is
    that of the first digit."""
    sign = "-" if negative else ""
    n = len(digits)
    if -6 <= exponent < 0:
        return f"{sign}0.{'0' * (-exponent - 1)}{digits}"
    if 0 <= exponent <= 12:
        if exponent >= n - 1:
            return f"{sign}{digits}{'0' * (exponent - n + 1)}.0"
        return f"{sign}{digits[:exponent + 1]}.{digits[exponent + 1:]}"
    mantissa = digits[0] + ("." + digits[1:] if n > 1 else "")
    return f"{sign}{mantissa}e{'-' if exponent < 0 else '+'}{abs(exponent)}"


def float32_text(value: np.float32 | float) -> str:
    """The file's text of one float32."""
    x = np.float32(value)
    if not np.isfinite(x):
        return "null"
    negative = bool(np.signbit(x))
    if x == 0:
        return "-0.0" if negative else "0.0"
    scientific = np.format_float_scientific(abs(x), unique=True, trim="-")
    mantissa, exponent = scientific.split("e")
    return layout(mantissa.replace(".", ""), int(exponent), negative)


def int_to_float32(n: int) -> np.float32:
    """An integer rounded straight to the nearest float32 (ties to even)."""
    magnitude = abs(n)
    if magnitude <= 1 << 24:
        return np.float32(n)
    shift = magnitude.bit_length() - 24
    kept, rest = magnitude >> shift, magnitude & ((1 << shift) - 1)
    half = 1 << (shift - 1)
    if rest > half or (rest == half and kept & 1):
        kept += 1
    rounded = float(kept << shift)  # exact: at most 25 significant bits
    return np.float32(-rounded if n < 0 else rounded)
