"""The JSON index file, read anchor by anchor with every check the module's
load makes.

Reading streams the file: a scan over the brackets and quotes (a regular
expression finds them, so the numbers in between cost nothing here) cuts the
top-level array into its anchors, and each anchor alone is then parsed by
the standard `json` module and checked against the anchor format: the
object form with the members id, vector, description, importance and tags
(any order, unknown members holding any value, each of the five once) or
the array form of those five values; ids within the signed 64-bit range;
numbers within double range; null as NaN; strings of valid UTF-8 without
lone surrogate escapes; nesting at most 128 deep; every vector of one
length. Memory is one anchor at a time.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass
from typing import Callable, Iterator

import numpy as np
import numpy.typing as npt

from ._damage import Damage
from ._float_text import int_to_float32

# Deepest nesting the module's reader follows, the top-level array included.
MAX_NESTING = 128
FIELDS = ("id", "vector", "description", "importance", "tags")
WHITESPACE = b" \t\r\n"
INT64_MIN, INT64_MAX, UINT64_MAX = -(2**63), 2**63 - 1, 2**64 - 1
# Integers whose double is not exact: rounded straight to float32 instead.
EXACT_IN_DOUBLE = 2**53
CHUNK = 8 << 20

STRUCTURE = re.compile(rb'[\[\]{}"\\]')
IN_STRING = re.compile(rb'["\\]')


@dataclass
class Anchor:
    id: int
    vector: npt.NDArray[np.float32]
    description: str
    importance: np.float32
    tags: str
    offset: int  # where the anchor starts in the file


class Pairs(list[tuple[str, object]]):
    """An object's members in file order (duplicates kept)."""


class NumberOutOfRange(Exception):
    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.text = text


class WideIntegers:
    """The integer literals of an anchor: `-0` is the float -0.0 and an
    integer beyond 64 bits a double, as the module reads them; ints beyond
    2^53 are noted, so that a vector holding one is rounded element by
    element."""

    def __init__(self) -> None:
        self.seen = False

    def __call__(self, text: str) -> int | float:
        digits = text.lstrip("-")
        if text == "-0":
            return -0.0
        if len(digits) > 310:
            raise NumberOutOfRange(text)
        n = int(text)
        if INT64_MIN <= n <= UINT64_MAX:
            if abs(n) > EXACT_IN_DOUBLE:
                self.seen = True
            return n
        try:
            return float(n)
        except OverflowError:
            raise NumberOutOfRange(text) from None


def reject_constant(text: str) -> object:
    raise ValueError(f"{text} is not JSON")


def describe(value: object) -> str:
    """A value as the messages name it."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return f"boolean `{str(value).lower()}`"
    if isinstance(value, int):
        return f"integer `{value}`"
    if isinstance(value, float):
        return f"floating point `{value!r}`"
    if isinstance(value, str):
        return f"string {json.dumps(value, ensure_ascii=False)}"
    if isinstance(value, Pairs):
        return "map"
    return "sequence"


class Source:
    """The file's bytes in a sliding buffer: `buf[pos]` is at file offset
    `base + pos`; bytes before `keep` stay while an anchor is cut out."""

    def __init__(self, read: Callable[[int], bytes], on_bytes: Callable[[int], None]) -> None:
        self.read = read
        self.on_bytes = on_bytes
        self.buf = b""
        self.base = 0
        self.pos = 0
        self.eof = False

    def more(self, keep: int) -> bool:
        """Reads the next chunk, dropping what lies before `keep`; False at
        the end of the file."""
        if self.eof:
            return False
        data = self.read(CHUNK)
        if not data:
            self.eof = True
            return False
        self.on_bytes(len(data))
        self.base += keep
        self.pos -= keep
        self.buf = self.buf[keep:] + data
        return True

    def offset(self, at: int | None = None) -> int:
        return self.base + (self.pos if at is None else at)

    def peek_after_whitespace(self) -> int | None:
        """The next byte that is not white space (not taken), None at the end."""
        while True:
            while self.pos < len(self.buf) and self.buf[self.pos] in WHITESPACE:
                self.pos += 1
            if self.pos < len(self.buf):
                return self.buf[self.pos]
            if not self.more(self.pos):
                return None


class AnchorReader:
    """Reads a JSON index file anchor by anchor."""

    def __init__(self, source: Source, dimension: int | None) -> None:
        self.source = source
        self.dimension = dimension
        self.count = 0

    def anchors(self) -> Iterator[Anchor]:
        src = self.source
        c = src.peek_after_whitespace()
        if c is None:
            raise Damage("EOF while parsing a value (an empty file)", src.offset())
        if c != ord("["):
            raise Damage("invalid type: the file must hold one JSON array of anchors", src.offset())
        src.pos += 1
        first = True
        while True:
            c = src.peek_after_whitespace()
            if c is None:
                raise Damage("EOF while parsing a list", src.offset())
            if c == ord("]"):
                src.pos += 1
                break
            if not first:
                if c != ord(","):
                    raise Damage("expected `,` or `]` between anchors", src.offset())
                src.pos += 1
                c = src.peek_after_whitespace()
                if c is None:
                    raise Damage("EOF while parsing a value", src.offset())
                if c == ord("]"):
                    raise Damage("trailing comma", src.offset())
            first = False
            if c not in (ord("{"), ord("[")):
                raise Damage("invalid type: an anchor must be an object or an array of five values", src.offset())
            yield self.anchor()
        if src.peek_after_whitespace() is not None:
            raise Damage("trailing characters after the array", src.offset())

    def cut(self) -> tuple[bytes, int]:
        """The bytes of the anchor at the cursor (a bracket or brace), up to
        its matching close, and its file offset."""
        src = self.source
        start = src.pos
        depth = 0
        in_string = False
        at = start
        while True:
            m = (IN_STRING if in_string else STRUCTURE).search(src.buf, at)
            if m is None or (m.group() == b"\\" and m.end() >= len(src.buf)):
                # Needs more bytes: the search resumes where it stopped.
                resume = len(src.buf) if m is None else m.start()
                if not src.more(start):
                    what = "a string" if in_string else "an anchor"
                    raise Damage(f"EOF while parsing {what}", src.offset(len(src.buf)))
                at = resume - start
                start = 0
                continue
            token = m.group()
            at = m.end()
            if token == b"\\":
                at += 1  # the escaped byte, whatever it is
            elif token == b'"':
                in_string = not in_string
            elif token in (b"[", b"{"):
                depth += 1
                if depth >= MAX_NESTING:
                    raise Damage("recursion limit exceeded (nesting deeper than 128)", src.offset(m.start()))
            else:
                depth -= 1
                if depth == 0:
                    src.pos = at
                    return src.buf[start:at], src.offset(start)

    def anchor(self) -> Anchor:
        raw, offset = self.cut()
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as error:
            raise Damage("invalid unicode code point (the text is not valid UTF-8)", offset + error.start) from None
        ints = WideIntegers()
        try:
            value = json.loads(text, parse_int=ints, parse_constant=reject_constant, object_pairs_hook=Pairs)
        except json.JSONDecodeError as error:
            at = offset + len(text[:error.pos].encode("utf-8"))
            raise Damage(f"JSON syntax: {error.msg}", at) from None
        except NumberOutOfRange as error:
            raise Damage(f"number out of range: {error.text[:40]}", offset + max(text.find(error.text), 0)) from None
        except ValueError as error:
            raise Damage(f"expected value ({error})", offset) from None
        anchor = self.check(value, offset, ints.seen)
        self.count += 1
        return anchor

    def check(self, value: object, offset: int, wide: bool) -> Anchor:
        fields: dict[str, object] = {}
        if isinstance(value, Pairs):
            for key, member in value:
                lone_surrogates(key, offset)
                if key in FIELDS:
                    if key in fields:
                        raise Damage(f"duplicate field `{key}`", offset)
                    fields[key] = member
                else:
                    check_unknown(member, offset)
            for name in FIELDS:
                if name not in fields:
                    raise Damage(f"missing field `{name}`", offset)
        else:
            assert isinstance(value, list)
            if len(value) < 5:
                raise Damage(f"invalid length {len(value)}, expected struct IntentAnchor with 5 elements", offset)
            if len(value) > 5:
                raise Damage("trailing characters (an anchor array of more than five values)", offset)
            fields = dict(zip(FIELDS, value))
        anchor_id = fields["id"]
        if type(anchor_id) is not int:
            raise Damage(f"invalid type: {describe(anchor_id)}, expected i64 (the id)", offset)
        if anchor_id > INT64_MAX:
            raise Damage(f"invalid value: integer `{anchor_id}`, expected i64 (the id)", offset)
        vector = self.vector(fields["vector"], anchor_id, offset, wide)
        texts = []
        for name in ("description", "tags"):
            text = fields[name]
            if not isinstance(text, str):
                raise Damage(f"invalid type: {describe(text)}, expected a string ({name})", offset)
            lone_surrogates(text, offset)
            texts.append(text)
        importance = number_to_float32(fields["importance"], offset, "importance")
        return Anchor(anchor_id, vector, texts[0], importance, texts[1], offset)

    def vector(self, value: object, anchor_id: int, offset: int, wide: bool) -> npt.NDArray[np.float32]:
        if not isinstance(value, list) or isinstance(value, Pairs):
            raise Damage(f"invalid type: {describe(value)}, expected a sequence (the vector)", offset)
        kinds = set(map(type, value))
        if not kinds <= {float, int, type(None)}:
            bad = next(v for v in value if type(v) not in (float, int, type(None)))
            raise Damage(f"invalid type: {describe(bad)}, expected f32 (a vector element)", offset)
        if wide:
            vector = np.array([number_to_float32(v, offset, "vector") for v in value], dtype=np.float32)
        else:
            wide_values = np.array(value, dtype=np.float64)
            if np.isinf(wide_values).any():
                raise Damage("number out of range (a vector element beyond double range)", offset)
            with np.errstate(over="ignore"):
                vector = wide_values.astype(np.float32)
        if self.dimension is None:
            if len(vector) == 0:
                raise Damage(f"anchor {anchor_id}: an empty vector (no dimension loads it)", offset)
            self.dimension = len(vector)
        elif len(vector) != self.dimension:
            raise Damage(f"anchor {anchor_id}: vector of {len(vector)} elements, expected {self.dimension}", offset)
        return vector


def number_to_float32(value: object, offset: int, name: str) -> np.float32:
    if value is None:
        return np.float32(np.nan)
    if type(value) is int:
        return int_to_float32(value)
    if type(value) is float:
        if np.isinf(value):
            raise Damage(f"number out of range ({name})", offset)
        with np.errstate(over="ignore"):
            return np.float32(value)
    raise Damage(f"invalid type: {describe(value)}, expected f32 ({name})", offset)


def lone_surrogates(text: str, offset: int) -> None:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise Damage("lone surrogate in hex escape", offset) from None


def check_unknown(value: object, offset: int) -> None:
    """An unknown member's value, checked as the module's reader checks a
    value it skips: strings and numbers (the syntax and the nesting are
    checked already)."""
    stack = [value]
    while stack:
        v = stack.pop()
        if isinstance(v, str):
            lone_surrogates(v, offset)
        elif type(v) is float and np.isinf(v):
            raise Damage("number out of range", offset)
        elif isinstance(v, Pairs):
            for key, member in v:
                lone_surrogates(key, offset)
                stack.append(member)
        elif isinstance(v, list):
            stack.extend(v)


def read_anchors(read: Callable[[int], bytes], dimension: int | None = None,
                 on_bytes: Callable[[int], None] = lambda n: None) -> Iterator[Anchor]:
    """The anchors of a JSON index file, checked; Damage for the first fault."""
    reader = AnchorReader(Source(read, on_bytes), dimension)
    yield from reader.anchors()
