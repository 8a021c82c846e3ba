"""Reading and patching snapshot files in tests, independently of the module:
the container layout (little-endian; a 128-byte header, then the section
table of 24-byte entries, then the header's CRC-32C) and a plain CRC-32C."""

import struct

CRC_TABLE = []
for _byte in range(256):
    _r = _byte
    for _ in range(8):
        _r = (_r >> 1) ^ (0x82F63B78 if _r & 1 else 0)
    CRC_TABLE.append(_r)


def crc32c(data):
    r = 0xFFFFFFFF
    for b in data:
        r = (r >> 8) ^ CRC_TABLE[(r ^ b) & 0xFF]
    return r ^ 0xFFFFFFFF


def sections(data):
    """[(offset, length, crc), ...] of a snapshot's bytes."""
    count = struct.unpack_from("<I", data, 24)[0]
    return [struct.unpack_from("<QQI", data, 128 + 24 * i) for i in range(count)]


def header_end(data):
    """Offset of the header's checksum (the bytes before it are checked)."""
    return 128 + 24 * struct.unpack_from("<I", data, 24)[0]


def with_header(data, at, fmt, value):
    """The bytes with a header value replaced and the header checksum made
    right again."""
    out = bytearray(data)
    struct.pack_into(fmt, out, at, value)
    end = header_end(out)
    struct.pack_into("<I", out, end, crc32c(bytes(out[:end])))
    return bytes(out)


def with_section(data, index, new_bytes):
    """The bytes with section `index` replaced by bytes of the same length,
    its checksum and the header's made right again."""
    offset, length, _ = sections(data)[index]
    assert len(new_bytes) == length
    out = bytearray(data)
    out[offset:offset + length] = new_bytes
    entry = 128 + 24 * index
    struct.pack_into("<I", out, entry + 16, crc32c(new_bytes))
    end = header_end(out)
    struct.pack_into("<I", out, end, crc32c(bytes(out[:end])))
    return bytes(out)


# The table's entries by their top byte: each top byte occurs once, which
# lets a CRC step be undone.
CRC_BY_TOP_BYTE = {entry >> 24: index for index, entry in enumerate(CRC_TABLE)}


def crc32c_without_tail(crc, tail):
    """The CRC-32C of some bytes from the CRC-32C `crc` of those bytes followed
    by `tail`: the steps over the tail undone, last first (so dropping a few
    bytes from a large section costs no pass over it)."""
    r = crc ^ 0xFFFFFFFF
    for b in reversed(tail):
        index = CRC_BY_TOP_BYTE[r >> 24]
        r = (((r ^ CRC_TABLE[index]) << 8) & 0xFFFFFFFF) | (index ^ b)
    return r ^ 0xFFFFFFFF


def with_section_length(data, index, length):
    """The bytes with section `index` said to be `length` bytes long, shorter
    than it is (its offset and the file's length kept), its checksum made
    right for the new length and the header's too: only the lengths
    disagree."""
    offset, old_length, crc = sections(data)[index]
    assert length < old_length
    out = bytearray(data)
    entry = 128 + 24 * index
    struct.pack_into("<QI", out, entry + 8, length,
                     crc32c_without_tail(crc, bytes(out[offset + length:offset + old_length])))
    end = header_end(out)
    struct.pack_into("<I", out, end, crc32c(bytes(out[:end])))
    return bytes(out)
