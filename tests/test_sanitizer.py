"""TextSanitizer.sanitize and sanitize_text_content."""
import re

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tovi_memory_core as core
from argument_errors import assert_raises

# Unicode White_Space. Python's \s and str.strip() also take U+001C..U+001F,
# which the sanitizer must leave alone, so the reference spells the set out.
WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
REFERENCE_PATTERN = re.compile("data:image/[^;]+;base64,[^\"'>" + WHITE_SPACE + "]+")


def reference(text):
    return REFERENCE_PATTERN.sub("[IMAGE_DATA]", text[:100_000])[:2000].strip(WHITE_SPACE)


def both(text):
    """Runs both entries and checks they agree."""
    via_method = core.TextSanitizer().sanitize(text)
    via_function = core.sanitize_text_content(text)
    assert via_method == via_function
    assert type(via_method) is str
    return via_method


IMG = "data:image/png;base64,iVBORw0KGgo="


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", ""),
        (" \t\r\n\u3000\x85\xa0", ""),
        ('<img src="data:image/png;base64,iVBORw0KGgo=">', '<img src="[IMAGE_DATA]">'),
        ("![x](data:image/jpeg;base64,AAAA) tail", "![x]([IMAGE_DATA] tail"),
        ("<img src='data:image/gif;base64,R0lG'/>", "<img src='[IMAGE_DATA]'/>"),
        ("xdata:image/gif;base64,R0lGOD", "x[IMAGE_DATA]"),
        (IMG + " " + IMG, "[IMAGE_DATA] [IMAGE_DATA]"),
        (IMG + IMG, "[IMAGE_DATA]"),  # the payload runs on through the second image
        # No image at all.
        ("data:image/png;charset=utf-8;base64,AAAA", "data:image/png;charset=utf-8;base64,AAAA"),
        ("DATA:IMAGE/PNG;BASE64,AAAA", "DATA:IMAGE/PNG;BASE64,AAAA"),
        ("data:image/png;base64, rest", "data:image/png;base64, rest"),
        ("data:image/png;base64,", "data:image/png;base64,"),
        ("data:image/png;base64,>", "data:image/png;base64,>"),
        ("data:image/;base64,AAAA", "data:image/;base64,AAAA"),
        ("data:image/png", "data:image/png"),
        ("data:image/png;base64", "data:image/png;base64"),
        ("data:text/png;base64,AAAA", "data:text/png;base64,AAAA"),
        # A failed candidate does not hide an image starting inside it.
        ("data:image/png;charset=x;data:image/gif;base64,Q", "data:image/png;charset=x;[IMAGE_DATA]"),
        ("data:image/data:image/png;base64,x", "[IMAGE_DATA]"),
        ("ddata:image/png;base64,x", "d[IMAGE_DATA]"),
        ("data:image/;data:image/p;base64,x y", "data:image/;[IMAGE_DATA] y"),
        # The subtype may hold anything but ";", line breaks included.
        ("a data:image/p\nn g;base64,AA\nBB", "a [IMAGE_DATA]\nBB"),
        ("data:image/中文;base64,中文😀 z", "[IMAGE_DATA] z"),
        # The payload stops only at quotes, ">" and White_Space.
        ("data:image/p;base64,A)],;!\x1c\u200bB end", "[IMAGE_DATA] end"),
        ("data:image/p;base64,AA\u3000BB", "[IMAGE_DATA]\u3000BB"),
        ("data:image/p;base64,AA\x85BB", "[IMAGE_DATA]\x85BB"),
        ("data:image/p;base64,AA\u2009BB", "[IMAGE_DATA]\u2009BB"),
        ("data:image/p;base64,AA\"BB", '[IMAGE_DATA]"BB'),
        # Trimming: White_Space at both ends only.
        ("\n\u3000 a\n\u3000b \u3000\n", "a\n\u3000b"),
        ("\x1cabc\x1f", "\x1cabc\x1f"),
        ("\u200babc\u180e", "\u200babc\u180e"),
        ("  " + IMG + "  ", "[IMAGE_DATA]"),
    ],
)
def test_examples(text, expected):
    assert both(text) == expected
    assert reference(text) == expected


# Fillers of each str width: ASCII, Latin-1, UCS-2 and UCS-4.
FILLERS = ["a", "é", "中", "😀"]


@pytest.mark.parametrize("f", FILLERS)
def test_output_limit(f):
    assert both(f * 2500) == f * 2000
    # Leading spaces count against the limit before they are trimmed.
    assert both(" " * 10 + f * 2500) == f * 1990
    # White space that the cut leaves at the end is trimmed too.
    assert both(f * 1000 + " " * 1500 + f) == f * 1000
    # The marker is cut where the limit falls.
    assert both(f * 1995 + IMG + " tail") == f * 1995 + "[IMAG"
    assert both(f * 1988 + IMG + " tail") == f * 1988 + "[IMAGE_DATA]"
    assert both(f * 1999 + IMG) == f * 1999 + "["
    assert both(f * 2000 + IMG) == f * 2000
    assert both(" " * 1995 + IMG) == "[IMAG"
    # A candidate that begins inside the limit is decided by text beyond it.
    tail = f * 5000
    assert both(f * 1985 + "data:image/" + tail + ";base64,x") == f * 1985 + "[IMAGE_DATA]"
    assert both(f * 1985 + "data:image/" + tail + ";base64 x") == (f * 1985 + "data:image/" + tail)[:2000]


@pytest.mark.parametrize("f", FILLERS)
def test_input_limit_counts_characters(f):
    # Exactly 100000 characters: the one payload character is inside the limit.
    inside = "data:image/" + f * 99_980 + ";base64,A"
    assert len(inside) == 100_000
    assert both(inside) == "[IMAGE_DATA]"
    # One character more pushes the payload past the limit: no image.
    outside = "data:image/" + f * 99_981 + ";base64,A"
    assert both(outside) == outside[:2000]


@pytest.mark.parametrize("f", FILLERS)
def test_input_limit_cuts_inside_an_image(f):
    url = "data:image/png;base64," + "A" * 150_000
    assert both(f + url + " tail") == f + "[IMAGE_DATA]"
    url = "data:image/png;base64," + "A" * 90_000
    assert both(f + url + " tail") == f + "[IMAGE_DATA] tail"


def test_many_failed_candidates():
    # Every candidate has to look far ahead for its ";".
    assert both("data:image/" * 5000 + ";base64,x y") == "[IMAGE_DATA] y"
    text = "data:image/" * 5000 + "x"
    assert both(text) == text[:2000]
    text = "data:image/x;" * 5000
    assert both(text) == text[:2000].strip()


def test_large_str_is_read_only_in_its_head():
    head = "中文 text " + IMG + " "
    text = (head * 20_000)[:100_000] + "\n" + "x" * 3_000_000
    assert both(text) == reference(text)


def test_str_subclass():
    class Text(str):
        pass

    assert both(Text(" " + IMG + " ")) == "[IMAGE_DATA]"


@pytest.mark.parametrize(
    "text",
    ["a\ud800b", "中\udfff", "😀\ud83d\ude00x", "\udc00" * 3, "a" * 99_998 + "中\ud800\ud800",
     "中" * 100_000 + "\ud800", "😀" * 150_000 + "\udfff"],
)
def test_lone_surrogate(text):
    with pytest.raises(UnicodeEncodeError) as expected:
        text.encode("utf-8")
    for call in (core.TextSanitizer().sanitize, core.sanitize_text_content):
        with pytest.raises(UnicodeEncodeError) as raised:
            call(text)
        assert raised.value.args == expected.value.args


@pytest.mark.parametrize("value", [5, None, b"data:image/png;base64,AA", ["x"]])
def test_text_must_be_str(value):
    name = type(value).__qualname__
    message = f"argument 'text': '{name}' object cannot be converted to 'PyString'"
    for call in (core.TextSanitizer().sanitize, core.sanitize_text_content):
        assert_raises(lambda: call(value), TypeError, message)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: core.TextSanitizer(1), "TextSanitizer.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: core.TextSanitizer(text="x"), "TextSanitizer.__new__() got an unexpected keyword argument 'text'"),
        (lambda: core.TextSanitizer().sanitize(), "TextSanitizer.sanitize() missing 1 required positional argument: 'text'"),
        (lambda: core.TextSanitizer().sanitize("a", "b"), "TextSanitizer.sanitize() takes 1 positional arguments but 2 were given"),
        (lambda: core.sanitize_text_content(txt="a"), "sanitize_text_content() got an unexpected keyword argument 'txt'"),
        (lambda: core.sanitize_text_content("a", text="b"), "sanitize_text_content() got multiple values for argument 'text'"),
    ],
)
def test_binding_errors(call, message):
    assert_raises(call, TypeError, message)


def test_keyword_argument():
    assert core.TextSanitizer().sanitize(text=" " + IMG) == core.sanitize_text_content(text=IMG) == "[IMAGE_DATA]"


# Random texts from pieces that sit on the matcher's decisions.
PIECES = [
    "data:image/", "data:image", "data:", "image/", "d", "png", "中文", "😀", "é", "x", "A", "AAAA", "+/=",
    ";", ";base64,", ";base64", "base64,", ";charset=utf-8", ")", "]", '"', "'", ">", "<img src=\"",
    " ", "\t", "\n", "\r\n", "\x0b", "\x85", "\xa0", "\u1680", "\u2000", "\u200a", "\u2028", "\u202f", "\u3000",
    "\x1c", "\x1f", "\u200b", "\u180e", "\ufeff",
    # Whole and nearly whole images, so that matches are common.
    "data:image/png;base64,", "data:image/png;base64,", "data:image/png;base64,AA", "data:image/中;base64,😀",
    "data:image/png;", "data:image/\n;base64,",
]
FILL = ["a", " ", "中", "A", "😀", "\u3000", "data:image/", ";"]


@st.composite
def tricky_texts(draw):
    parts = draw(st.lists(st.sampled_from(PIECES), max_size=40))
    # Sometimes stretch the text so that the limits fall among the pieces.
    if draw(st.booleans()):
        filler = draw(st.sampled_from(FILL))
        span = draw(st.sampled_from([(0, 60), (1_985, 2_000), (1_950, 2_050), (99_900, 100_050)]))
        count = draw(st.integers(*span)) // len(filler)
        parts.insert(draw(st.integers(0, len(parts))), filler * count)
    return "".join(parts)


@pytest.mark.timeout(600)
@settings(max_examples=3000, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tricky_texts())
def test_agrees_with_regular_expression(text):
    assert both(text) == reference(text)
