"""The command line of the files (python -m tovi_memory_cli): each subcommand on
every file kind, damaged files against the module's own loads (every file a
load refuses is flagged, with the damage named and its offset), conversions
that keep the bits, search results against the module's, the progress bar's
rule and the usage errors."""

import io
import json
import os
import re
import struct
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("google_crc32c")

import tovi_memory_core as core  # noqa: E402
from float32_reference import normalize_rows  # noqa: E402
from snapshot_files import crc32c, header_end, sections, with_header, with_section  # noqa: E402
from tovi_memory_cli import _id_map, _progress, main  # noqa: E402
from tovi_memory_cli._float_text import float32_text  # noqa: E402
from tovi_memory_cli._id_map import keyed_hash  # noqa: E402

Index = core.SemanticVectorIndex
DIM = 6


def run(capsys, *argv):
    """(exit status, standard output, standard error) of one command."""
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def anchors_with_everything():
    """Rows with texts of every kind (empty, escapes, control characters,
    non-ASCII, 0x7F), repeated and extreme ids, odd importances."""
    rng = np.random.default_rng(7)
    ids = [1, 2, 1, -5, 2**63 - 1, -(2**63), 1, 40]
    descriptions = ["", "coffee", 'quote " back \\ slash', "tab\tline\n\x01\x1f\x7f", "咖啡 ☕ 😀", "", "x", ""]
    tags = ["", "", "a,b", "", "标签", "", "", "t"]
    return ids, rng.standard_normal((len(ids), DIM)).astype(np.float32), descriptions, tags


def older_layout(data, count):
    """A snapshot of a layout written before: the first `count` sections (9:
    before the compact copy, 13: before the times, 16: before the row
    checksums), the rest dropped, the sections left where they are."""
    table = sections(data)[:count]
    assert len(sections(data)) == 17 and all(length == 0 for _, length, _ in sections(data)[9:13])
    header_length = (128 + 24 * count + 4 + 63) // 64 * 64
    end = table[-1][0] + table[-1][1]
    head = bytearray(data[:128])
    struct.pack_into("<QII", head, 16, end, count, header_length)
    if count < 17:
        struct.pack_into("<Q", head, 32 + 8 * 4, 0)  # the rows per checksum block
    for offset, length, crc in table:
        head += struct.pack("<QQII", offset, length, crc, 0)
    head += struct.pack("<I", crc32c(bytes(head)))
    return bytes(head) + b"\0" * (header_length - len(head)) + data[header_length:end]


def with_vectors(data, rows):
    """The bytes with the vectors replaced and the row checksums (one per
    block of field 4 rows) made right again."""
    data = with_section(data, 0, rows)
    block = struct.unpack_from("<Q", data, 32 + 8 * 4)[0] * struct.unpack_from("<Q", data, 32)[0] * 4
    sums = [crc32c(rows[at:at + block]) for at in range(0, len(rows), block)]
    return with_section(data, 16, np.array(sums, dtype="<u4").tobytes())


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cli")
    ids, vectors, descriptions, tags = anchors_with_everything()
    paths = {"json": folder / "index.json", "snap": folder / "index.snap", "snap9": folder / "old9.snap",
             "snap13": folder / "old13.snap", "snap16": folder / "old16.snap",
             "compact": folder / "compact.snap", "graph": folder / "graph.snap"}
    # A JSON file of the module's own (texts and tags included) loads and is
    # saved again: the snapshot holds exactly the bits the file names.
    rows = [{"id": i, "vector": [float(x) for x in v], "description": d, "importance": 0.5 + k, "tags": t}
            for k, (i, v, d, t) in enumerate(zip(ids, vectors, descriptions, tags))]
    paths["json"].write_text(json.dumps(rows, ensure_ascii=False))
    loaded = Index.load_index(str(paths["json"]), DIM)
    loaded.persist_index(str(paths["json"]))
    loaded.save_snapshot(str(paths["snap"]))
    for count in (9, 13, 16):
        paths[f"snap{count}"].write_bytes(older_layout(paths["snap"].read_bytes(), count))
    big = Index(4, 0)
    n = 65536
    big.insert_anchors(np.arange(n), np.random.default_rng(3).standard_normal((n, 4)).astype(np.float32),
                       [""] * n)
    pruning = core.get_search_pruning()
    core.set_search_pruning(True)  # a save stores the compact copy only then
    try:
        big.save_snapshot(str(paths["compact"]))
    finally:
        core.set_search_pruning(pruning)
    graph = core.CognitiveGraphEngine()
    graph.batch_add_connections([(1, 2, 0.5), (2, 3, 0.25), (5, 1, 1.0), (-7, 3, 0.125)])
    graph.save_snapshot(str(paths["graph"]))
    return paths


@pytest.mark.parametrize("kind, lines", [
    ("json", ["kind: JSON index file", "anchors: 8", f"dimension: {DIM}"]),
    ("snap", ["kind: index snapshot", "anchors: 8", f"dimension: {DIM}", "compact copy: no", "sections: 17",
              "13 created", "16 row checksums"]),
    ("snap9", ["kind: index snapshot", "anchors: 8", "sections: 9"]),
    ("snap13", ["kind: index snapshot", "anchors: 8", "sections: 13"]),
    ("snap16", ["kind: index snapshot", "anchors: 8", "sections: 16", "15 access counts"]),
    ("compact", ["kind: index snapshot", "anchors: 65536", "compact copy: yes", "12 compact norms"]),
    ("graph", ["kind: graph snapshot", "nodes: 5", "edges: 8", "max_fan_out: 20", "3 weights"]),
])
def test_info_and_verify_on_every_kind(capsys, files, kind, lines):
    if kind != "json":  # each layout is one the module loads
        (core.CognitiveGraphEngine if kind == "graph" else Index).load_snapshot(str(files[kind]))
    status, out, _ = run(capsys, "info", files[kind])
    assert status == 0
    for line in lines:
        assert line in out
    status, out, _ = run(capsys, "verify", files[kind])
    assert (status, out.split(",")[0]) == (0, "OK: " + lines[0].split(": ")[1])


# ---- damaged snapshots: verify against the module's own load ----


def flip(data, at):
    out = bytearray(data)
    out[at] ^= 0x40
    return bytes(out)


def packed(data, at, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, at, value)
    return bytes(out)


def section_at(data, index):
    return sections(data)[index][0]


def entry(index):
    return 128 + 24 * index


def ends_of(data, section):
    offset, length, _ = sections(data)[section]
    return np.frombuffer(data, "<u8", length // 8, offset)


def with_ends(data, section, i, new_end):
    """The text end offsets with end i replaced by new_end(ends)."""
    ends = ends_of(data, section).copy()
    ends[i] = new_end(ends)
    return with_section(data, section, ends.tobytes())


def graph_section(data, index, values, dtype):
    return with_section(data, index, np.asarray(values, dtype=dtype).tobytes())


# (file, damage, text verify names, where it lies)
SNAPSHOT_DAMAGE = [
    ("snap", lambda d: d[:-1], "file length", lambda d: 16),
    ("snap", lambda d: b"X" + d[1:], "not a snapshot file", lambda d: 0),
    ("snap", lambda d: d[:100], "not a snapshot file", lambda d: 0),
    ("snap", lambda d: with_header(d, 8, "<I", 2), "format version 2 is newer", lambda d: 8),
    ("snap", lambda d: packed(d, 24, "<I", 65), "header damaged", lambda d: 24),
    ("snap", lambda d: flip(d, entry(1) + 16), "header checksum", header_end),
    ("snap", lambda d: with_header(d, entry(2), "<Q", section_at(d, 2) + 4), "section 2 out of bounds",
     lambda d: entry(2)),
    ("snap", lambda d: flip(d, section_at(d, 0) + 5), "section 0 (vectors) checksum", lambda d: section_at(d, 0)),
    ("snap", lambda d: flip(d, section_at(d, 8)), "section 8 (id map links) checksum", lambda d: section_at(d, 8)),
    # Header, checksums and length agree; the section lengths do not.
    ("snap", lambda d: with_header(d, 40, "<Q", 9), "vectors section", lambda d: entry(0) + 8),
    ("snap", lambda d: with_header(d, 32, "<Q", 0), "dimension 0", lambda d: 32),
    ("snap", lambda d: with_header(d, entry(2) + 8, "<Q", 28), "importances section", lambda d: entry(2) + 8),
    ("snap", lambda d: with_header(d, entry(3) + 8, "<Q", 8), "description ends section", lambda d: entry(3) + 8),
    ("snap", lambda d: with_header(d, entry(7) + 8, "<Q", 8), "slots section", lambda d: entry(7) + 8),
    ("snap13", lambda d: with_header(d, 24, "<I", 12), "12 sections", lambda d: 24),
    # The times and the row checksums.
    ("snap", lambda d: with_header(d, entry(14) + 8, "<Q", 56), "last access section of 56 bytes",
     lambda d: entry(14) + 8),
    ("snap16", lambda d: with_header(d, entry(15) + 8, "<Q", 0), "access counts section", lambda d: entry(15) + 8),
    ("snap", lambda d: flip(d, section_at(d, 13) + 7), "section 13 (created) checksum", lambda d: section_at(d, 13)),
    ("snap", lambda d: flip(d, section_at(d, 15)), "section 15 (access counts) checksum",
     lambda d: section_at(d, 15)),
    ("snap", lambda d: flip(d, section_at(d, 16)), "section 16 (row checksums) checksum",
     lambda d: section_at(d, 16)),
    ("snap", lambda d: with_header(d, 64, "<Q", 3), "3 rows per checksum block", lambda d: 64),
    ("snap", lambda d: with_header(d, 64, "<Q", 4), "row checksums section of 4 bytes for 2 blocks",
     lambda d: entry(16) + 8),
    ("compact", lambda d: with_header(d, entry(12) + 8, "<Q", sections(d)[12][1] - 4), "compact copy section",
     lambda d: entry(9) + 8),
    ("compact", lambda d: flip(d, section_at(d, 9) + 3), "section 9 (compact codes) checksum",
     lambda d: section_at(d, 9)),
    ("compact", lambda d: flip(d, section_at(d, 12)), "section 12 (compact norms) checksum",
     lambda d: section_at(d, 12)),
    # Texts: bytes that are not UTF-8, a text that starts inside a
    # character, end offsets that run backwards or fall short.
    ("snap", lambda d: with_section(d, 4, b"\xff" + d[section_at(d, 4) + 1:section_at(d, 4) + sections(d)[4][1]]),
     "description is not valid UTF-8", lambda d: section_at(d, 4)),
    ("snap", lambda d: with_ends(d, 3, 3, lambda e: e[3] + 1), "description is not valid UTF-8",
     lambda d: section_at(d, 4) + int(ends_of(d, 3)[3])),
    ("snap", lambda d: with_ends(d, 3, 3, lambda e: e[1] - 1), "description 3 ends before it starts",
     lambda d: section_at(d, 3) + 24),
    ("snap", lambda d: with_ends(d, 5, 7, lambda e: e[7] - 1), "tag end offsets reach 9",
     lambda d: section_at(d, 5) + 56),
    # The graph's lists.
    ("graph", lambda d: with_header(d, 80, "<Q", 1), "reserved field 6", lambda d: 80),
    ("graph", lambda d: with_header(d, 112, "<Q", 1), "reserved field 10", lambda d: 112),
    ("graph", lambda d: with_header(d, 56, "<Q", 9), "targets section of 32 bytes for 9 edges",
     lambda d: entry(2) + 8),
    ("graph", lambda d: graph_section(d, 1, [2, 2, 1, 2, 0], "<u4"), "add up to 7", lambda d: section_at(d, 1)),
    ("graph", lambda d: graph_section(d, 2, [1, 5, 0, 2, 0, 1, 0, 2], "<u4"), "names node 5",
     lambda d: section_at(d, 2) + 4),
    ("graph", lambda d: graph_section(d, 2, [1, 4, 0, 0, 0, 1, 0, 2], "<u4"), "list of node 1 names node 0 twice",
     lambda d: section_at(d, 2) + 12),
    ("graph", lambda d: graph_section(d, 0, [1, 2, 3, 5, 2], "<i8"), "node id 2 appears twice",
     lambda d: section_at(d, 0) + 32),
]


@pytest.mark.parametrize("kind, damage, named, where", SNAPSHOT_DAMAGE)
def test_verify_flags_every_damage_a_load_refuses(capsys, files, tmp_path, kind, damage, named, where):
    clean = files[kind].read_bytes()
    data = damage(clean)
    path = tmp_path / "damaged.snap"
    path.write_bytes(data)
    load = core.CognitiveGraphEngine.load_snapshot if kind == "graph" else Index.load_snapshot
    with pytest.raises(OSError):
        load(str(path))
    status, out, _ = run(capsys, "verify", path)
    assert status == 1, out
    assert named in out
    assert out.endswith(f"(at byte offset {where(data)})\n")


def test_graph_layout_the_damage_table_assumes(files):
    """The graph damage above edits the lists of this fixture: node order
    1, 2, 3, 5, -7 with 2, 2, 2, 1, 1 edges (the fixture's edges both ways)."""
    data = files["graph"].read_bytes()
    ids_offset, _, _ = sections(data)[0]
    sizes_offset, _, _ = sections(data)[1]
    assert list(np.frombuffer(data, "<i8", 5, ids_offset)) == [1, 2, 3, 5, -7]
    assert list(np.frombuffer(data, "<u4", 5, sizes_offset)) == [2, 2, 2, 1, 1]


def test_a_wrong_id_map_is_flagged_though_a_read_load_rebuilds_it(capsys, files, tmp_path):
    data = files["snap"].read_bytes()
    offset, length, _ = sections(data)[8]
    links = np.frombuffer(data, "<u8", length // 8, offset).copy()
    links[2] = 0  # row 2 repeats id 1 of row 0: its link must say so
    path = tmp_path / "map.snap"
    path.write_bytes(with_section(data, 8, links.tobytes()))
    again = Index.load_snapshot(str(path))
    assert [a[0] for a in again.get_anchors([1])] == [1, 1, 1]
    status, out, _ = run(capsys, "verify", path)
    assert status == 1 and "id map: the link of row 2 is wrong" in out
    assert out.endswith(f"(at byte offset {offset + 16})\n")


def test_row_checksums_are_checked_against_the_rows(capsys, files, tmp_path):
    """Rows and block checksums that each match their section's checksum but
    not each other: a read load takes them, a mapped one fails the first
    call that reads the rows; verify names the block."""
    data = files["snap"].read_bytes()
    path = tmp_path / "sums.snap"
    path.write_bytes(with_section(data, 16, struct.pack("<I", crc32c(b"other rows"))))
    Index.load_snapshot(str(path))
    with pytest.raises(OSError):
        Index.load_snapshot(str(path), mmap=True).search_similar_vectors(np.ones(DIM, dtype=np.float32), 1)
    status, out, _ = run(capsys, "verify", path)
    assert status == 1 and "row checksum of block 0 (rows 0 to 7)" in out
    assert out.endswith(f"(at byte offset {section_at(data, 0)})\n")


# ---- JSON index files ----


def anchor(i=1, vector="[1.0,0.0]", description='""', importance="1.0", tags='""'):
    return f'{{"id":{i},"vector":{vector},"description":{description},"importance":{importance},"tags":{tags}}}'


GOOD = anchor()
# (file text, what verify names, the text before the damage)
JSON_DAMAGE = [
    ("", "EOF while parsing a value", ""),
    ("  {}", "must hold one JSON array", "  "),
    (f"[{GOOD},]", "trailing comma", f"[{GOOD},"),
    (f"[{GOOD} {GOOD}]", "expected `,` or `]`", f"[{GOOD} "),
    (f"[{GOOD}] x", "trailing characters", f"[{GOOD}] "),
    (f"[{GOOD}", "EOF while parsing a list", f"[{GOOD}"),
    ('[{"id":1,"vector":[1.0', "EOF while parsing an anchor", '[{"id":1,"vector":[1.0'),
    ("[1]", "an anchor must be an object", "["),
    ('[{"id":1,"vector":[1.0,0.0],"description":"","importance":1.0}]', "missing field `tags`", "["),
    (f'[{GOOD[:-1]},"id":2}}]', "duplicate field `id`", "["),
    (f"[{GOOD},{anchor(i='1.5')}]", "invalid type: floating point `1.5`, expected i64", f"[{GOOD},"),
    (f"[{anchor(i=2**63)}]", f"invalid value: integer `{2**63}`", "["),
    (f"[{anchor(i='-0')}]", "invalid type: floating point `-0.0`", "["),
    (f"[{anchor(i=2**64)}]", "invalid type", "["),
    (f"[{GOOD},{anchor(vector='[1.0]')}]", "vector of 1 elements, expected 2", f"[{GOOD},"),
    (f"[{anchor(vector='[]')}]", "an empty vector", "["),
    (f'[{anchor(vector="[1.0,true]")}]', "invalid type: boolean `true`, expected f32", "["),
    (f'[{anchor(vector="[1e400,0.0]")}]', "number out of range", "["),
    (f'[{anchor(importance="-1e309")}]', "number out of range", "["),
    (f'[{anchor(vector="[1.0,NaN]")}]', "expected value", "["),
    (f'[{anchor(vector="[01,0.0]")}]', "JSON syntax", '[{"id":1,"vector":[0'),
    (f'[{anchor(description=chr(34) + chr(92) + "udc00" + chr(34))}]', "lone surrogate", "["),
    (f'[{anchor(tags=chr(34) + chr(92) + "ud800x" + chr(34))}]', "lone surrogate", "["),
    (f'[{anchor(description=chr(34) + "a" + chr(10) + chr(34))}]', "JSON syntax: Invalid control character",
     '[{"id":1,"vector":[1.0,0.0],"description":"a'),
    (f'[{anchor(description=chr(34) + chr(92) + "x" + chr(34))}]', "JSON syntax: Invalid \\escape",
     '[{"id":1,"vector":[1.0,0.0],"description":"'),
    (f'[{anchor(description=12)}]', "invalid type: integer `12`, expected a string", "["),
    (f'[{GOOD[:-1]},"extra":{"[" * 130}{"]" * 130}}}]', "recursion limit exceeded",
     f'[{GOOD[:-1]},"extra":{"[" * 126}'),
    (f'[{GOOD[:-1]},"extra":[1e999]}}]', "number out of range", "["),
    ("[[1,[1.0,0.0],\"\",1.0]]", "invalid length 4", "["),
    ("[[1,[1.0,0.0],\"\",1.0,\"\",6]]", "trailing characters", "["),
]


@pytest.mark.parametrize("text, named, before", JSON_DAMAGE)
def test_verify_flags_every_json_file_a_load_refuses(capsys, tmp_path, text, named, before):
    path = tmp_path / "damaged.json"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(OSError):
        Index.load_index(str(path), 2)
    status, out, _ = run(capsys, "verify", path)
    assert status == 1, out
    assert named in out
    assert out.endswith(f"(at byte offset {len(before.encode())})\n")


def test_verify_flags_bytes_that_are_not_utf8(capsys, tmp_path):
    path = tmp_path / "bytes.json"
    data = f'[{anchor(description=chr(34) + "ab" + chr(34))}]'.encode()
    data = data.replace(b'"ab"', b'"a\xc0\xafb"')  # an overlong '/'
    path.write_bytes(data)
    with pytest.raises(OSError):
        Index.load_index(str(path), 2)
    status, out, _ = run(capsys, "verify", path)
    where = data.index(b"\xc0")
    assert status == 1 and "not valid UTF-8" in out and out.endswith(f"(at byte offset {where})\n")


# Files a load takes, with what their numbers are as float32: the module's
# reader rounds each number to the nearest double, then to float32; an
# integer within 64 bits goes straight to float32.
TRICKY_NUMBERS = [
    ("1.00000005960464477539062500001", np.float32(1.0)),  # above a midpoint only in the 30th digit
    (str(2**60 + 2**36 + 1), np.float32(2.0**60 + 2.0**37)),  # a double would round to the midpoint
    ("-0", np.float32(-0.0)),
    ("1e-400", np.float32(0.0)),
    ("null", np.float32("nan")),
    ("1.4e-45", np.float32(1e-45)),
    ("3.4028235677973366e38", np.float32(np.inf)),  # beyond float32, within double
    ("0." + "0" * 40 + "1" + "0" * 900, np.float32(1e-41)),
    (str(2**70), np.float32(2.0**70)),
]


@pytest.mark.parametrize("number, expected", TRICKY_NUMBERS)
def test_numbers_read_as_the_module_reads_them(capsys, tmp_path, number, expected):
    text = "[" + anchor(vector=f"[{number},1.0]", importance=number) + ',[7, [0.5, 2], "", null, ""]]'
    source = tmp_path / "tricky.json"
    source.write_text(text)
    module = Index.load_index(str(source), 2)
    assert np.float32(module.get_anchors([1])[0][2]).tobytes() == expected.tobytes()
    status, out, _ = run(capsys, "convert", source, tmp_path / "tricky.snap")
    assert status == 0, out
    data = (tmp_path / "tricky.snap").read_bytes()
    offset, _, _ = sections(data)[2]
    assert np.frombuffer(data, "<f4", 1, offset).tobytes() == expected.tobytes()
    # The vectors: normalised by the reference, the module's stored rows.
    module.save_snapshot(str(tmp_path / "module.snap"))
    theirs = (tmp_path / "module.snap").read_bytes()
    ours = np.frombuffer(data, "<f4", 4, sections(data)[0][0]).reshape(2, 2)
    assert normalize_rows(ours).tobytes() == theirs[sections(theirs)[0][0]:][:16]


def test_json_a_load_accepts_is_accepted(capsys, tmp_path):
    path = tmp_path / "odd.json"
    path.write_text(' \n[ {"tags":"t", "extra": {"a": [1, {"b": null}], "a": "\\ud83d\\ude00"},'
                    ' "vector": [ 1 , -0.0e0, 2E-1 ], "id": -9223372036854775808, "importance": null,'
                    ' "description": "\\u00e9\\/"}\r\n, [2, [0.5, 0.25, 1], "x", 3, ""] ]\t')
    Index.load_index(str(path), 3)
    status, out, _ = run(capsys, "verify", path)
    assert (status, out) == (0, "OK: JSON index file, 2 anchors of dimension 3\n")
    status, out, _ = run(capsys, "verify", path, "--dim", 4)
    assert status == 1 and "vector of 3 elements, expected 4" in out


# Random edits of small files: verify flags exactly the files a load refuses
# (a snapshot whose id map alone is wrong counts as flagged and taken).
FUZZ_JSON = ('[{"id":1,"vector":[1.0,-0.5e-3],"description":"a\\u00e9\\"\\n","importance":0.5,"tags":""},'
             '[2,[3,null],"\\ud83d\\ude00",1,"x"],{"x":[{"y":[true,false,null,"s"]}],"tags":"",'
             '"importance":1e2,"description":"","vector":[0,1],"id":-3}]')
FUZZ_BYTES = list(b'[]{}",:\\ 0123456789.eE+-nultrfasx\n') + [0xC3, 0xA9, 0xFF, 0x80, 0x01]


def edited_json(rng):
    data = bytearray(FUZZ_JSON.encode())
    for _ in range(rng.integers(1, 4)):
        i = int(rng.integers(len(data)))
        choice = rng.integers(3)
        if choice == 0:
            data[i] = FUZZ_BYTES[rng.integers(len(FUZZ_BYTES))]
        elif choice == 1:
            del data[i]
        else:
            data.insert(i, FUZZ_BYTES[rng.integers(len(FUZZ_BYTES))])
    return bytes(data)


def edited_snapshot(rng, data):
    table = sections(data)
    if rng.integers(2):
        fields = [16, 32, 40, 48, 56, 64] + [entry(i) + k for i in range(len(table)) for k in (0, 8)]
        at = fields[rng.integers(len(fields))]
        old = struct.unpack_from("<Q", data, at)[0]
        new = [0, 1, old + 1, max(old - 1, 0), old + 64, max(old - 64, 0), 2 * old, old + 8][rng.integers(8)]
        return with_header(data, at, "<Q", new % 2**64)
    section = int(rng.choice([i for i, (_, length, _) in enumerate(table) if length]))
    offset, length, _ = table[section]
    body = bytearray(data[offset:offset + length])
    body[rng.integers(length)] = [0, 1, 0xFF, 0x80, 0xC3, 7][rng.integers(6)]
    return with_section(data, section, bytes(body))


@pytest.mark.parametrize("kind", ["json", "snap", "snap13", "snap16", "graph", "compact"])
def test_random_damage_is_flagged_exactly_when_a_load_refuses(capsys, files, tmp_path, kind):
    rng = np.random.default_rng(2024)
    path = tmp_path / f"edited.{'json' if kind == 'json' else 'snap'}"
    clean = None if kind == "json" else files[kind].read_bytes()
    load = {"json": lambda p: Index.load_index(p, 2), "graph": core.CognitiveGraphEngine.load_snapshot}.get(
        kind, Index.load_snapshot)
    refused = 0
    for _ in range(150 if kind != "compact" else 20):
        path.write_bytes(edited_json(rng) if clean is None else edited_snapshot(rng, clean))
        try:
            load(str(path))
            taken = True
        except OSError:
            taken = False
        status, out, _ = run(capsys, "verify", path)
        if taken and "row checksum of block" in out:
            # Rows edited, their section's checksum made right: a read load
            # takes them, a mapped one refuses them when they are read.
            with pytest.raises(OSError):  # a save reads every row
                Index.load_snapshot(str(path), mmap=True).save_snapshot(str(tmp_path / "saved.snap"))
            taken = False
        assert (status == 0 or "id map:" in out) == taken, (path.read_bytes(), out)
        refused += not taken
    assert refused > 0


# ---- conversion ----


def test_json_to_snapshot_to_json_keeps_the_bytes(capsys, files, tmp_path):
    snap, back = tmp_path / "a.snap", tmp_path / "b.json"
    assert run(capsys, "convert", files["json"], snap)[0] == 0
    assert run(capsys, "convert", snap, back)[0] == 0
    assert back.read_bytes() == files["json"].read_bytes()
    # The snapshot holds what the module's own snapshot of that file holds,
    # its id map included (a mapped load takes it unchecked).
    ours, theirs = snap.read_bytes(), files["snap"].read_bytes()
    for i in range(7):
        assert ours[sections(ours)[i][0]:][:sections(ours)[i][1]] == theirs[sections(theirs)[i][0]:][
            :sections(theirs)[i][1]]
    mapped = Index.load_snapshot(str(snap), mmap=True)
    reference = Index.load_snapshot(str(files["snap"]))
    for ids in ([1], [2, 40], [2**63], [2**64 - 5], [3]):
        assert mapped.get_anchors(ids) == reference.get_anchors(ids)
        assert mapped.search_among(np.ones(DIM), 8, ids) == reference.search_among(np.ones(DIM), 8, ids)
    assert run(capsys, "verify", snap)[0] == 0


def wrapping_seeds(ids, slots):
    """Seeds under which two of the ids share the last slot as their home,
    so that the second one's probe wraps to the first slots."""
    for seed in range(1, 100000):
        homes = keyed_hash(np.unique(ids), seed, 0) & np.uint64(slots - 1)
        if np.count_nonzero(homes == slots - 1) >= 2:
            return seed, 0
    raise AssertionError("no seeds found")


@pytest.mark.parametrize("wrap", [False, True])
def test_the_id_map_written_serves_a_mapped_load(capsys, tmp_path, monkeypatch, wrap):
    """A mapped load takes the id map as it is: every look-up through the
    map the command line builds (repeated ids; a probe run that wraps past
    the last slot) finds exactly the rows the module's own index finds."""
    rng = np.random.default_rng(13)
    ids = rng.permutation(np.concatenate([np.arange(-1024, 1024), rng.integers(-1024, 1024, 952)]))
    if wrap:
        seeds = wrapping_seeds(ids, 4096)
        monkeypatch.setattr(_id_map, "random_seeds", lambda: seeds)
    index = Index(4, 0)
    index.insert_anchors([int(i) % 2**64 for i in ids], rng.standard_normal((len(ids), 4)).astype(np.float32),
                         [""] * len(ids))
    index.persist_index(str(tmp_path / "ids.json"))
    assert run(capsys, "convert", tmp_path / "ids.json", tmp_path / "ids.snap")[0] == 0
    mapped = Index.load_snapshot(str(tmp_path / "ids.snap"), mmap=True)
    asked = [i % 2**64 for i in range(-1030, 1030)] + [2**63]
    assert [mapped.get_anchors([i]) for i in asked] == [index.get_anchors([i]) for i in asked]
    assert run(capsys, "verify", tmp_path / "ids.snap")[0] == 0


@pytest.mark.parametrize("kind", ["snap", "snap9", "snap13", "snap16", "compact"])
def test_snapshot_to_json_is_the_modules_own_file(capsys, files, tmp_path, kind):
    ours, theirs = tmp_path / "ours.json", tmp_path / "theirs.json"
    assert run(capsys, "convert", files[kind], ours)[0] == 0
    Index.load_snapshot(str(files[kind])).persist_index(str(theirs))
    assert ours.read_bytes() == theirs.read_bytes()


def test_every_float32_bit_pattern_round_trips(capsys, files, tmp_path):
    """Random bits, subnormals and the extremes: snapshot -> JSON -> snapshot
    keeps every finite float (NaN and the infinities are written null), and
    the search's score text is the index file's text of each float."""
    data = files["snap"].read_bytes()
    offset, length, _ = sections(data)[0]
    bits = np.random.default_rng(5).integers(0, 2**32, length // 4, dtype=np.uint64).astype(np.uint32)
    bits[:8] = [1, 0x007FFFFF, 0x7F7FFFFF, 0x80000000, 0x00800000, 0x3F800001, 0x7FC00000, 0xFF800000]
    values = bits.view(np.float32)
    source = tmp_path / "bits.snap"
    source.write_bytes(with_vectors(data, values.tobytes()))
    assert run(capsys, "convert", source, tmp_path / "bits.json")[0] == 0
    assert run(capsys, "convert", tmp_path / "bits.json", tmp_path / "again.snap")[0] == 0
    again = (tmp_path / "again.snap").read_bytes()
    kept = np.frombuffer(again, "<f4", len(values), sections(again)[0][0])
    finite = np.isfinite(values)
    assert kept[finite].tobytes() == values[finite].tobytes() and np.isnan(kept[~finite]).all()
    written = re.findall(r'"vector":\[([^\]]*)\]', (tmp_path / "bits.json").read_text())
    texts = ",".join(written).split(",")
    more = np.random.default_rng(6).integers(0, 2**32, 20000, dtype=np.uint64).astype(np.uint32).view(np.float32)
    for value, text in zip(np.concatenate([values, more]), texts + module_texts(more, tmp_path)):
        assert float32_text(value) == text


def module_texts(values, folder):
    """The index file's text of each float, written by the module."""
    index = Index(len(values), 0)
    index.insert_vector(1, np.ones(len(values), dtype=np.float32))
    index.save_snapshot(str(folder / "one.snap"))
    data = (folder / "one.snap").read_bytes()
    (folder / "one.snap").write_bytes(with_vectors(data, values.astype("<f4").tobytes()))
    Index.load_snapshot(str(folder / "one.snap")).persist_index(str(folder / "one.json"))
    return re.search(r'"vector":\[([^\]]*)\]', (folder / "one.json").read_text()).group(1).split(",")


def test_a_failed_conversion_leaves_the_target(capsys, files, tmp_path):
    target = tmp_path / "keep.json"
    target.write_text("old")
    damaged = tmp_path / "damaged.snap"
    damaged.write_bytes(flip(files["snap"].read_bytes(), section_at(files["snap"].read_bytes(), 1)))
    status, out, _ = run(capsys, "convert", damaged, target)
    assert status == 1 and "section 1 (ids) checksum" in out
    assert target.read_text() == "old" and sorted(os.listdir(tmp_path)) == ["damaged.snap", "keep.json"]


# ---- search ----


def test_search_matches_the_module(capsys, files, tmp_path):
    queries = np.random.default_rng(11).standard_normal((5, DIM)).astype(np.float32)
    np.save(tmp_path / "q.npy", queries)
    expected = {
        "snap": Index.load_snapshot(str(files["snap"])).batch_search_similar_vectors(queries, 3),
        "json": Index.load_index(str(files["json"]), DIM).batch_search_similar_vectors(queries, 3),
    }
    for kind, results in expected.items():
        status, out, _ = run(capsys, "search", files[kind], "--query-file", tmp_path / "q.npy", "--k", 3)
        assert status == 0
        lines = out.splitlines()
        assert len(lines) == len(queries)
        for line, pairs in zip(lines, results):
            got = json.loads(line)
            assert [i for i, _ in got] == [i for i, _ in pairs]
            texts = re.findall(r"\[-?\d+,([^\[\]]+)\]", line)
            for text, (_, score) in zip(texts, pairs):
                assert np.float32(text) == np.float32(score)  # reads back as the same float32
                assert len(text.strip("-0.")) <= len(repr(np.float32(score)).strip("-0."))
    # One query as a vector of its own, and the notice kept off the results.
    np.save(tmp_path / "one.npy", np.full(DIM, 0.42, dtype=np.float32))
    status, out, _ = run(capsys, "search", files["snap"], "--query-file", tmp_path / "one.npy", "--k", 1)
    assert status == 0 and len(json.loads(out)) == 1


# ---- the front: help, usage errors, progress ----


@pytest.mark.parametrize("argv", [
    [], ["frobnicate"], ["info"], ["search", "x.snap", "--k", "3"], ["convert", "a.json"],
    ["verify", "x.json", "--dim", "0"], ["verify", "no/such/file.json"],
])
def test_usage_errors_exit_with_2(capsys, argv):
    with pytest.raises(SystemExit) as stop:
        raise SystemExit(main(argv))
    assert stop.value.code == 2
    assert "error" in capsys.readouterr().err


def test_kinds_the_commands_do_not_take(capsys, files, tmp_path):
    assert run(capsys, "convert", files["graph"], tmp_path / "g.json")[0] == 2
    full = tmp_path / "full"
    full.mkdir()
    (full / "x").write_text("")
    status, _, err = run(capsys, "convert", files["json"], full)
    assert status == 2 and "missing or empty" in err
    for command in ("info", "verify"):
        status, _, err = run(capsys, command, full)
        assert status == 2 and "not a store directory" in err
    (tmp_path / "empty.npy").write_bytes(b"")
    status, _, err = run(capsys, "search", files["snap"], "--query-file", tmp_path / "empty.npy", "--k", 1)
    assert status == 2 and "cannot read the queries" in err
    np.save(tmp_path / "q.npy", np.ones((1, DIM + 1), dtype=np.float32))
    status, _, err = run(capsys, "search", files["snap"], "--query-file", tmp_path / "q.npy", "--k", 1)
    assert status == 2 and "q.npy" in err
    empty = tmp_path / "empty.json"
    empty.write_text("[]")
    assert run(capsys, "convert", empty, tmp_path / "e.snap")[0] == 2
    assert run(capsys, "convert", empty, tmp_path / "e.snap", "--dim", 3)[0] == 0
    assert Index.load_snapshot(str(tmp_path / "e.snap")).size() == 0


@pytest.mark.parametrize("command", ["info", "verify", "convert", "search"])
def test_every_subcommand_has_help(capsys, command):
    with pytest.raises(SystemExit) as stop:
        main([command, "--help"])
    assert stop.value.code == 0
    assert "usage: tovi-memory " + command in capsys.readouterr().out


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream, shown", [(io.StringIO(), False), (Terminal(), True)])
def test_progress_only_on_a_terminal(capsys, files, tmp_path, monkeypatch, stream, shown):
    monkeypatch.setattr(_progress, "THRESHOLD_BYTES", 0)
    monkeypatch.setattr(sys, "stderr", stream)
    assert run(capsys, "convert", files["json"], tmp_path / "p.snap")[0] == 0
    assert ("100%" in stream.getvalue()) == shown
    assert shown or stream.getvalue() == ""


def test_python_dash_m_runs_the_command_line(files, tmp_path):
    damaged = tmp_path / "d.snap"
    damaged.write_bytes(files["snap"].read_bytes()[:-1])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-m", "tovi_memory_cli", "verify", str(damaged)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1 and done.stderr == ""
    assert done.stdout.startswith("DAMAGED: file length")


# ---- store directories ----


@pytest.fixture
def store(tmp_path, files):
    """An index store: a checkpoint of three anchors (records 1, 2), then
    two journal records (3, 4)."""
    folder = tmp_path / "store"
    index = Index.open(str(folder), DIM)
    ids, vectors, descriptions, tags = anchors_with_everything()
    ids = [i % 2**64 for i in ids]
    index.insert_anchors(ids[:2], vectors[:2], descriptions[:2])
    index.insert_anchors(ids[2:3], vectors[2:3], descriptions[2:3])
    index.checkpoint()
    index.insert_anchors(ids[3:5], vectors[3:5], descriptions[3:5])
    index.remove_vectors([1])
    index.close()
    return folder


def journal_records(folder):
    """[(offset, length), ...] of the journal's records."""
    data = (folder / "journal").read_bytes()
    at, out = 40, []
    while at < len(data):
        length = struct.unpack_from("<I", data, at)[0] + 20
        out.append((at, length))
        at += length
    return out


def test_info_and_verify_on_a_store(capsys, store):
    status, out, _ = run(capsys, "info", store)
    records = journal_records(store)
    size = os.path.getsize(store / "journal")
    assert status == 0 and len(records) == 2
    for line in ["kind: store directory", "store of: index", f"dimension: {DIM}",
                 "checkpoint: anchors: 3, up to record 2", f"journal: {size} bytes, 2 records (from record 3)",
                 "last record: 4", "writer: none"]:
        assert line in out
    assert run(capsys, "verify", store)[:2] == (
        0, f"OK: store directory, index of dimension {DIM}, checkpoint up to record 2, 2 journal records, "
           "last record 4\n")
    writer = Index.open(str(store), DIM)
    assert "writer: holds the lock" in run(capsys, "info", store)[1]
    writer.close()
    # The probe let go at once: a writer opens after it.
    assert "writer: none" in run(capsys, "info", store)[1]
    Index.open(str(store), DIM).close()


def test_a_graph_store_and_its_checkpoint_field(capsys, tmp_path):
    folder = tmp_path / "graph"
    graph = core.CognitiveGraphEngine.open(str(folder))
    graph.batch_add_connections([(1, 2, 0.5), (2, 3, 0.25)])
    graph.checkpoint()
    graph.batch_add_connections([(3, 4, 1.0)])
    graph.close()
    status, out, _ = run(capsys, "info", folder)
    assert status == 0 and "store of: graph" in out and "nodes: 3, edges: 4, up to record 1" in out
    assert run(capsys, "verify", folder)[0] == 0
    # Field 11 of the checkpoint (1 here) is the store's: a load ignores it.
    core.CognitiveGraphEngine.load_snapshot(str(folder / "checkpoint.snap"))
    assert run(capsys, "verify", folder / "checkpoint.snap")[0] == 0


def torn(folder, records):
    with open(folder / "journal", "ab") as f:
        f.write(struct.pack("<IIQ", 100, 1, 5) + b"half a write")


def flipped_record(index):
    def damage(folder, records):
        at, _ = records[index]
        data = bytearray((folder / "journal").read_bytes())
        data[at + 20] ^= 1
        (folder / "journal").write_bytes(bytes(data))
    return damage


def journal_header_field(at, value):
    def damage(folder, records):
        data = bytearray((folder / "journal").read_bytes())
        struct.pack_into("<Q", data, at, value)
        struct.pack_into("<I", data, 32, crc32c(bytes(data[:32])))
        (folder / "journal").write_bytes(bytes(data))
    return damage


def foreign_record(folder, records):
    """A record whose frame checks but whose kind no write has."""
    frame = struct.pack("<IIQ", 0, 99, 5)
    with open(folder / "journal", "ab") as f:
        f.write(frame + struct.pack("<I", crc32c(frame)))


def damaged_checkpoint(folder, records):
    data = (folder / "checkpoint.snap").read_bytes()
    (folder / "checkpoint.snap").write_bytes(flip(data, section_at(data, 1)))


@pytest.mark.parametrize("damage, status, named", [
    (torn, 0, "note: the journal ends in a torn record of 28 bytes"),
    (flipped_record(1), 0, "note: the journal ends in a torn record"),  # the last record: a torn end
    (flipped_record(0), 1, "journal: record 3 damaged"),
    (journal_header_field(16, DIM + 1), 1, "journal: dimension 7"),
    (journal_header_field(24, 4), 1, "journal: starts at record 4, after the checkpoint's 2"),
    (lambda folder, records: (folder / "journal").write_bytes(b"TOVIJRNL" + bytes(8)), 1, "not a journal"),
    (damaged_checkpoint, 1, "checkpoint.snap: section 1 (ids) checksum"),
    (foreign_record, 1, "journal: the module's open refuses it"),
])
def test_verify_a_store_as_an_open_recovers_it(capsys, store, damage, status, named):
    damage(store, journal_records(store))
    got, out, _ = run(capsys, "verify", store)
    assert got == status and named in out, out
    if status == 0:
        Index.open(str(store), DIM, read_only=True)
    else:
        with pytest.raises(OSError):
            Index.open(str(store), DIM, read_only=True)


def test_random_journal_damage_is_flagged_exactly_when_an_open_refuses(capsys, store):
    rng = np.random.default_rng(29)
    clean = (store / "journal").read_bytes()
    outcomes = set()
    for _ in range(120):
        data = bytearray(clean)
        at = int(rng.integers(len(data)))
        choice = rng.integers(3)
        if choice == 0:
            data[at] ^= 1 << int(rng.integers(8))
        elif choice == 1:
            del data[at:]
        else:
            data[at:at] = bytes([int(rng.integers(256))])
        (store / "journal").write_bytes(bytes(data))
        try:
            Index.open(str(store), DIM, read_only=True)
            taken = True
        except OSError:
            taken = False
        status, out, _ = run(capsys, "verify", store)
        assert (status == 0) == taken, (bytes(data), out)
        outcomes.add((taken, "note:" in out))
    assert {(True, True), (False, False)} <= outcomes  # torn tails taken, damage refused


def test_search_a_store_as_the_module_does(capsys, store, tmp_path):
    queries = np.random.default_rng(12).standard_normal((3, DIM)).astype(np.float32)
    np.save(tmp_path / "q.npy", queries)
    expected = Index.open(str(store), DIM, read_only=True).batch_search_similar_vectors(queries, 3)
    status, out, _ = run(capsys, "search", store, "--query-file", tmp_path / "q.npy", "--k", 3)
    assert status == 0
    assert [[i for i, _ in json.loads(line)] for line in out.splitlines()] == [[i for i, _ in r] for r in expected]
    assert "writer: none" in run(capsys, "info", store)[1]


def columns(path):
    """Every section but the id map's (whose seeds are drawn anew) of a
    snapshot file."""
    data = path.read_bytes()
    return [data[o:o + n] for i, (o, n, _) in enumerate(sections(data)) if i not in (7, 8)]


def test_conversions_to_and_from_a_store_keep_the_bits_and_times(capsys, files, store, tmp_path):
    # A snapshot -> a store -> a snapshot: the same columns, times included.
    assert run(capsys, "convert", files["snap"], tmp_path / "new")[0] == 0
    assert sorted(os.listdir(tmp_path / "new")) == ["checkpoint.snap", "journal", "lock"]
    opened = Index.open(str(tmp_path / "new"), DIM)
    opened.insert_vector(99, np.ones(DIM, dtype=np.float32))  # a writer goes on from the files
    opened.close()
    assert run(capsys, "convert", files["snap"], tmp_path / "again", "--to", "store")[0] == 0
    assert run(capsys, "convert", tmp_path / "again", tmp_path / "back.snap")[0] == 0
    assert columns(tmp_path / "back.snap") == columns(files["snap"])
    # A store with a journal: what the module's own open holds.
    assert run(capsys, "convert", store, tmp_path / "store.snap")[0] == 0
    Index.open(str(store), DIM, read_only=True).save_snapshot(str(tmp_path / "theirs.snap"))
    assert columns(tmp_path / "store.snap") == columns(tmp_path / "theirs.snap")
    # JSON -> a store -> JSON keeps the bytes; the anchors are timed at the
    # JSON file's modification time, never read.
    assert run(capsys, "convert", files["json"], tmp_path / "fromjson")[0] == 0
    assert run(capsys, "convert", tmp_path / "fromjson", tmp_path / "back.json")[0] == 0
    assert (tmp_path / "back.json").read_bytes() == files["json"].read_bytes()
    data = (tmp_path / "fromjson" / "checkpoint.snap").read_bytes()
    (created, _, _), (last, _, _), (counts, _, _) = sections(data)[13:16]
    assert set(np.frombuffer(data, "<f8", 8, created)) == set(np.frombuffer(data, "<f8", 8, last)) == {
        os.stat(files["json"]).st_mtime}
    assert not np.frombuffer(data, "<u8", 8, counts).any()
