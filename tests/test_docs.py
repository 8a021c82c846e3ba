"""The documentation against the code: every Python example in README.md and
docs/*.md runs as a script, the README stays short, examples/demo.py's
translations match the messages above them, and the README's message table
holds every message text the module's sources can produce."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import tovi_memory_core
import tovi_memory_dask

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```$", re.M | re.S)


def examples(document):
    return PYTHON_BLOCK.findall(document.read_text(encoding="utf-8"))


def run_script(path, cwd):
    """Runs a Python file as a user would: a new interpreter in `cwd`, the
    module and tovi_memory_dask found where this process found them."""
    paths = [os.path.dirname(tovi_memory_core.__file__), os.path.dirname(os.path.dirname(tovi_memory_dask.__file__))]
    paths += [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return subprocess.run([sys.executable, str(path)], cwd=cwd, capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(paths)})


def test_the_readme_example_comes_first_and_the_readme_stays_short():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    assert examples(ROOT / "README.md"), "the README has a Python example"
    # On the first screen: right after the quick start, within the first 40 lines.
    assert text[:text.index("```python")].count("\n") < 40
    # A row in its tables, the detail in docs/.
    assert text.count("\n") <= 300


def test_readme_tables_are_unbroken():
    # A blank line inside a table ends it: the rows after it render as text.
    lines = (ROOT / "README.md").read_text(encoding="utf-8").split("\n")
    for before, blank, after in zip(lines, lines[1:], lines[2:]):
        assert not (before.startswith("|") and blank.strip() == "" and after.startswith("|")), before


@pytest.mark.parametrize("document", [d for d in DOCUMENTS if examples(d)], ids=lambda d: d.name)
def test_examples_run_as_scripts(document, tmp_path):
    # A document's blocks in order make one file, run in an empty directory
    # as a user pasting them would run it (Dask's worker processes import
    # it again: the docs guard what must run once).
    script = tmp_path / f"{document.stem}_example.py"
    script.write_text("\n\n".join(examples(document)), encoding="utf-8")
    work = tmp_path / "work"
    work.mkdir()
    result = run_script(script, work)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]


def test_demo_translations_match_the_messages():
    result = run_script(ROOT / "examples" / "demo.py", ROOT)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    pairs = [(lines[i - 1], line) for i, line in enumerate(lines) if line.strip().startswith("(English: ")]
    assert len(pairs) >= 3
    for message, english in pairs:
        assert re.findall(r"[0-9]+", message) == re.findall(r"[0-9]+", english), (message, english)


# ---- the message table ----

SOURCES = ["src/**/*.cpp", "src/**/*.h"]
# Where an English message is made: an exception raised, an error or fault
# built, an error family's prefix, a cause's context.
MESSAGE_SITE = re.compile(r"PyErr_SetString\(|PyErr_Format\(|PyUnicode_FromFormat\(|InternalFault\{|"
                          r"\bError\(|Error::with_cause\(|\.family = \{|Family k\w+\{|format_error\(|"
                          r"PyObject_CallFunction\(PyExc_\w+Error")
# Every text in Chinese is a message (the module speaks Chinese), wherever it
# is made, except the docstrings.
CHINESE = re.compile(r"[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]")
# A text signature with its docstring, a class's or the module's docstring.
DOCSTRING = re.compile(r"\\n--\\n")
DOCSTRING_BEFORE = re.compile(r"(?:\.body|\.doc|m_doc)\s*=\s*$|PyErr_NewExceptionWithDoc\([^;]*$")
READER_TEXT = re.compile(r'\{ReadError::\w+, "((?:[^"\\]|\\.)*)"\}')


def literals(code):
    """(offset, text) of every string literal of C++ `code` outside comments,
    adjacent literals joined into one, with the escapes left as written."""
    found, i = [], 0
    while i < len(code):
        if code.startswith("//", i):
            i = code.find("\n", i) if "\n" in code[i:] else len(code)
        elif code.startswith("/*", i):
            i = code.index("*/", i) + 2
        elif code[i] == "'" and not (i > 0 and code[i - 1].isalnum()):  # a character, not 1'000
            i = re.compile(r"'(?:[^'\\]|\\.)*'").match(code, i).end()
        elif code[i] == '"':
            match = re.compile(r'"((?:[^"\\]|\\.)*)"').match(code, i)
            if found and not code[found[-1][2]:i].strip():
                start, text, _ = found.pop()
                found.append((start, text + match.group(1), match.end()))
            else:
                found.append((i, match.group(1), match.end()))
            i = match.end()
        else:
            i += 1
    return [(start, text) for start, text, _ in found]


def unescape(literal):
    return literal.replace('\\"', '"').replace("\\n", "\n").replace("\\\\", "\\")


def message_texts(name, code):
    """(file, text) of every message text of one source file: Chinese texts
    that are not docstrings, and the texts at the sites of MESSAGE_SITE."""
    at_sites = set()
    for site in MESSAGE_SITE.finditer(code):
        if code.rfind("//", code.rfind("\n", 0, site.start()) + 1, site.start()) >= 0:
            continue  # in a comment
        at_sites.add((site.end(), code.index(";", site.end())))
    texts = []
    for start, text in literals(code):
        docstring = DOCSTRING.search(text) or DOCSTRING_BEFORE.search(code[max(0, start - 300):start])
        at_site = any(begin <= start < end for begin, end in at_sites)
        if (CHINESE.search(text) and not docstring) or at_site:
            texts.append((name, unescape(text)))
    texts += [(name, unescape(t)) for t in READER_TEXT.findall(code)]
    return texts


def pieces_of(texts):
    """The fixed pieces of message texts: each split where a formatted value
    goes in, trimmed of the separators around it."""
    pieces = set()
    for source, text in texts:
        for piece in re.split(r"%[a-zA-Z]+|\{\}", text):
            piece = piece.strip(" :,'\n")
            if len(piece) >= 2:
                pieces.add((source, piece))
    return sorted(pieces)


def missing_from(table, sources):
    """The pieces of the messages of `sources` ({file name: code}) that the
    table lacks, as "file: piece"."""
    texts = [t for name, code in sources.items() for t in message_texts(name, code)]
    return [f"{source}: {piece}" for source, piece in pieces_of(texts) if piece not in table]


def readme_message_table():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    return readme[readme.index("### Every message the module raises"):readme.index("## Threads")]


def source_files():
    return {str(path.relative_to(ROOT / "src")): path.read_text(encoding="utf-8")
            for pattern in SOURCES for path in sorted(ROOT.glob(pattern))}


def test_the_message_table_holds_every_message():
    sources = source_files()
    found = {piece for _, piece in pieces_of([t for n, c in sources.items() for t in message_texts(n, c)])}
    # What the check must see: a chain's message, the reader's, the snapshot
    # reader's context and messages, the notice, an English fault.
    for piece in ["锚点", "EOF while parsing a list", "读取快照失败", "不是快照文件", "快照类型不符", "头部校验和不符",
                  "✨ [JOL] 物理共振已激活：检测到终极答案 42。意识正在坍缩...", "failed printing to stdout",
                  "Already borrowed"]:
        assert piece in found, piece
    # And what it must not: docstrings.
    assert not found & {"语义向量索引", "插入单个向量", "Tovi C++ Core Python 模块入口", "优化策略："}
    missing = missing_from(readme_message_table(), sources)
    assert not missing, "messages missing from the README's table:\n" + "\n".join(missing)


NEW_MESSAGES = {
    "a snapshot format error": 'return format_error("段落对不上");',
    "a context constant": 'inline constexpr const char* kWriteContext = "写入快照失败";',
    "a printed notice": 'inline constexpr std::string_view kNotice =\n    "注意：" "索引为空\\n";',
    "an exception text": 'PyErr_SetString(PyExc_ValueError, "the ids are not sorted");',
    "a formatted text": 'PyErr_Format(PyExc_TypeError, "%s takes no argument %d", name, n);',
}


@pytest.mark.parametrize("code", NEW_MESSAGES.values(), ids=NEW_MESSAGES.keys())
def test_the_check_finds_a_new_message_without_its_row(code):
    table = readme_message_table()
    assert missing_from(table, {"new.cpp": code}), "the new message went unseen"
    # Docstrings and comments are not messages.
    quiet = {"doc.cpp": '// "一条注释"\npy::fastcall_method("f", f, "f($self)\\n--\\n\\n文档"),\n'
                        '    .body = "类的" "文档",\n/* "块注释" */ char c = \'"\'; int n = 1\'000;'}
    assert missing_from(table, quiet) == []
