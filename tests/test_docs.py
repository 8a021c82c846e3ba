"""The documentation against the code: every Python example in README.md and
docs/*.md runs, and the README's message table holds every message text the
module's sources can raise."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```$", re.M | re.S)


def examples(document):
    return PYTHON_BLOCK.findall(document.read_text(encoding="utf-8"))


def test_the_readme_example_comes_first():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    assert examples(ROOT / "README.md"), "the README has a Python example"
    # On the first screen: right after the quick start, within the first 40 lines.
    assert text[:text.index("```python")].count("\n") < 40


@pytest.mark.parametrize("document", [d for d in DOCUMENTS if examples(d)], ids=lambda d: d.name)
def test_examples_run(document, tmp_path, monkeypatch):
    # A document's blocks run in order in one namespace, in an empty directory.
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__main__"}
    for number, code in enumerate(examples(document), 1):
        exec(compile(code, f"{document.name}, example {number}", "exec"), namespace)


# ---- the message table ----

SOURCES = ["src/boundary/*.cpp", "src/boundary/*.h", "src/bindings/*.cpp", "src/support/*.cpp",
           "src/vector_index/*.cpp", "src/graph/*.cpp", "src/index_file/*.cpp", "src/snapshot/*.cpp",
           "src/store/*.cpp", "src/bindings/*.h", "src/module.cpp"]
# Where a message is made: an exception raised, an error or fault built, an
# error family's prefix, a cause's context.
MESSAGE_SITE = re.compile(r"PyErr_SetString\(|PyErr_Format\(|PyUnicode_FromFormat\(|InternalFault\{|"
                          r"\bError\(|Error::with_cause\(|\.family = \{|Family k\w+\{|"
                          r"PyObject_CallFunction\(PyExc_\w+Error")
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
READER_TEXT = re.compile(r'\{ReadError::\w+, "((?:[^"\\]|\\.)*)"\}')


def unescape(literal):
    return literal.replace('\\"', '"').replace("\\\\", "\\")


def message_pieces():
    """The fixed pieces of every message text: literals split where a
    formatted value goes in, with the separators around it."""
    literals = []
    for pattern in SOURCES:
        for path in sorted(ROOT.glob(pattern)):
            text = path.read_text(encoding="utf-8")
            for site in MESSAGE_SITE.finditer(text):
                call = text[site.end():text.index(";", site.end())]
                literals += [(path.name, unescape(s)) for s in LITERAL.findall(call)]
    text = (ROOT / "src/index_file/read_errors.h").read_text(encoding="utf-8")
    literals += [("read_errors.h", unescape(s)) for s in READER_TEXT.findall(text)]
    pieces = set()
    for source, literal in literals:
        for piece in re.split(r"%[a-zA-Z]+|\{\}", literal):
            piece = piece.strip(" :,'")
            if len(piece) >= 2:
                pieces.add((source, piece))
    return sorted(pieces)


def test_the_message_table_holds_every_message():
    pieces = message_pieces()
    assert any(piece == "锚点" for _, piece in pieces) and any("EOF" in piece for _, piece in pieces)
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    table = readme[readme.index("### Every message the module raises"):readme.index("## Threads")]
    missing = [f"{source}: {piece}" for source, piece in pieces if piece not in table]
    assert not missing, "messages missing from the README's table:\n" + "\n".join(missing)
