"""A short tour of tovi_memory_core: vectors, associations and text.

The module's messages are in Chinese; the tour prints an English line under each.
"""

import os
import re
import tempfile

import numpy as np

import tovi_memory_core as core


def explain(chinese: str, english: str) -> None:
    """Prints a text of the module and its translation. Each {} of `english`
    takes the next number of the text itself, so the two always agree."""
    print(f"  {chinese}")
    print(f"  (English: {english.format(*re.findall(r'[0-9]+', chinese))})")


def vector_index_tour() -> None:
    print("== SemanticVectorIndex")
    index = core.SemanticVectorIndex(4, 0)
    index.insert_vector(1, [1.0, 0.0, 0.0, 0.0])                # a plain list
    index.insert_vector(2, np.array([3, 4, 0, 0], np.float32))  # numpy arrays are read directly
    rng = np.random.default_rng(0)
    index.batch_insert_vectors(list(range(10, 110)), rng.standard_normal((100, 4)).astype(np.float32))
    print("size", index.size(), "capacity", index.capacity())
    print("top 3 for [1, 0.5, 0, 0]:", index.search_similar_vectors([1.0, 0.5, 0.0, 0.0], 3))

    # Memories with their texts: one user's notes, searched on their own.
    index.insert_anchors([201, 202, 203], [[0.9, 0.1, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], [0.7, 0.7, 0.0, 0.0]],
                         descriptions=["喜欢咖啡", "住在上海", "周末跑步"], importances=[2.0, 1.0, 0.5],
                         tags=["user:ann", "user:ann", "user:ann"])
    print("among user ann's memories:", index.search_among([1.0, 0.5, 0.0, 0.0], 2, [201, 202, 203]))
    print("read back:", index.get_anchors([203, 201]))
    print("forget 202 (and anchor 1):", index.remove_vectors([202, 1]), "removed; size", index.size())

    print("a vector of the wrong length:")
    try:
        index.insert_vector(3, [1.0, 2.0])
    except RuntimeError as error:
        explain(str(error), "insert failed: vector dimension mismatch: expected {}, got {}")

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "memory.json")
        index.persist_index(path)
        loaded = core.SemanticVectorIndex.load_index(path, 4)
        print("saved", os.path.getsize(path), "bytes; loaded", loaded.size(), "anchors")
        empty = core.SemanticVectorIndex.load_index(os.path.join(folder, "none.json"), 4)
        print("a missing file loads as an empty index:", empty.size())

        print("loading with the wrong dimension:")
        try:
            core.SemanticVectorIndex.load_index(path, 3)
        except OSError as error:
            explain(str(error), "load failed: anchor {} has a vector of the wrong dimension: expected {}, got {}")


def graph_tour() -> None:
    print("\n== CognitiveGraphEngine")
    engine = core.CognitiveGraphEngine()
    engine.configure(10000, 20)  # at most 20 edges per node after each batch
    engine.batch_add_connections([(1, 2, 1.0), (2, 3, 0.8), (3, 4, 0.6), (1, 5, 0.3)])
    engine.add_single_edge(1, 2**40, 0.9)  # node ids keep all 64 bits
    scores = engine.propagate_activation({1: 1.0}, 3, 0.5, 0.01)
    print("activation after 3 steps from node 1:")
    for node, score in sorted(scores.items(), key=lambda kv: -kv[1]):
        print(f"  node {node}: {score:.4f}")
    manifest = engine.get_manifest()
    print(repr(manifest))
    print("version", manifest.version, "| fingerprint", manifest.fingerprint)


def sanitizer_tour() -> None:
    print("\n== TextSanitizer")
    # An assistant's reply with an inline image: the image data becomes a
    # short marker and the text around it stays as it was.
    reply = ('  Here is the chart you asked for: <img src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB'
             'CAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==" alt="sales chart"> '
             'Sales grew 12% in the third quarter.  ')
    print(core.sanitize_text_content(reply))
    # The image ends at a quote, '>' or white space.
    note = "看这张图 data:image/jpeg;base64,/9j/4AAQSkZJRg== 是上周拍的"
    cleaned = core.TextSanitizer().sanitize(note)
    explain(cleaned, "Look at this picture [IMAGE_DATA] taken last week")


if __name__ == "__main__":
    vector_index_tour()
    graph_tour()
    sanitizer_tour()
