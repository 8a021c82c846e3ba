"""The index file: exact bytes written, and what the reader accepts or refuses."""

import json
import re

import numpy as np
import pytest

import tovi_memory_core as core

S = core.SemanticVectorIndex
f32 = np.float32

PREFIX = "加载失败: 反序列化失败\n\nCaused by:\n    "


def load_text(tmp_path, data, dim=1):
    path = tmp_path / "index.json"
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return S.load_index(str(path), dim)


def saved_text(tmp_path, index):
    path = tmp_path / "out.json"
    index.persist_index(str(path))
    return path.read_bytes()


def anchor(importance="1.0", vector="[1.0]", anchor_id="1", description='""', tags='""'):
    return (f'{{"id":{anchor_id},"vector":{vector},"description":{description},'
            f'"importance":{importance},"tags":{tags}}}')


def layout(x):
    """The writer's layout rules, rebuilt from numpy's shortest digits."""
    if not np.isfinite(x):
        return "null"
    if x == 0:
        return "-0.0" if np.signbit(x) else "0.0"
    sign = "-" if x < 0 else ""
    mantissa, exponent = np.format_float_scientific(abs(x), unique=True, trim="-").split("e")
    digits = mantissa.replace(".", "")
    n, e = len(digits), int(exponent)
    if -6 <= e <= 12 and e >= n - 1:
        body = digits + "0" * (e - n + 1) + ".0"
    elif 0 <= e < n - 1:
        body = digits[: e + 1] + "." + digits[e + 1:]
    elif -6 <= e < 0:
        body = "0." + "0" * (-e - 1) + digits
    else:
        body = digits[0] + ("." + digits[1:] if n > 1 else "") + "e" + ("-" if e < 0 else "+") + str(abs(e))
    return sign + body


# ---- writer ----

def test_small_index_bytes(tmp_path):
    index = S(2, 0)
    assert saved_text(tmp_path, index) == b"[]"
    index.insert_vector(7, [3, 4])
    index.insert_vector(2**64 - 1, [0, 0])
    assert saved_text(tmp_path, index) == (
        b'[{"id":7,"vector":[0.6,0.8],"description":"","importance":1.0,"tags":""},'
        b'{"id":-1,"vector":[0.0,0.0],"description":"","importance":1.0,"tags":""}]')


@pytest.mark.parametrize("given, written", [
    ("1", "1.0"), ("0.1", "0.1"), ("1e-7", "1e-7"), ("1e13", "1e+13"), ("-0.0", "-0.0"),
    ("0", "0.0"), ("1.5", "1.5"), ("1234.5678", "1234.5677"), ("16777216", "16777216.0"),
    ("1e12", "1000000000000.0"), ("123456789", "123456790.0"), ("100000", "100000.0"),
    ("0.70710677", "0.70710677"), ("0.000025", "0.000025"), ("0.000001", "0.000001"),
    ("1.5e13", "1.5e+13"), ("3.4028235e38", "3.4028235e+38"), ("1.1754944e-38", "1.1754944e-38"),
    ("1e-45", "1e-45"), ("-2.5e-7", "-2.5e-7"), ("null", "null"), ("1e39", "null"), ("-1e39", "null"),
    ("0.6", "0.6"), ("1e-46", "0.0"), ("16777217", "16777216.0"), ("9223372036854775807", "9.223372e+18"),
])
def test_float_text(tmp_path, given, written):
    index = load_text(tmp_path, "[" + anchor(importance=given) + "]")
    assert saved_text(tmp_path, index) == ("[" + anchor(importance=written) + "]").encode()


def test_shortest_digits_match_numpy_on_random_floats(tmp_path):
    # Enough anchors (over 4 MiB of text at most) for the writer to format them in parallel.
    rng = np.random.default_rng(20261213)
    bits = rng.integers(0, 2**32, size=40000, dtype=np.uint64).astype(np.uint32)
    values = bits.view(np.float32)
    values = values[np.isfinite(values)]
    # Powers of two and the ends of every binade, where the gaps are uneven.
    edges = np.array([2.0**k for k in range(-149, 128)], dtype=np.float32)
    values = np.concatenate([values, edges, np.nextafter(edges, f32(0)), np.nextafter(edges, f32(np.inf)),
                             [f32(3.4028235e38), f32(1.4e-45), f32(1.1754942e-38)]])
    body = ",".join(anchor(importance=repr(float(v))) for v in values)
    index = load_text(tmp_path, "[" + body + "]")
    written = re.findall(rb'"importance":([^,]*),', saved_text(tmp_path, index))
    expected = [layout(v).encode() for v in values]
    mismatches = [(v, w, e) for v, w, e in zip(values, written, expected) if w != e]
    assert len(written) == len(values)
    assert mismatches == []


def test_string_escapes(tmp_path):
    description = '"\\\t\x01\x1b/\x7f中文\b\f\n\r'
    given = "[" + anchor(description=json.dumps(description), tags=json.dumps("标签\x00")) + "]"
    written = saved_text(tmp_path, load_text(tmp_path, given))
    assert (b'"description":"\\"\\\\\\t\\u0001\\u001b/\x7f' + "中文".encode() + b'\\b\\f\\n\\r"') in written
    assert b'"tags":"' + "标签".encode() + b'\\u0000"' in written


def test_id_extremes(tmp_path):
    body = ",".join(anchor(anchor_id=i) for i in ["-9223372036854775808", "9223372036854775807", "0", "-1"])
    written = saved_text(tmp_path, load_text(tmp_path, "[" + body + "]"))
    assert re.findall(rb'"id":(-?\d+)', written) == [b"-9223372036854775808", b"9223372036854775807", b"0", b"-1"]


# ---- reader: accepted forms ----

def test_forms_order_whitespace_and_skipped_members_read_alike(tmp_path):
    canonical = "[" + anchor(importance="0.5", vector="[1,2.0]", anchor_id="5", description='"d"', tags='"t"') + "]"
    variants = [
        '[[5,[1.0,2],"d",0.5,"t"]]',
        ' \n[ {"tags":"t" ,\r\n"importance":5e-1,\t"vector":[ 1 , 2 ],"description":"d","id":5} ]\n ',
        '[{"extra":{"a":[1,{"b":null}],"c":"x\\"y"},"id":5,"vector":[1e0,20E-1],"description":"\\u0064",'
        '"importance":0.50,"more":[],"tags":"t","last":-1.5e+3}]',
        '[{"\\u0069d":5,"vector":[1,2],"description":"d","importance":0.5,"tags":"t"}]',
    ]
    reference = saved_text(tmp_path, load_text(tmp_path, canonical, dim=2))
    for text in variants:
        assert saved_text(tmp_path, load_text(tmp_path, text, dim=2)) == reference, text


def test_null_reads_as_nan(tmp_path):
    index = load_text(tmp_path, "[" + anchor(importance="null", vector="[null, 1]") + "]", dim=2)
    assert saved_text(tmp_path, index) == ("[" + anchor(importance="null", vector="[null,1.0]") + "]").encode()


@pytest.mark.parametrize("given, written", [
    ('"\\ud83d\\ude00"', '"😀"'), ('"\\u00e9\\/"', '"é/"'), ('"😀é"', '"😀é"'),
])
def test_string_decoding(tmp_path, given, written):
    index = load_text(tmp_path, "[" + anchor(description=given) + "]")
    assert saved_text(tmp_path, index) == ("[" + anchor(description=written) + "]").encode()


# ---- reader: refusals with their positions ----

def deep(levels):
    return '[{"x":' + "[" * levels + "]" * levels + ',"id":1,"vector":[1],"description":"","importance":1,"tags":""}]'


READ_ERRORS = [
    (b"", "EOF while parsing a value at line 1 column 0"),
    (b"  \n ", "EOF while parsing a value at line 2 column 1"),
    (b"{}", "invalid type: map, expected a sequence at line 1 column 1"),
    (b'"a"', 'invalid type: string "a", expected a sequence at line 1 column 3'),
    (b"\xef\xbb\xbf[]", "expected value at line 1 column 1"),
    (b"[] x", "trailing characters at line 1 column 4"),
    (b"[][]", "trailing characters at line 1 column 3"),
    (b"[", "EOF while parsing a list at line 1 column 1"),
    (b"[1]", "invalid type: integer `1`, expected struct IntentAnchor at line 1 column 3"),
    (b'["a"]', 'invalid type: string "a", expected struct IntentAnchor at line 1 column 4'),
    (b"[null]", "invalid type: null, expected struct IntentAnchor at line 1 column 5"),
    (b"[nul]", "expected ident at line 1 column 5"),
    (b"[{},]", "missing field `id` at line 1 column 3"),
    (b'[{"id":1}]', "missing field `vector` at line 1 column 9"),
    (b'[{"id":1,"vector":[],"description":"","importance":1}]',
     "missing field `tags` at line 1 column 53"),
    (b'[{"id":1,"id":2}]', "duplicate field `id` at line 1 column 13"),
    (b'[{"id":1,}]', "trailing comma at line 1 column 10"),
    (b'[{"id":1 "vector"', "expected `,` or `}` at line 1 column 10"),
    (b'[{"id" 1}]', "expected `:` at line 1 column 8"),
    (b'[{"id"', "EOF while parsing an object at line 1 column 6"),
    (b'[{"id":1', "EOF while parsing an object at line 1 column 8"),
    (b'[{"id":1,', "EOF while parsing a value at line 1 column 9"),
    (b'[{"id', "EOF while parsing a string at line 1 column 5"),
    (b"[{1:2}]", "key must be a string at line 1 column 3"),
    (b'[{"x":{1:2}}]', "key must be a string at line 1 column 8"),
    (b'[{"x":{"a":1,}}]', "trailing comma at line 1 column 14"),
    (b'[{"x":[1,]}]', "trailing comma at line 1 column 10"),
    (b'[{"x":[,1]}]', "expected value at line 1 column 8"),
    (b'[{"x":"\\udc00"}]', "lone leading surrogate in hex escape at line 1 column 13"),
    (b'[{"x":["\xff"]}]', "invalid unicode code point at line 1 column 10"),
    (b'[{"x":{"\\ud800"', "unexpected end of hex escape at line 1 column 15"),
    (b'[{"x":[1 2]}]', "expected `,` or `]` at line 1 column 10"),
    (b'[{"x":{"a" 1}}]', "expected `:` at line 1 column 12"),
    (b'[{"x":[', "EOF while parsing a list at line 1 column 7"),
    (b'[{"x":{"a":1', "EOF while parsing an object at line 1 column 12"),
    (b'[{"id":1.5}]', "invalid type: floating point `1.5`, expected i64 at line 1 column 11"),
    (b'[{"id":1e3}]', "invalid type: floating point `1000.0`, expected i64 at line 1 column 11"),
    (b'[{"id":-0}]', "invalid type: floating point `-0.0`, expected i64 at line 1 column 10"),
    (b'[{"id":"7"}]', 'invalid type: string "7", expected i64 at line 1 column 10'),
    (b'[{"id":true}]', "invalid type: boolean `true`, expected i64 at line 1 column 11"),
    (b'[{"id":[]}]', "invalid type: sequence, expected i64 at line 1 column 8"),
    (b'[{"id":9223372036854775808}]',
     "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"),
    (b'[{"id":01}]', "invalid number at line 1 column 9"),
    (b'[{"id":-a}]', "invalid number at line 1 column 9"),
    (b'[{"id":1.}]', "invalid number at line 1 column 10"),
    (b'[{"id":1e}]', "invalid number at line 1 column 10"),
    (b'[{"id":-', "EOF while parsing a value at line 1 column 8"),
    (b'[{"id":1e999}]', "number out of range at line 1 column 13"),
    (b'[{"x":1e999,"id":1}]', "number out of range at line 1 column 12"),
    (b'[{"x":-}]', "invalid number at line 1 column 8"),
    (b'[{"id":1,"vector":{}}]', "invalid type: map, expected a sequence at line 1 column 19"),
    (b'[{"id":1,"vector":["a"]}]', 'invalid type: string "a", expected f32 at line 1 column 22'),
    (b'[{"id":1,"vector":[x]}]', "expected value at line 1 column 20"),
    (b'[{"id":1,"vector":[1 2]}]', "expected `,` or `]` at line 1 column 22"),
    (b'[{"id":1,"vector":[1,]}]', "trailing comma at line 1 column 22"),
    (b'[{"id":1,"vector":[1.0', "EOF while parsing a list at line 1 column 22"),
    (b'[{"id":1,"vector":[],"description":5}]',
     "invalid type: integer `5`, expected a string at line 1 column 37"),
    (b'[{"id":1,"vector":[],"description":"\\x"}]', "invalid escape at line 1 column 38"),
    (b'[{"id":1,"vector":[],"description":"\\u12g4"}]', "invalid escape at line 1 column 41"),
    (b'[{"id":1,"vector":[],"description":"\xff"}]', "invalid unicode code point at line 1 column 38"),
    (b'[{"id":1,"vector":[],"description":"\xed\xa0\x80"}]', "invalid unicode code point at line 1 column 40"),
    (b'[{"\x01', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"),
    (b'[{"\\udc00"', "lone leading surrogate in hex escape at line 1 column 9"),
    (b'[{"\\ud800\\u0041"', "lone leading surrogate in hex escape at line 1 column 15"),
    (b'[{"\\ud800x"', "unexpected end of hex escape at line 1 column 10"),
    (b'[[5,[1.0],"d"]]', "invalid length 3, expected struct IntentAnchor with 5 elements at line 1 column 14"),
    (b"[[]]", "invalid length 0, expected struct IntentAnchor with 5 elements at line 1 column 3"),
    (b'[[1,[],"",1.0,"",]]', "trailing comma at line 1 column 18"),
    (b'[[1,[],"",1.0,"",2]]', "trailing characters at line 1 column 18"),
    (b'[[1,[],"",1.0,""', "EOF while parsing a list at line 1 column 16"),
    (b'[[1,[],"",[],""]]', "invalid type: sequence, expected f32 at line 1 column 11"),
    (deep(127).encode(), "recursion limit exceeded at line 1 column 133"),
    (b'[{"x":' + b'{"a":' * 200, "recursion limit exceeded at line 1 column 637"),
]


@pytest.mark.parametrize("data, message", READ_ERRORS)
def test_read_errors(tmp_path, data, message):
    with pytest.raises(OSError) as caught:
        load_text(tmp_path, data)
    assert str(caught.value) == PREFIX + message


# The vector faults again after a run of ordinary elements, which the reader
# takes in a loop of its own: the same message, the column moved by the run;
# and line feeds among the elements.
ELEMENT_RUN = b"0.015625,-1.5e-7," * 25


@pytest.mark.parametrize("data, message", [
    (data, message) for data, message in READ_ERRORS
    if re.search(rb'"vector":\[[^\]]', data) and not message.startswith("recursion")] + [
    (b'[{"id":1,"vector":[1.0 , \n 2.0\n,3.0 x]}]', "expected `,` or `]` at line 3 column 6"),
    (b'[{"id":1,"vector":[1,\n\n01]}]', "invalid number at line 3 column 2"),
    (b'[{"id":1,"vector":[1,\n2e999]}]', "number out of range at line 2 column 6"),
    (b'[{"id":1,"vector":[1,\n2.\n]}]', "invalid number at line 3 column 0"),
    (b'[{"id":1,"vector":[1,true]}]', "invalid type: boolean `true`, expected f32 at line 1 column 25"),
])
def test_vector_faults_after_many_elements(tmp_path, data, message):
    text = data.replace(b'"vector":[', b'"vector":[' + ELEMENT_RUN, 1)
    if text.endswith(b"]"):
        text += b" " * 100  # so the loop may look well past the fault
    if b"\n" not in text.split(ELEMENT_RUN)[0] + ELEMENT_RUN:
        line, column = re.search(r"line (\d+) column (\d+)$", message).groups()
        if line == "1":
            message = message[: message.rindex("column")] + f"column {int(column) + len(ELEMENT_RUN)}"
    with pytest.raises(OSError) as caught:
        load_text(tmp_path, text)
    assert str(caught.value) == PREFIX + message


# A line feed that reveals the fault has been examined: the position is the
# start of the next line, whichever rule detects it.
LINE_FEED_ERRORS = [
    (b'[{"a\n', "control character (\\u0000-\\u001F) found while parsing a string"),
    (b"[tru\n", "expected ident"),
    (b'[{"x":nul\n', "expected ident"),
    (b'[{"id":-\n', "invalid number"),
    (b'[{"id":1.\n', "invalid number"),
    (b'[{"id":1e\n', "invalid number"),
    (b'[{"x":1E+\n', "invalid number"),
    (b'[{"x":[-\n', "invalid number"),
    (b'[{"x":1e999\n', "number out of range"),
    (b'[{"x":"\\\n', "invalid escape"),
    (b'[{"x":"\\u12\n', "invalid escape"),
    (b'[{"\\ud800\n', "unexpected end of hex escape"),
    (b'[{"\\ud800\\\n', "unexpected end of hex escape"),
    (b'[{"id":1.5\n}]', "invalid type: floating point `1.5`, expected i64"),
    (b'[{"id":1,"vector":[],"description":5\n', "invalid type: integer `5`, expected a string"),
    (b'[{"id":9223372036854775808\n', "invalid value: integer `9223372036854775808`, expected i64"),
]


@pytest.mark.parametrize("data, message", LINE_FEED_ERRORS)
def test_line_feed_that_reveals_a_fault_starts_the_next_line(tmp_path, data, message):
    for text in [data, b"\n" + data.replace(b"[", b"[ ", 1)]:
        with pytest.raises(OSError) as caught:
            load_text(tmp_path, text)
        line = text.count(b"\n") + 1
        assert str(caught.value) == PREFIX + f"{message} at line {line} column 0"


@pytest.mark.parametrize("number", [
    "1.5e300", "92233720361854775807", "18446744073709551616", "-9223372036854775809", "1e-7",
    "-123.456e-300", "0.1e1", "2.5E+2", "1e2",
])
def test_floating_value_shows_shortest_double_digits(tmp_path, number):
    # The reference: the shortest digits that read back to the same double, without exponent.
    value = float(number)
    shown = np.format_float_positional(value, unique=True, trim="0")
    text = '[{"id":' + number + "}]"
    with pytest.raises(OSError) as caught:
        load_text(tmp_path, text)
    column = len(text) - 1
    assert str(caught.value) == PREFIX + f"invalid type: floating point `{shown}`, expected i64 at line 1 column {column}"


def test_nesting_up_to_the_limit_is_read(tmp_path):
    assert load_text(tmp_path, deep(126)).size() == 1


def test_skipped_values_take_any_json(tmp_path):
    skipped = '{"\\ud83d\\ude00":["é\\n",1e308,-0,0.5e-999,123456789012345678901234567890,true,false,null,{},[[]]]}'
    index = load_text(tmp_path, '[{"x":' + skipped + ',' + anchor()[1:] + "]")
    assert index.size() == 1
