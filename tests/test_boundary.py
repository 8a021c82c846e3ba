"""Argument binding, conversion rules, access flags and exception mapping."""

import array
import os
import pathlib
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tovi_memory_core as core
from argument_errors import assert_raises
from stored_vectors import stored_bits

S = core.SemanticVectorIndex


@pytest.fixture
def index():
    return S(2, 0)


# ---------------------------------------------------------------- binding ---

BINDING_ERRORS = [
    (lambda: S(4), "SemanticVectorIndex.__new__() missing 1 required positional argument: '_capacity'"),
    (lambda: S(), "SemanticVectorIndex.__new__() missing 2 required positional arguments: 'dim' and '_capacity'"),
    (lambda: S(1, 2, 3), "SemanticVectorIndex.__new__() takes 2 positional arguments but 3 were given"),
    (lambda: S(1, 2, dim=3), "SemanticVectorIndex.__new__() got multiple values for argument 'dim'"),
    (lambda: S(1, 2, cap=3), "SemanticVectorIndex.__new__() got an unexpected keyword argument 'cap'"),
    (lambda: S(2, 0).insert_vector(1), "SemanticVectorIndex.insert_vector() missing 1 required positional argument: 'vector'"),
    (lambda: S(2, 0).insert_vector(1, [1, 2], 3), "SemanticVectorIndex.insert_vector() takes 2 positional arguments but 3 were given"),
    (lambda: S(2, 0).insert_vector(1, id=2), "SemanticVectorIndex.insert_vector() got multiple values for argument 'id'"),
    (lambda: S(2, 0).insert_vector(vector=[1, 2], idx=1), "SemanticVectorIndex.insert_vector() got an unexpected keyword argument 'idx'"),
    (lambda: S.load_index(), "SemanticVectorIndex.load_index() missing 2 required positional arguments: 'path' and 'dim'"),
    (lambda: core.CognitiveGraphEngine(1), "CognitiveGraphEngine.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: core.CognitiveGraphEngine().propagate_activation({1: 1.0}),
     "CognitiveGraphEngine.propagate_activation() missing 3 required positional arguments: 'steps', 'decay', and 'min_threshold'"),
    (lambda: core.CognitiveGraphEngine().propagate_activation({}, 1, 1, 1, 1, 1),
     "CognitiveGraphEngine.propagate_activation() takes from 4 to 5 positional arguments but 6 were given"),
    (lambda: core.sanitize_text_content(), "sanitize_text_content() missing 1 required positional argument: 'text'"),
    (lambda: core.sanitize_text_content("a", "b"), "sanitize_text_content() takes 1 positional arguments but 2 were given"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS, ids=[m for _, m in BINDING_ERRORS])
def test_binding_messages(call, message):
    assert_raises(call, TypeError, message)


def test_keywords_bind_by_name(index):
    index.insert_vector(vector=[3, 4], id=9)
    assert index.size() == 1
    assert S(dim=3, _capacity=0).size() == 0


# ------------------------------------------------------------- conversion ---

ARGUMENT_ERRORS = [
    # (call, exception type, exact message or None)
    (lambda i: i.insert_vector(1, "abc"), TypeError, "argument 'vector': Can't extract `str` to `Vec`"),
    (lambda i: i.insert_vector(1, {1: 2.0}), TypeError, "argument 'vector': 'dict' object cannot be converted to 'Sequence'"),
    (lambda i: i.insert_vector(1, {1.0, 2.0}), TypeError, "argument 'vector': 'set' object cannot be converted to 'Sequence'"),
    (lambda i: i.insert_vector(1, (x for x in [1.0, 2.0])), TypeError, "argument 'vector': 'generator' object cannot be converted to 'Sequence'"),
    (lambda i: i.insert_vector(1, 5), TypeError, "argument 'vector': 'int' object cannot be converted to 'Sequence'"),
    (lambda i: i.insert_vector(1, ["1", 2.0]), TypeError, "argument 'vector': must be real number, not str"),
    (lambda i: i.insert_vector(1.5, [1.0, 2.0]), TypeError, "argument 'id': 'float' object cannot be interpreted as an integer"),
    (lambda i: i.insert_vector("7", [1.0, 2.0]), TypeError, "argument 'id': 'str' object cannot be interpreted as an integer"),
    (lambda i: i.insert_vector(-1, [1.0, 2.0]), OverflowError, None),
    (lambda i: i.insert_vector(2**64, [1.0, 2.0]), OverflowError, None),
    (lambda i: S(0, -1), OverflowError, None),
    (lambda i: S(-1, 0), OverflowError, None),
    (lambda i: S(2.0, 0), TypeError, "argument 'dim': 'float' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("call, exc, message", ARGUMENT_ERRORS)
def test_argument_errors(index, call, exc, message):
    assert_raises(lambda: call(index), exc, message)
    assert index.size() == 0


def test_argument_error_keeps_the_cause(index):
    class BadFloat:
        def __float__(self):
            try:
                raise KeyError("inner")
            except KeyError as inner:
                raise TypeError("outer") from inner

    with pytest.raises(TypeError) as info:
        index.insert_vector(1, [BadFloat(), 1.0])
    assert str(info.value) == "argument 'vector': outer"
    assert isinstance(info.value.__cause__, KeyError)


def test_non_type_errors_pass_unchanged(index):
    class Weird:
        def __index__(self):
            raise ValueError("nope")

    with pytest.raises(ValueError, match="^nope$"):
        index.insert_vector(Weird(), [1.0, 2.0])


def test_integer_like_arguments(index):
    class Id:
        def __index__(self):
            return 5

    index.insert_vector(True, bytes([1, 2]))
    index.insert_vector(Id(), range(2))
    index.insert_vector(2**64 - 1, [1e39, 0.0])  # 1e39 is +inf as float32
    assert index.size() == 3


def test_unsigned_argument_accepts_int_subclass_and_bool():
    class MyInt(int):
        pass

    assert S(MyInt(3), False).size() == 0


# ------------------------------------------------- array fast path parity ---


ARRAY_INPUTS = [
    lambda v: np.asarray(v, dtype=np.float32),
    lambda v: np.asarray(v, dtype=np.float64),
    lambda v: np.asarray(v, dtype=np.float64)[::-1][::-1].copy(),
    lambda v: np.asarray(v, dtype=np.float64)[::1],
    lambda v: np.repeat(np.asarray(v, dtype=np.float64), 2)[::2],  # strided view
    lambda v: array.array("f", v),
    lambda v: array.array("d", v),
    lambda v: memoryview(array.array("d", v)),
    lambda v: memoryview(struct.pack(f"{len(v)}d", *v)).cast("d"),
]


@pytest.mark.parametrize("make", ARRAY_INPUTS)
def test_float_buffers_store_the_same_bits_as_lists(make):
    rng = np.random.default_rng(7)
    values = [float(x) for x in rng.standard_normal(11) * 1e3]
    by_list, by_array = S(11, 0), S(11, 0)
    by_list.insert_vector(1, [float(x) for x in make(values)])
    by_array.insert_vector(1, make(values))
    assert stored_bits(by_list) == stored_bits(by_array)


INT_ARRAYS = [
    ("int8", [-128, 127, 0, 5]),
    ("uint8", [0, 255, 3, 1]),
    ("int16", [-32768, 32767, 1, 2]),
    ("uint32", [2**32 - 1, 0, 7, 1]),
    ("int64", [2**63 - 1, -(2**63), 2**53 + 1, 3]),
    ("uint64", [2**64 - 1, 2**63 + 2**40 + 1, 16777217, 1]),
    ("bool", [True, False, True, True]),
]


@pytest.mark.parametrize("dtype, values", INT_ARRAYS)
def test_integer_buffers_store_the_same_bits_as_lists(dtype, values):
    by_list, by_array = S(4, 0), S(4, 0)
    by_list.insert_vector(1, list(values))
    by_array.insert_vector(1, np.array(values, dtype=dtype))
    assert stored_bits(by_list) == stored_bits(by_array)


def test_bytes_and_bytearray_take_byte_values():
    a, b, c = S(3, 0), S(3, 0), S(3, 0)
    a.insert_vector(1, [1.0, 2.0, 200.0])
    b.insert_vector(1, bytes([1, 2, 200]))
    c.insert_vector(1, bytearray([1, 2, 200]))
    assert stored_bits(a) == stored_bits(b) == stored_bits(c)


def test_unusual_arrays_fall_back_to_elements():
    index = S(2, 0)
    index.insert_vector(1, np.array([3, 4], dtype=np.float16))
    index.insert_vector(2, np.array([3, 4], dtype=">f8"))
    assert_raises(lambda: index.insert_vector(3, np.array(["a", "b"])), TypeError, "argument 'vector': ")
    # rows are not numbers
    assert_raises(lambda: index.insert_vector(4, np.zeros((2, 2), dtype=np.float32)), TypeError, "argument 'vector': ")
    assert index.size() == 2


# ------------------------------------------------------------ access flag ---


class ReentrantSequence:
    """A sequence whose iteration calls back into the index."""

    def __init__(self, callback, length=2):
        self.callback = callback
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i >= self.length:
            raise IndexError(i)
        self.callback()
        return 1.0


def test_reentrant_read_during_insert_is_refused(index):
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        index.insert_vector(1, ReentrantSequence(index.size))
    assert index.size() == 0
    index.insert_vector(1, [1.0, 0.0])  # the flag was released
    assert index.size() == 1


def test_reentrant_write_during_insert_is_refused(index):
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        index.insert_vector(1, ReentrantSequence(lambda: index.insert_vector(2, [1.0, 0.0])))
    assert index.size() == 0


def test_reentrant_write_during_search_is_refused(index):
    index.insert_vector(1, [1.0, 0.0])
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        index.search_similar_vectors(ReentrantSequence(lambda: index.insert_vector(2, [1.0, 0.0])), 1)
    # shared holders combine
    seen = []
    index.search_similar_vectors(ReentrantSequence(lambda: seen.append(index.size())), 1)
    assert seen == [1, 1]


# ---------------------------------------------------------- internal fault ---


def test_internal_fault_is_a_base_exception_and_is_reported(capfd):
    engine = core.CognitiveGraphEngine()
    seeds = {}

    class Mutating:
        def __float__(self):
            seeds[99] = 1.0
            return 1.0

    seeds[1] = Mutating()
    seeds[2] = 0.5
    with pytest.raises(BaseException) as info:
        engine.propagate_activation(seeds, 1, 0.5, 0.01)
    assert not isinstance(info.value, Exception)
    assert type(info.value).__name__ == "InternalFault"
    assert str(info.value) == "dictionary changed size during iteration"
    assert "dictionary changed size during iteration" in capfd.readouterr().err


# ------------------------------------------------- lengths are only hints ---


class LyingLength:
    """A sequence that reports `length` and yields `items`."""

    def __init__(self, items, length):
        self.items = items
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


REPORTED_LENGTHS = [0, 1, 2**31, 2**40, 2**62, sys.maxsize]


@pytest.mark.parametrize("length", REPORTED_LENGTHS)
def test_reported_length_is_only_a_hint(length):
    def lying(items):
        return LyingLength(items, length)

    element = 0.75  # one object shared by every sequence below
    ids = lying([7, 8])
    vector = lying([element, 0.0, 0.0])
    vectors = lying([vector, [0.0, element, 0.0]])
    connections = lying([(1, 2, element)])
    failing = lying([element, "x"])
    watched = [element, ids, vector, vectors, connections, failing]
    before = [sys.getrefcount(o) for o in watched]

    index = S(3, 0)
    index.insert_vector(1, vector)
    index.batch_insert_vectors(ids, vectors)
    assert index.size() == 3
    assert [i for i, _ in index.search_similar_vectors(vector, 1)] == [1]
    assert [[i for i, _ in hits] for hits in index.batch_search_similar_vectors(vectors, 1)] == [[1], [8]]
    engine = core.CognitiveGraphEngine()
    engine.batch_add_connections(connections)
    assert set(engine.propagate_activation({1: 1.0}, 1, 1.0, 0.01)) == {1, 2}
    for call in (lambda: index.insert_vector(1, failing), lambda: index.batch_insert_vectors(ids, [vector, failing]),
                 lambda: engine.batch_add_connections(lying([(1, 2, 0.5), (1, 2)]))):
        with pytest.raises((TypeError, ValueError)):
            call()
    assert index.size() == 3

    del index, engine
    assert [sys.getrefcount(o) for o in watched] == before


# ---------------------------------------------------------- empty buffers ---

EMPTY_VECTORS = [
    array.array("f"),
    array.array("d"),
    array.array("b"),
    array.array("Q"),
    b"",
    bytearray(),
    memoryview(b""),
    memoryview(array.array("f")),
    memoryview(b"").cast("f"),
    np.array([], dtype=np.float32),
    np.array([], dtype=np.float64),
    np.zeros(0, dtype=np.int16),
    np.zeros(8, dtype=np.float32)[::2][:0],
]


@pytest.mark.parametrize("empty", EMPTY_VECTORS, ids=lambda e: f"{type(e).__name__}")
def test_empty_buffers_give_the_length_error(empty):
    index = S(3, 0)
    insert_error = "向量维度不匹配: 期望 3, 实际 0"
    search_error = "搜索失败: 查询向量维度不匹配: 期望 3, 实际 0"
    for call, message in [
        (lambda: index.insert_vector(1, empty), "插入失败: " + insert_error),
        (lambda: index.batch_insert_vectors([1], [empty]), "批量插入失败: " + insert_error),
        (lambda: index.search_similar_vectors(empty, 1), search_error),
        (lambda: index.batch_search_similar_vectors([empty], 1), search_error),
    ]:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message
    assert index.size() == 0


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_empty_matrices(dtype):
    index = S(3, 0)
    index.batch_insert_vectors([], np.zeros((0, 3), dtype=dtype))
    assert index.batch_search_similar_vectors(np.zeros((0, 3), dtype=dtype), 1) == []
    with pytest.raises(RuntimeError, match="^批量插入失败: 向量维度不匹配: 期望 3, 实际 0$"):
        index.batch_insert_vectors([1], np.zeros((1, 0), dtype=dtype))
    with pytest.raises(RuntimeError, match="^搜索失败: 查询向量维度不匹配: 期望 3, 实际 0$"):
        index.batch_search_similar_vectors(np.zeros((1, 0), dtype=dtype), 1)
    assert index.size() == 0


# ---------------------------------------------------------- out of memory ---


@pytest.mark.skipif(bool(os.environ.get("TOVI_EXPECT_SANITIZED")),
                    reason="the address sanitizer reserves more address space than any limit allows")
def test_memory_errors_say_what_could_not_be_allocated():
    """Under an address-space limit, each failing call runs on a thread that
    has never raised before, and fails with a MemoryError naming what it
    could not allocate."""
    script = textwrap.dedent("""
        import resource, threading
        import numpy as np
        import tovi_memory_core as core

        row = np.ones(10_000_000, dtype=np.float32)  # 40 MB, 160 MB for the first four rows
        wide = bytes(30_000_000)                      # 120 MB as float32
        calls = [
            lambda: core.SemanticVectorIndex(10_000_000, 0).insert_vector(1, row),
            lambda: core.SemanticVectorIndex(3, 0).insert_vector(1, wide),
        ]
        start = [threading.Event() for _ in calls]
        messages = [None] * len(calls)

        def run(i):
            start[i].wait()
            try:
                calls[i]()
            except MemoryError as e:
                messages[i] = str(e)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
        for t in threads:
            t.start()
        size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + 100_000_000, resource.RLIM_INFINITY))
        for event, t in zip(start, threads):
            event.set()
            t.join()
        print("\\n".join(map(str, messages)))
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "cannot allocate memory for the vector matrix in SemanticVectorIndex.insert_vector()",
        "cannot allocate memory for argument 'vector' in SemanticVectorIndex.insert_vector()",
    ]


@pytest.mark.skipif(bool(os.environ.get("TOVI_EXPECT_SANITIZED")),
                    reason="the address sanitizer reserves more address space than any limit allows")
def test_results_the_interpreter_cannot_build_raise_memory_error():
    """Pickling and propagation build large Python objects (the snapshot's
    bytes, a dict of every node reached). Under address-space limits from
    tight to roomy, each call succeeds or raises MemoryError, never the
    internal fault."""
    script = textwrap.dedent("""
        import pickle, resource
        import numpy as np
        import tovi_memory_core as core

        index = core.SemanticVectorIndex(64, 0)
        index.batch_insert_vectors(np.arange(200_000), np.ones((200_000, 64), dtype=np.float32))  # 51 MB
        nodes = 300_000
        engine = core.CognitiveGraphEngine()
        engine.batch_add_connections([(i, i + 1, 0.5) for i in range(nodes)])
        seeds = dict.fromkeys(range(nodes), 1.0)
        calls = {
            "pickle 4": lambda: pickle.dumps(index, protocol=4),
            "reduce 5": lambda: index.__reduce_ex__(5),
            "graph pickle": lambda: pickle.dumps(engine, protocol=4),
            "propagate": lambda: engine.propagate_activation(seeds, 1, 0.5, 0.0),
        }
        for name, call in calls.items():
            outcomes = set()
            for headroom_mib in (1, 2, 4, 8, 16, 32, 64, 128, 256):
                size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
                resource.setrlimit(resource.RLIMIT_AS, (size + (headroom_mib << 20), resource.RLIM_INFINITY))
                try:
                    call()
                    outcomes.add("ok")
                except BaseException as e:
                    outcomes.add(type(e).__name__)
                finally:
                    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            print(name, sorted(outcomes))
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"{name} ['MemoryError', 'ok']" for name in
                                          ("pickle 4", "reduce 5", "graph pickle", "propagate")], result.stderr


# ---------------------------------------------------------------- paths ---


class FsPath:
    """A path-like object of the user's own."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def graph_with_edges():
    engine = core.CognitiveGraphEngine()
    engine.batch_add_connections([(1, 2, 0.5)])
    return engine


# Every method that takes a path: a save and the load that reads it back.
PATH_METHODS = {
    "persist_index": (lambda p: S(3, 0).persist_index(p), lambda p: S.load_index(p, 3).dimension()),
    "index snapshot": (lambda p: S(3, 0).save_snapshot(p), lambda p: S.load_snapshot(p).dimension()),
    "graph snapshot": (lambda p: graph_with_edges().save_snapshot(p),
                       lambda p: core.CognitiveGraphEngine.load_snapshot(p).get_edges([1])),
}


@pytest.mark.parametrize("save, load", PATH_METHODS.values(), ids=PATH_METHODS.keys())
def test_paths_are_str_or_path_like(tmp_path, save, load):
    expected = None
    for make in (str, pathlib.Path, lambda p: FsPath(str(p))):
        target = tmp_path / "路径 file"
        save(make(target))
        assert target.exists()
        loaded = load(make(target))
        assert expected is None or loaded == expected
        expected = loaded
        target.unlink()
    # bytes are no path, nor a path-like object giving bytes; an error of
    # __fspath__ passes as it is.
    for bad in (os.fsencode(tmp_path / "f"), FsPath(os.fsencode(tmp_path / "f")), 3):
        assert_raises(lambda: save(bad), TypeError, "argument 'path': ")
        assert_raises(lambda: load(bad), TypeError, "argument 'path': ")

    class Failing:
        def __fspath__(self):
            raise ValueError("no path today")

    with pytest.raises(ValueError, match="^no path today$"):
        save(Failing())
    assert not list(tmp_path.iterdir())
