"""Id sequences given as arrays: integer buffers are copied straight out of
the buffer, and every array must store exactly the ids, or raise exactly the
error, that the same ids given element by element do."""

import array
import warnings

import numpy as np
import pytest

import tovi_memory_core as core
from stored_vectors import stored_anchors

S = core.SemanticVectorIndex


def settle(call):
    """What `call()` returns, or the error's type and text. Warnings count as
    errors: numpy warns when a bool scalar is used as an index, and an array
    must do whatever its elements do."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            return call()
        except Exception as error:  # noqa: BLE001 - the error itself is compared
            return type(error), str(error)


def outcome(ids):
    """Unsigned ids: what a fresh vector index stores from `ids` (read back
    from its saved file), or the error."""
    index = S(1, 0)
    failed = settle(lambda: index.batch_insert_vectors(ids, np.ones((len(ids), 1), dtype=np.float32)))
    return failed or [anchor_id for anchor_id, _ in stored_anchors(index)]


def extremes(dtype):
    """Small ids and the largest the dtype holds, none negative: a negative
    id is an error for unsigned ids."""
    top = int(np.iinfo(dtype).max)
    return [0, 1, top, top - 1, top // 2 + 1, 7]


INTEGER_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]

ARRAY_FORMS = (
    [pytest.param(np.array(extremes(t), dtype=t), id=np.dtype(t).name) for t in INTEGER_DTYPES]
    + [
        # strides: the skipped elements are negative and must never be read
        pytest.param(np.array([5, -1, 2**62, -1, 3], dtype=np.int64)[::2], id="int64[::2]"),
        pytest.param(np.array([4, -1, 2**40, -1, 9], dtype=np.int64)[::-2], id="int64[::-2]"),
        pytest.param(np.arange(12, dtype=np.uint16).reshape(3, 4)[:, 1], id="uint16-column"),
        pytest.param(np.array([2**64 - 1, 0, 2**63], dtype=np.uint64)[1:], id="uint64-offset"),
        pytest.param(array.array("q", [2**63 - 1, 0, 12]), id="array-q"),
        pytest.param(array.array("B", [255, 0]), id="array-B"),
        pytest.param(memoryview(np.array([2**64 - 1, 3], dtype=np.uint64)), id="memoryview-uint64"),
        pytest.param(memoryview(array.array("i", [2**31 - 1, 5, 6]))[::-1], id="memoryview-i-reversed"),
        pytest.param(b"\x00\x01\xff", id="bytes"),
        pytest.param(bytearray(b"\x7f\x80"), id="bytearray"),
        pytest.param(np.array([], dtype=np.int64), id="empty-int64"),
        pytest.param(b"", id="empty-bytes"),
        pytest.param(np.array([1, 2**63 + 5], dtype=">u8"), id="big-endian"),  # the element path
    ]
)


@pytest.mark.parametrize("ids", ARRAY_FORMS)
def test_arrays_store_the_ids_their_elements_give(ids):
    expected = [int(x) for x in ids]
    assert outcome(ids) == outcome(expected) == expected


ERROR_CASES = [
    pytest.param(np.array([3, -1], dtype=np.int64), id="negative-int64"),
    pytest.param(np.array([-128, 5], dtype=np.int8), id="negative-int8"),
    pytest.param(np.append(np.arange(1000, dtype=np.int32), -2), id="negative-last"),
    pytest.param(np.array([1, -1, 2], dtype=np.int64)[1::2], id="negative-strided"),
    pytest.param(array.array("i", [5, -7]), id="array-i"),
    pytest.param(memoryview(np.array([-1], dtype=np.int16)), id="memoryview-int16"),
]


@pytest.mark.parametrize("ids", ERROR_CASES)
def test_negative_ids_raise_what_a_list_raises(ids):
    got = outcome(ids)
    assert got == outcome([int(x) for x in ids])  # the same ids as Python ints
    assert got == outcome(list(ids))  # the array's own elements, one by one
    assert got[0] is OverflowError


@pytest.mark.parametrize(
    "ids",
    [
        pytest.param(np.array([1.0, 2.0]), id="float64"),
        pytest.param(np.array([1, 2], dtype=np.float16), id="float16"),
        pytest.param(array.array("d", [3.0]), id="array-d"),
        pytest.param(np.array([True, False]), id="bool"),
        pytest.param(np.array([[1, 2]], dtype=np.int64), id="two-dimensional"),
    ],
)
def test_non_integer_arrays_fail_as_their_elements_do(ids):
    got = outcome(ids)
    assert got == outcome(list(ids))
    assert isinstance(got, tuple), got  # each of these is an error, not ids


def test_subclass_iteration_is_not_skipped():
    # Only exact array types are read from their buffers: a subclass's own
    # iteration is what the element path sees.
    class Reversed(np.ndarray):
        def __iter__(self):
            return iter(self.view(np.ndarray)[::-1].tolist())

    ids = np.array([1, 2, 3], dtype=np.uint64).view(Reversed)
    assert outcome(ids) == [3, 2, 1]



# Signed ids: node ids of the graph, read back through get_edges, which
# lists the edges of the nodes it is given. Every node below has one edge,
# to a node outside the ids used, so each id converted shows as one edge.
SIGNED_FORMS = (
    [pytest.param(np.array([lo, -1, 0, 1, hi], dtype=t), id=np.dtype(t).name)
     for t in (np.int8, np.int16, np.int32, np.int64)
     for lo, hi in [(int(np.iinfo(t).min), int(np.iinfo(t).max))]]
    + [pytest.param(np.array([0, 1, int(np.iinfo(t).max)], dtype=t), id=np.dtype(t).name)
       for t in (np.uint8, np.uint16, np.uint32)]
    + [
        pytest.param(np.array([0, 2**63 - 1, 5], dtype=np.uint64), id="uint64-in-range"),
        # the skipped elements do not fit a signed id and must never be read
        pytest.param(np.array([7, 2**63, 2**63 - 1, 2**64 - 1], dtype=np.uint64)[::2], id="uint64[::2]"),
        pytest.param(array.array("q", [-2**63, 2**63 - 1]), id="array-q"),
        pytest.param(array.array("L", [2**63 - 1, 3]), id="array-L"),
        pytest.param(memoryview(np.array([-7, 65535], dtype=np.int32))[::-1], id="memoryview-reversed"),
        pytest.param(b"\x80\xff", id="bytes"),
        pytest.param(np.array([], dtype=np.uint64), id="empty"),
        pytest.param(np.array([-2, 2**40], dtype=">i8"), id="big-endian"),  # the element path
    ]
)

SIGNED_TOO_LARGE = [
    pytest.param(np.array([5, 2**63], dtype=np.uint64), id="uint64-2**63"),
    pytest.param(np.array([2**64 - 1], dtype=np.uint64), id="uint64-max"),
    pytest.param(np.array([1, 2, 2**63 + 1], dtype=np.uint64)[::2], id="uint64-strided"),
    pytest.param(array.array("Q", [2**63]), id="array-Q"),
]


@pytest.fixture(scope="module")
def graph():
    nodes = {int(x) for form in SIGNED_FORMS for x in form.values[0]}
    engine = core.CognitiveGraphEngine()
    outside = 123_456_789
    assert outside not in nodes
    engine.batch_add_connections([(node, outside, 1.0) for node in sorted(nodes)])
    return engine


@pytest.mark.parametrize("ids", SIGNED_FORMS)
def test_signed_arrays_read_the_ids_their_elements_give(graph, ids):
    expected = [int(x) for x in ids]
    got = settle(lambda: graph.get_edges(ids))
    assert got == settle(lambda: graph.get_edges(expected))
    assert sorted(source for source, _, _ in got) == sorted(expected)


@pytest.mark.parametrize("ids", SIGNED_TOO_LARGE)
@pytest.mark.parametrize("method", ["get_edges", "remove_nodes"])
def test_signed_ids_too_large_raise_what_a_list_raises(graph, method, ids):
    call = getattr(graph, method)
    got = settle(lambda: call(ids))
    assert got == settle(lambda: call([int(x) for x in ids])) == settle(lambda: call(list(ids)))
    assert got[0] is OverflowError
