"""Reading index files: lengths of vectors longer than the dimension, member
names of any length, a decimal tie decided by a far dropped digit, and the
memory a hostile file may take."""

import json
import os
import subprocess
import sys
import textwrap
from fractions import Fraction

import numpy as np
import pytest

import tovi_memory_core as core

S = core.SemanticVectorIndex
MODULE_DIR = os.path.dirname(core.__file__)
SANITIZED = bool(os.environ.get("TOVI_EXPECT_SANITIZED"))


def anchor_text(anchor_id, vector_text, extra=""):
    return ('{"id":%d,"vector":%s,"description":"","importance":1,"tags":""%s}' % (anchor_id, vector_text, extra))


def wrong_length(anchor_id, dim, length):
    return f"加载失败: 锚点 {anchor_id} 的向量维度不正确: 期望 {dim}, 实际 {length}"


def element_texts(count):
    # Every shape the reader meets: the writer's own, and longer or spaced ones
    # that leave its fast loop.
    shapes = ["0.5", "-1", "1e-7", " 2.5", "\n3", "0.12345678901234567890123", "null", "7"]
    return [shapes[i % len(shapes)] for i in range(count)]


@pytest.mark.parametrize("dim, length", [(3, 4), (3, 6), (1, 1000), (4, 100_000), (2, 0)])
def test_a_longer_vector_is_counted_to_its_end(tmp_path, dim, length):
    path = tmp_path / "index.json"
    body = "[" + ",".join(element_texts(length)) + "]"
    path.write_text("[" + anchor_text(1, "[1,0]" if dim == 2 else "[" + ",".join(["1"] * dim) + "]") + ",\n" +
                    anchor_text(5, body) + "]")
    with pytest.raises(OSError) as caught:
        S.load_index(str(path), dim)
    assert str(caught.value) == wrong_length(5, dim, length)


def test_a_fault_after_a_long_vector_still_wins(tmp_path):
    path = tmp_path / "index.json"
    path.write_text("[" + anchor_text(1, "[" + ",".join(["0.5"] * 5000) + "]") + ",\n 01]")
    with pytest.raises(OSError) as caught:
        S.load_index(str(path), 3)
    assert str(caught.value) == "加载失败: 反序列化失败\n\nCaused by:\n    invalid number at line 2 column 3"


@pytest.mark.parametrize("key", ["x" * 12, "descriptionX", "id" * 100_000, "vector\\u0000" + "v" * 3_000_000])
def test_long_member_names_are_skipped_like_short_ones(tmp_path, key):
    path = tmp_path / "index.json"
    path.write_text("[" + anchor_text(9, "[3,4]", ',"%s":{"a":[1,"b"]}' % key) + "]")
    index = S.load_index(str(path), 2)
    assert index.get_anchors([9]) == [(9, "", 1.0, "")]


@pytest.mark.parametrize("text, fault", [
    ('"id' + "x" * 3_000_000 + '\\q":1', "invalid escape"),
    ('"' + "x" * 3_000_000 + '\xff":1', "invalid unicode code point"),
    ('"' + "x" * 3_000_000 + '\\ud800":1', "unexpected end of hex escape"),
])
def test_a_long_member_name_is_checked_to_its_end(tmp_path, text, fault):
    path = tmp_path / "index.json"
    path.write_bytes(("[{" + text + "}]").encode("utf-8", "surrogateescape").replace(b"\xc3\xbf", b"\xff"))
    with pytest.raises(OSError, match="反序列化失败\n\nCaused by:\n    " + fault + " at line 1 column"):
        S.load_index(str(path), 2)


def test_a_tie_is_broken_by_a_nonzero_digit_far_behind_the_kept_ones(tmp_path):
    # 1 + 2^-24 is halfway between two floats; + 2^-53 is halfway between two
    # doubles. A non-zero digit 1,000 places later, followed by zeros, puts the
    # number above that double midpoint: the double rounds up, and the float
    # with it. Lost, the double would tie to even and the float to 1.0.
    tie = Fraction(1) + Fraction(1, 2**24) + Fraction(1, 2**53)
    digits = str(tie.numerator * 5**53)
    tie_text = digits[0] + "." + digits[1:]
    assert Fraction(tie_text) == tie
    text = tie_text + "0" * 1000 + "1" + "0" * 10
    expected = np.float32(float(text))  # the interpreter's correctly rounded double, then float32
    assert expected == np.float32(1 + 2**-23) and np.float32(float(tie_text)) == np.float32(1.0)
    path = tmp_path / "index.json"
    path.write_text('[{"id":1,"vector":[1],"description":"","importance":%s,"tags":""}]' % text)
    [(_, _, importance, _)] = S.load_index(str(path), 1).get_anchors([1])
    assert importance == float(expected)


def write_hostile(path, kind, size):
    """A file of about `size` bytes: one vector of size/4 elements, or one
    unknown member whose name is `size` bytes long."""
    chunk = 1 << 20
    with open(path, "w") as f:
        if kind == "long vector":
            f.write('[{"id":1,"description":"","importance":1,"tags":"","vector":[0.5')
            piece = ",0.5" * (chunk // 4)
            for _ in range(size // len(piece)):
                f.write(piece)
            f.write("]}]")
            return 1 + (size // len(piece)) * (chunk // 4)
        f.write('[{"id":1,"vector":[1,0],"description":"","importance":1,"tags":"","')
        for _ in range(size // chunk):
            f.write("k" * chunk)
        f.write('":0}]')
        return None


@pytest.mark.timeout(360)
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps memory of its own")
@pytest.mark.parametrize("kind", ["long vector", "long member name"])
def test_a_hostile_file_costs_a_few_mib(tmp_path, kind):
    path = tmp_path / "hostile.json"
    length = write_hostile(path, kind, 200 << 20)
    code = textwrap.dedent(f"""
        import resource, sys
        sys.path.insert(0, {MODULE_DIR!r})
        import tovi_memory_core as core
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            print(core.SemanticVectorIndex.load_index({str(path)!r}, 2).size())
        except OSError as e:
            print(str(e))
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    outcome, growth_kib = out.stdout.rsplit("\n", 2)[:2]
    assert outcome == (wrong_length(1, 2, length) if length else "1")
    assert int(growth_kib) < 8 * 1024, f"peak memory grew by {int(growth_kib) / 1024:.1f} MiB"
