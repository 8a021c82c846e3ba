"""CRC-32C (Castagnoli), the checksum of snapshot sections and headers: the
standard one (initial and final inversion), extended chunk by chunk, so
crc32c(b"123456789") == 0xE3069283."""

from __future__ import annotations

import google_crc32c


def crc32c(data: bytes | memoryview, crc: int = 0) -> int:
    """`crc` (0 for nothing yet) extended by `data`."""
    return int(google_crc32c.extend(crc, data))
