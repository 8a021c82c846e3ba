"""A short tour of tovi_memory_core: vectors, associations and text."""

import os
import tempfile

import numpy as np

import tovi_memory_core as core


def vector_index_tour():
    print("== SemanticVectorIndex")
    index = core.SemanticVectorIndex(4, 0)
    index.insert_vector(1, [1.0, 0.0, 0.0, 0.0])           # a plain list
    index.insert_vector(2, np.array([3, 4, 0, 0], np.float32))  # numpy arrays are read directly
    rng = np.random.default_rng(0)
    index.batch_insert_vectors(list(range(10, 110)), rng.standard_normal((100, 4)).astype(np.float32))
    print("size", index.size(), "capacity", index.capacity())
    print("top 3 for [1, 0.5, 0, 0]:", index.search_similar_vectors([1.0, 0.5, 0.0, 0.0], 3))

    try:
        index.insert_vector(3, [1.0, 2.0])
    except RuntimeError as error:
        print("wrong length ->", error)

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "memory.json")
        index.persist_index(path)
        loaded = core.SemanticVectorIndex.load_index(path, 4)
        print("saved", os.path.getsize(path), "bytes; loaded", loaded.size(), "anchors")
        empty = core.SemanticVectorIndex.load_index(os.path.join(folder, "none.json"), 4)
        print("a missing file loads as an empty index:", empty.size())


def graph_tour():
    print("\n== CognitiveGraphEngine")
    engine = core.CognitiveGraphEngine()
    engine.configure(10000, 20)
    engine.batch_add_connections([(1, 2, 1.0), (2, 3, 0.8), (3, 4, 0.6), (1, 5, 0.3)])
    engine.add_single_edge(1, 2**40, 0.9)  # node ids keep all 64 bits
    scores = engine.propagate_activation({1: 1.0}, 3, 0.5, 0.01)
    for node, score in sorted(scores.items(), key=lambda kv: -kv[1]):
        print(f"  node {node}: {score:.4f}")
    manifest = engine.get_manifest()
    print(repr(manifest))
    print("version", manifest.version, "| fingerprint", manifest.fingerprint)


def sanitizer_tour():
    print("\n== TextSanitizer")
    text = '  看这张图 <img src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAA"> 很好看  '
    print(repr(core.TextSanitizer().sanitize(text)))
    print(repr(core.sanitize_text_content("![x](data:image/jpeg;base64,AAAA) tail")))


if __name__ == "__main__":
    vector_index_tour()
    graph_tour()
    sanitizer_tour()
