"""Every method, called many times on good and bad input, keeps the reference
counts of its arguments and the process memory flat."""

import gc
import os
import pickle
import sys

import numpy as np
import psutil
import pytest

import tovi_memory_core as core

SANITIZED = bool(os.environ.get("TOVI_EXPECT_SANITIZED"))


@pytest.fixture(scope="module")
def args(tmp_path_factory):
    folder = tmp_path_factory.mktemp("leaks")
    return {
        "vec": [0.5, 0.25, 1.0, 2.0],
        "np_vec": np.array([0.5, 0.25, 1.0, 2.0], dtype=np.float32),
        "bad_vec": [1.0, 2.0],
        "ids": [1, 2, 3],
        "vectors": [[1.0, 0, 0, 0], [0, 1.0, 0, 0], [0, 0, 1.0, 0]],
        "matrix": np.eye(3, 4, dtype=np.float32),
        "query": [1.0, 0.5, 0.0, 0.0],
        "path": str(folder / "index.json"),
        "snap": str(folder / "index.snap"),
        "graph_snap": str(folder / "graph.snap"),
        "missing": str(folder / "missing.json"),
        "bad_file": str(folder / "bad.json"),
        "seeds": {1: 1.0, 2: 0.5, 3: 0.2},
        "connections": [(1, 2, 0.5), (2, 3, 0.25), (3, 4, 1.0)],
        "text": "<img src=\"data:image/png;base64,iVBORw0KGgo=\"> 你好 " * 3,
        "surrogate": "a\udc80b",
    }


def index_with_anchors():
    index = core.SemanticVectorIndex(4, 0)
    index.insert_vector(1, [1.0, 0, 0, 0])
    index.insert_vector(2, [0.5, 0.5, 0, 0])
    return index


def engine_with_edges(a):
    engine = core.CognitiveGraphEngine()
    engine.batch_add_connections(a["connections"])
    return engine


CALLS = {
    "construct": lambda a: core.SemanticVectorIndex(4, 10),
    "insert_vector": lambda a: core.SemanticVectorIndex(4, 0).insert_vector(1, a["vec"]),
    "insert_vector numpy": lambda a: core.SemanticVectorIndex(4, 0).insert_vector(1, a["np_vec"]),
    "insert_vector wrong length": lambda a: core.SemanticVectorIndex(4, 0).insert_vector(1, a["bad_vec"]),
    "insert_vector bad id": lambda a: core.SemanticVectorIndex(4, 0).insert_vector(-1, a["vec"]),
    "batch_insert_vectors": lambda a: core.SemanticVectorIndex(4, 0).batch_insert_vectors(a["ids"], a["vectors"]),
    "batch_insert_vectors numpy": lambda a: core.SemanticVectorIndex(4, 0).batch_insert_vectors(a["ids"], a["matrix"]),
    "batch_insert_vectors mismatch": lambda a: core.SemanticVectorIndex(4, 0).batch_insert_vectors(a["ids"], a["vectors"][:2]),
    "search_similar_vectors": lambda a: index_with_anchors().search_similar_vectors(a["query"], 3),
    "search_similar_vectors wrong length": lambda a: index_with_anchors().search_similar_vectors(a["bad_vec"], 3),
    "size and capacity": lambda a: (index_with_anchors().size(), index_with_anchors().capacity()),
    "persist_index": lambda a: index_with_anchors().persist_index(a["path"]),
    "load_index": lambda a: core.SemanticVectorIndex.load_index(a["path"], 4),
    "load_index missing": lambda a: core.SemanticVectorIndex.load_index(a["missing"], 4),
    "load_index bad file": lambda a: core.SemanticVectorIndex.load_index(a["bad_file"], 4),
    "load_index wrong dim": lambda a: core.SemanticVectorIndex.load_index(a["path"], 3),
    "insert_anchors": lambda a: core.SemanticVectorIndex(4, 0).insert_anchors(
        a["ids"], a["matrix"], ["一", "b", ""], [0.5, 1, 2], ["t", "", "u"]),
    "insert_anchors mismatch": lambda a: core.SemanticVectorIndex(4, 0).insert_anchors(a["ids"], a["matrix"], ["a"]),
    "get_anchors": lambda a: index_with_anchors().get_anchors(a["ids"] * 2),
    "remove_vectors": lambda a: index_with_anchors().remove_vectors(np.array(a["ids"], dtype=np.uint64)),
    "remove_vectors bad": lambda a: index_with_anchors().remove_vectors([1, "x"]),
    "search_among": lambda a: index_with_anchors().search_among(a["query"], 3, a["ids"]),
    "batch_search_among": lambda a: index_with_anchors().batch_search_among(a["matrix"], 3, a["ids"]),
    "index snapshot": lambda a: (index_with_anchors().save_snapshot(a["snap"]),
                                 core.SemanticVectorIndex.load_snapshot(a["snap"]),
                                 core.SemanticVectorIndex.load_snapshot(a["snap"], mmap=True)),
    "index snapshot bad": lambda a: core.SemanticVectorIndex.load_snapshot(a["bad_file"]),
    "index pickle": lambda a: (pickle.loads(pickle.dumps(index_with_anchors(), protocol=4)),
                               pickle.loads(pickle.dumps(index_with_anchors(), protocol=5))),
    "graph snapshot": lambda a: (engine_with_edges(a).save_snapshot(a["graph_snap"]),
                                 core.CognitiveGraphEngine.load_snapshot(a["graph_snap"])),
    "graph pickle": lambda a: pickle.loads(pickle.dumps(engine_with_edges(a), protocol=5)),
    "small objects pickle": lambda a: pickle.loads(pickle.dumps((core.TextSanitizer(),
                                                                  core.CognitiveGraphEngine().get_manifest()))),
    "graph build": lambda a: engine_with_edges(a),
    "add_single_edge": lambda a: core.CognitiveGraphEngine().add_single_edge(1, 2, 0.5),
    "configure and clear": lambda a: (engine_with_edges(a).configure(5, 1), engine_with_edges(a).clear_graph()),
    "remove_nodes": lambda a: engine_with_edges(a).remove_nodes(a["ids"]),
    "remove_nodes bad": lambda a: engine_with_edges(a).remove_nodes([1, "x"]),
    "get_edges": lambda a: engine_with_edges(a).get_edges(a["ids"] * 2),
    "propagate_activation": lambda a: engine_with_edges(a).propagate_activation(a["seeds"], 3, 0.5, 0.01),
    "propagate_activation bad": lambda a: engine_with_edges(a).propagate_activation(a["seeds"], -1, 0.5, 0.01),
    "manifest": lambda a: (lambda m: (m.version, m.fingerprint, m.simd_support, m.memory_layout,
                                      m.optimization_level, repr(m)))(core.CognitiveGraphEngine().get_manifest()),
    "sanitize": lambda a: core.TextSanitizer().sanitize(a["text"]),
    "sanitize_text_content": lambda a: core.sanitize_text_content(a["text"]),
    "sanitize surrogate": lambda a: core.sanitize_text_content(a["surrogate"]),
    "sanitize bad type": lambda a: core.sanitize_text_content(5),
}


def call_quietly(fn, a):
    try:
        fn(a)
    except (TypeError, ValueError, RuntimeError, OSError, OverflowError):
        pass


@pytest.mark.parametrize("name", list(CALLS))
def test_reference_counts_stay_flat(args, name):
    with open(args["bad_file"], "w") as f:
        f.write('[{"id": 1,')
    index_with_anchors().persist_index(args["path"])
    fn = CALLS[name]
    for _ in range(20):
        call_quietly(fn, args)
    gc.collect()
    before = {k: sys.getrefcount(v) for k, v in args.items()}
    for _ in range(200):
        call_quietly(fn, args)
    gc.collect()
    after = {k: sys.getrefcount(v) for k, v in args.items()}
    assert after == before


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine holds freed memory")
def test_process_memory_stays_flat(args):
    with open(args["bad_file"], "w") as f:
        f.write('[{"id": 1,')
    process = psutil.Process()

    def round_of_calls():
        for fn in CALLS.values():
            for _ in range(50):
                call_quietly(fn, args)
        gc.collect()

    for _ in range(3):
        round_of_calls()
    before = process.memory_info().rss
    for _ in range(10):
        round_of_calls()
    grown = process.memory_info().rss - before
    assert grown < 2 * 1024 * 1024, f"RSS grew by {grown} bytes"
