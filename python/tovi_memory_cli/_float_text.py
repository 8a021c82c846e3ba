"""Single-precision numbers as text, both ways, exactly as the index file
holds them.

Out: the fewest decimal digits that read back to the same float32, laid out
as "1.0", "0.000025", "123456790.0", "1e-7", "1.5e+13" ("null" for NaN and
the infinities): positional for a first digit from 10^-6 to 10^12,
scientific otherwise. The digits are numpy's shortest round-trip digits for
float32; numpy's own layout is positional from 10^-4 to 10^16, so only the
elements outside 10^-4 .. 10^13 are laid out again here.

In: a JSON number is rounded once to the nearest double, then to float32
(ties to even), as the module's reader does; an integer within the 64-bit
range is rounded straight to float32.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

F32 = npt.NDArray[np.float32]

# Elements numpy lays out otherwise than the file does (with a margin).
SMALL = 1.0001e-4
LARGE = 9.99e12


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


def float32_texts(values: F32) -> npt.NDArray[np.str_]:
    """The file's text of every element of a float32 array, same shape."""
    values = np.asarray(values, dtype=np.float32)
    texts = values.astype(str)
    with np.errstate(invalid="ignore"):
        magnitude = np.abs(values)
        odd = ~np.isfinite(values) | ((magnitude < SMALL) & (magnitude != 0)) | (magnitude >= LARGE)
    if odd.any():
        texts = texts.astype(object)
        for where in zip(*np.nonzero(odd)):
            texts[where] = float32_text(values[where])
    return texts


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
