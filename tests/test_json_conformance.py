"""JSON conformance of the reader: every document of the JSONTestSuite parsing corpus that
must be accepted is accepted, and every one that must be rejected is rejected, when it
stands as the value of a member the reader skips."""

import pathlib

import pytest

import tovi_memory_core as core

CORPUS = pathlib.Path(__file__).resolve().parent / "data" / "json-test-suite" / "test_parsing"
DOCUMENTS = sorted(CORPUS.glob("[yn]_*.json")) if CORPUS.is_dir() else []
AFTER = b',"id":1,"vector":[1.0],"description":"","importance":1,"tags":""}]'

pytestmark = pytest.mark.skipif(not DOCUMENTS, reason="JSONTestSuite corpus not present")


def test_corpus_is_complete():
    names = [d.name[0] for d in DOCUMENTS]
    assert names.count("y") > 90 and names.count("n") > 180


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda d: d.name)
def test_document(tmp_path, document):
    path = tmp_path / "index.json"
    path.write_bytes(b'[{"skipped":' + document.read_bytes() + AFTER)
    if document.name.startswith("y_"):
        assert core.SemanticVectorIndex.load_index(str(path), 1).size() == 1
    else:
        with pytest.raises(OSError, match="^加载失败: 反序列化失败\n\nCaused by:\n    .* at line \\d+ column \\d+$"):
            core.SemanticVectorIndex.load_index(str(path), 1)
