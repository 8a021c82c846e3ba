"""Checked by `mypy --strict` (not run): the types a user of the stub sees, and
the calls it must refuse. Each `type: ignore` is an error the stub must
report; `--strict` flags any that goes unused."""

import array
import collections
import pathlib
import types

import numpy as np
from typing_extensions import assert_type

import tovi_memory_core as core

index = core.SemanticVectorIndex(3, 0)
index.insert_vector(1, [1.0, 2, np.float32(3.0)])
index.insert_vector(2**64 - 1, np.zeros(3, np.float32))
index.insert_vector(np.int64(3), array.array("f", [1.0, 0.0, 0.0]))
index.batch_insert_vectors([4, 5], np.ones((2, 3)))
index.batch_insert_vectors(np.arange(2), [(1.0, 0.0, 0.0), memoryview(b"\x00\x01\x02")])
assert_type(index.search_similar_vectors((1.0, 0.0, 0.0), 2), list[tuple[int, float]])
assert_type(index.batch_search_similar_vectors(np.eye(3, dtype=np.float32), 1), list[list[tuple[int, float]]])
assert_type(index.batch_search_similar_vectors([[1, 0, 0]], 1), list[list[tuple[int, float]]])
assert_type(core.SemanticVectorIndex.load_index("memory.json", 3), core.SemanticVectorIndex)
assert_type(index.size(), int)
index.insert_anchors([7, 8], np.eye(2, 3), ["a", "b"], np.array([0.5, 2.0]), tags=("t", ""))
index.insert_anchors(np.arange(2, dtype=np.uint64), [[1, 0, 0], [0, 1, 0]], importances=[1, 0.5])
assert_type(index.get_anchors(np.array([7, 8])), list[tuple[int, str, float, str]])
assert_type(index.search_among([1, 0, 0], 3, [7, 8]), list[tuple[int, float]])
assert_type(index.batch_search_among(np.eye(3), 3, range(10)), list[list[tuple[int, float]]])
index.insert_anchors([9], [[0, 0, 1]], times=np.array([1.7e9]))
assert_type(index.get_anchor_times([9]), list[tuple[int, float, float, int]])
assert_type(index.touch(np.arange(3), now=5), int)
assert_type(index.recall([1, 0, 0], 2, importance=0.5, recency=np.float32(1), among=[7, 9], tag="t", touch=True),
            list[tuple[int, float, float, float, float]])
assert_type(index.batch_recall(np.eye(3), 2, now=None, half_life=3600), list[list[tuple[int, float, float, float, float]]])
assert_type(index.associative_recall([1, 0, 0], 2, core.CognitiveGraphEngine(), seed_count=5, association=np.float32(1)),
            list[tuple[int, float, float, float, float, float, float]])
assert_type(index.batch_associative_recall(np.eye(3), 2, core.CognitiveGraphEngine(), tag="t", touch=True),
            list[list[tuple[int, float, float, float, float, float, float]]])
index.associative_recall([1, 0, 0], 2, index)  # type: ignore[arg-type]
assert_type(index.remove_vectors([7, np.uint64(8)]), int)
index.remove_vectors("78")  # type: ignore[arg-type]
index.insert_vector(6, "abc")  # type: ignore[arg-type]
index.persist_index(b"memory.json")  # type: ignore[arg-type]
index.save_snapshot(pathlib.Path("memory.snap"))
assert_type(core.SemanticVectorIndex.load_snapshot(pathlib.Path("memory.snap"), mmap=True).dimension(), int)
index.save_snapshot(pathlib.PurePosixPath("memory.snap").as_posix())
index.save_snapshot(pathlib.Path("memory.snap").as_posix().encode())  # type: ignore[arg-type]

engine = core.CognitiveGraphEngine()
engine.batch_add_connections([(1, 2, 0.5), (2, 3, 1)])
scores = engine.propagate_activation({1: 1.0}, 2, 0.5, 0.01)
assert_type(scores, dict[int, float])
engine.propagate_activation({1: 1.0}, 2, 0.5, 0.01, None)
engine.propagate_activation(initial_scores={1: 1.0}, steps=1, decay=0.5, min_threshold=0.01)
engine.propagate_activation({1: 1.0})  # type: ignore[call-arg]
# Every dict that converts: int scores, a Counter, numpy scalars as scores or ids.
assert_type(engine.propagate_activation({1: 1}, 2, 0.5, 0.01), dict[int, float])
engine.propagate_activation(collections.Counter([1, 1, 2]), 2, 0.5, 0.01)
float32_scores: dict[int, np.float32] = {1: np.float32(0.5)}
engine.propagate_activation(float32_scores, 2, 0.5, 0.01)
engine.propagate_activation({np.int64(1): True}, 2, np.float32(0.5), 0)
# A mapping that is not a dict, or values that are not numbers, fail at run time.
engine.propagate_activation(types.MappingProxyType({1: 1.0}), 2, 0.5, 0.01)  # type: ignore[arg-type]
engine.propagate_activation({1: "1.0"}, 2, 0.5, 0.01)  # type: ignore[type-var]
engine.propagate_activation({"1": 1.0}, 2, 0.5, 0.01)  # type: ignore[type-var]
engine.batch_add_connections([(1, 2)])  # type: ignore[list-item]

manifest = engine.get_manifest()
assert_type(manifest.simd_support, str)
manifest.version = "2"  # type: ignore[misc]

assert_type(core.TextSanitizer().sanitize("text"), str)
assert_type(core.sanitize_text_content("text"), str)


class Derived(core.TextSanitizer):  # type: ignore[misc]
    pass
