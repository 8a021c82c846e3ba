"""tovi_memory_dask.ShardedIndex against one in-process SemanticVectorIndex
holding the same anchors in the same order: every result bit for bit, on a
LocalCluster of two worker processes on loopback started here."""

import faulthandler
import json
import os
import signal
import struct
import threading
import time

import numpy as np
import pytest

pytest.importorskip("distributed")
from distributed import Client, LocalCluster  # noqa: E402

import tovi_memory_dask  # noqa: E402
from tovi_memory_core import SemanticVectorIndex  # noqa: E402
from tovi_memory_dask import SegmentLostError, ShardedIndex  # noqa: E402

DIM = 8


@pytest.fixture(scope="module")
def client():
    faulthandler.dump_traceback_later(120, exit=True)  # the cluster's start and stop
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                      dashboard_address=None, silence_logs=50) as cluster, Client(cluster) as client:
        faulthandler.cancel_dump_traceback_later()
        yield client
        faulthandler.dump_traceback_later(120, exit=True)
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(autouse=True)
def bounded():
    faulthandler.dump_traceback_later(90, exit=True)  # a hang ends the run with every stack
    yield
    faulthandler.cancel_dump_traceback_later()


def bits(hits):
    """Hits with each score as its bits, so NaN and -0.0 compare exactly."""
    return [(anchor, struct.pack("<d", score)) for anchor, score in hits]


def adversarial(rng, count):
    """Anchors whose results tie across segments: repeated vectors, zero vectors
    (scores of +0.0 and -0.0), NaN vectors, orthogonal ones, repeated ids and
    ids at the top of the unsigned range."""
    vectors = rng.standard_normal((count, DIM)).astype(np.float32)
    vectors[::7] = vectors[3]  # the same vector all along the order
    vectors[::11] = 0.0
    vectors[5::13, 2] = np.nan
    vectors[2::17] = np.eye(DIM, dtype=np.float32)[1] * -2.0
    vectors[4::19] = np.eye(DIM, dtype=np.float32)[0] * 3.0
    ids = rng.integers(0, count // 3, count).astype(np.uint64)
    ids[::23] = 2**64 - 1 - rng.integers(0, 3, ids[::23].shape[0]).astype(np.uint64)
    return ids, vectors


def queries(vectors):
    e0 = np.eye(DIM, dtype=np.float32)[0]
    return np.stack([
        vectors[3],  # ties with every copy of it
        e0,  # scores of 0.0 and -0.0 from orthogonal and zero vectors, ties at 1.0
        np.full(DIM, np.nan, dtype=np.float32),  # every score NaN: insertion order
        np.zeros(DIM, dtype=np.float32),
        np.random.default_rng(7).standard_normal(DIM).astype(np.float32),
    ])


def pair(client, shard_rows, ids, vectors, batch):
    """A sharded index and a single index fed the same batches."""
    sharded = ShardedIndex(client, DIM, shard_rows)
    single = SemanticVectorIndex(DIM, 0)
    for start in range(0, len(ids), batch):
        sharded.insert(ids[start:start + batch], vectors[start:start + batch])
        single.batch_insert_vectors(ids[start:start + batch], vectors[start:start + batch])
    return sharded, single


@pytest.mark.parametrize("shard_rows, batch", [(64, 1000), (1000, 333), (5000, 3000)],
                         ids=["many-segments", "batches-cross-segments", "one-segment"])
def test_searches_match_one_index(client, shard_rows, batch):
    rng = np.random.default_rng(shard_rows)
    ids, vectors = adversarial(rng, 3000)
    sharded, single = pair(client, shard_rows, ids, vectors, batch)
    layout = sharded.segments()
    assert [rows for _, rows in layout] == [min(shard_rows, 3000 - i) for i in range(0, 3000, shard_rows)]
    assert len({worker for worker, _ in layout}) == min(2, len(layout))  # spread over both workers
    qs = queries(vectors)
    some = np.concatenate([ids[::5], np.array([2**64 - 1, 12345678], dtype=np.uint64)])
    for k in (0, 1, 7, 100, 2999, 3000, 4000, 2**64 - 1):  # above 2048 candidates: the numpy merge
        expected = single.batch_search_similar_vectors(qs, k)
        assert [bits(r) for r in sharded.batch_search(qs, k)] == [bits(r) for r in expected], k
        for query, want in zip(qs, expected):
            assert bits(sharded.search(query, k)) == bits(want), k
            assert bits(sharded.search_among(query, k, some)) == bits(single.search_among(query, k, some)), k
    assert sharded.search_among(qs[0], 10, []) == []
    assert sharded.batch_search(np.empty((0, DIM), dtype=np.float32), 5) == []


def test_removal_keeps_the_order_and_drops_empty_segments(client, monkeypatch):
    # Inserts in messages of 32 vectors: the pieces of one append arrive in any order.
    monkeypatch.setattr(tovi_memory_dask._sharded, "_MESSAGE_BYTES", 32 * 4 * DIM)
    rng = np.random.default_rng(11)
    ids, vectors = adversarial(rng, 600)
    ids[100:200] = 2**64 - 5  # exactly the second segment
    ids[::50] = 2**64 - 5
    sharded, single = pair(client, 100, ids, vectors, 250)
    assert len(sharded.segments()) == 6
    for removed in ([2**64 - 5], ids[:40:3], [2**64 - 5, 999999]):
        assert sharded.remove(removed) == single.remove_vectors(removed)
    assert [rows for _, rows in sharded.segments()][1:2] != [0] and len(sharded.segments()) == 5
    # Appends after removals go after every remaining anchor.
    more_ids, more_vectors = adversarial(np.random.default_rng(12), 150)
    sharded.insert(more_ids, more_vectors)
    single.batch_insert_vectors(more_ids, more_vectors)
    qs = queries(vectors)
    for k in (3, 50, 10_000):
        assert [bits(r) for r in sharded.batch_search(qs, k)] == \
            [bits(r) for r in single.batch_search_similar_vectors(qs, k)]
    everything = np.unique(np.concatenate([ids, more_ids]))
    assert sharded.remove(everything) == single.remove_vectors(everything)
    assert sharded.size() == 0 and sharded.segments() == []
    assert sharded.search(qs[0], 5) == [] and sharded.batch_search(qs, 5) == [[]] * len(qs)


def errors_of(call):
    try:
        call()
    except Exception as exc:
        return type(exc), str(exc)
    return None


def test_errors_are_the_index_errors_and_change_nothing(client):
    single = SemanticVectorIndex(DIM, 0)
    sharded = ShardedIndex(client, DIM, 10)
    short = [1.0] * (DIM - 1)
    for _ in range(2):  # on an empty index, then on one with anchors
        searches = [
            (lambda index: index.search_similar_vectors(short, 3), lambda index: index.search(short, 3)),
            (lambda index: index.batch_search_similar_vectors([[0.5] * DIM, short], 3),
             lambda index: index.batch_search([[0.5] * DIM, short], 3)),
            (lambda index: index.search_among(short, 3, [1]), lambda index: index.search_among(short, 3, [1])),
            (lambda index: index.search_similar_vectors(short, -1), lambda index: index.search(short, -1)),
            (lambda index: index.batch_search_similar_vectors([short], 2**64),
             lambda index: index.batch_search([short], 2**64)),
            (lambda index: index.search_among(short, 3, [-1]), lambda index: index.search_among(short, 3, [-1])),
        ]
        for on_single, on_sharded in searches:
            expected = errors_of(lambda: on_single(single))
            assert expected is not None and errors_of(lambda: on_sharded(sharded)) == expected
        single.batch_insert_vectors([1, 2], np.eye(2, DIM, dtype=np.float32))
        sharded.insert([1, 2], np.eye(2, DIM, dtype=np.float32))
    inserts = [
        ([7, 8], [[1.0] * DIM, short], RuntimeError),  # refused before anything goes in
        ([7], [[1.0] * DIM, short], ValueError),  # the lengths are checked first
        ([-1], [[1.0] * DIM], OverflowError),
        ([2**64], [[1.0] * DIM], OverflowError),
        (np.array([-3], dtype=np.int64), [[1.0] * DIM], OverflowError),
    ]
    for bad_ids, bad_vectors, kind in inserts:
        with pytest.raises(kind):
            sharded.insert(bad_ids, bad_vectors)
    assert errors_of(lambda: sharded.insert([7, 8], [[1.0] * DIM, short]))[1] == \
        "批量插入失败: 向量维度不匹配: 期望 8, 实际 7"
    assert sharded.size() == single.size() == 4
    assert bits(sharded.search([1.0] * DIM, 5)) == bits(single.search_similar_vectors([1.0] * DIM, 5))
    # Ids as unsigned 64-bit: the largest one, from a list and from arrays.
    e0 = np.eye(DIM, dtype=np.float32)[0]
    sharded.insert([2**64 - 1, 3], [e0, e0])
    assert sharded.search_among(e0, 5, np.array([2**64 - 1], dtype=np.uint64)) == [(2**64 - 1, 1.0)]
    assert sharded.remove(np.array([3, 2**64 - 1], dtype=np.uint64)) == 2


def test_save_and_load_round_trip_and_survive_a_failed_save(client, tmp_path, monkeypatch):
    rng = np.random.default_rng(5)
    ids, vectors = adversarial(rng, 700)
    sharded, single = pair(client, 150, ids, vectors, 700)
    folder = tmp_path / "index"
    sharded.save(folder)
    first = json.loads((folder / "manifest.json").read_text())
    assert [s["rows"] for s in first["segments"]] == [150, 150, 150, 150, 100]

    # A save that dies before its manifest is in place leaves the last save whole.
    sharded.remove(ids[:100])
    def no_space(*_):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(tovi_memory_dask._sharded, "_replace_file", no_space)
    with pytest.raises(OSError, match="No space"):
        sharded.save(folder)
    monkeypatch.undo()
    loaded = ShardedIndex.load(client, folder)
    assert loaded.size() == single.size() and loaded.segments() != sharded.segments()
    qs = queries(vectors)
    for k in (1, 20, 1000):
        assert [bits(r) for r in loaded.batch_search(qs, k)] == \
            [bits(r) for r in single.batch_search_similar_vectors(qs, k)]

    # The next save replaces the manifest; the files it named stay for one more save.
    single.remove_vectors(ids[:100])
    sharded.save(str(folder))
    second = json.loads((folder / "manifest.json").read_text())
    files = set(os.listdir(folder))
    assert {s["file"] for s in first["segments"] + second["segments"]} | {"manifest.json", ".lock"} == files
    sharded.save(folder)
    assert not {s["file"] for s in first["segments"]} & set(os.listdir(folder))
    again = ShardedIndex.load(client, folder, mmap=True)
    assert [bits(r) for r in again.batch_search(qs, 500)] == \
        [bits(r) for r in single.batch_search_similar_vectors(qs, 500)]
    assert again.dim == DIM and again.shard_rows == 150

    # A manifest naming a file that is not there, or another format, is refused.
    os.remove(folder / second["segments"][0]["file"])
    os.remove(folder / json.loads((folder / "manifest.json").read_text())["segments"][-1]["file"])
    with pytest.raises(OSError, match="segment-"):
        ShardedIndex.load(client, folder)
    (folder / "manifest.json").write_text('{"format": "other"}')
    with pytest.raises(OSError, match="not a sharded index manifest"):
        ShardedIndex.load(client, folder)
    with pytest.raises(FileNotFoundError):
        ShardedIndex.load(client, tmp_path / "nothing")


def test_an_append_failing_on_the_worker_stops_the_index(client):
    # Appends are acknowledged on arrival and applied behind; one that fails
    # there (out of memory, say: here a piece of the wrong width sent past the
    # client's checks) makes every later call raise instead of answering short.
    sharded = ShardedIndex(client, DIM, 100)
    sharded.insert(np.arange(150, dtype=np.uint64), np.ones((150, DIM), dtype=np.float32))
    host = sharded._segments[-1].host
    host.actor.insert(sharded._segments[-1].number, "bad", 0, 1, np.array([7], dtype=np.uint64),
                      np.ones((1, DIM + 1), dtype=np.float32)).result()  # may reply before it fails
    with pytest.raises(SegmentLostError, match="appending to segment .* failed on the worker"):
        sharded.search(np.ones(DIM, dtype=np.float32), 3)
    with pytest.raises(SegmentLostError):
        sharded.insert([1], [[1.0] * DIM])


def worker_pid(client, address):
    return client.run(os.getpid, workers=[address])[address]


def test_a_worker_lost_during_a_search_raises_and_load_restores(client, tmp_path):
    # Run last in this module: it kills a worker (its nanny starts another).
    rng = np.random.default_rng(9)
    ids = np.arange(60_000, dtype=np.uint64)
    vectors = rng.standard_normal((60_000, 64)).astype(np.float32)
    sharded = ShardedIndex(client, 64, 15_000)
    single = SemanticVectorIndex(64, 0)
    sharded.insert(ids, vectors)
    single.batch_insert_vectors(ids, vectors)
    sharded.save(tmp_path)
    layout = sharded.segments()
    victim = layout[1][0]
    queries_ = rng.standard_normal((3000, 64)).astype(np.float32)  # a search of about a second

    killer = threading.Timer(0.3, os.kill, (worker_pid(client, victim), signal.SIGKILL))
    killer.start()
    started = time.monotonic()
    with pytest.raises(SegmentLostError) as lost:
        sharded.batch_search(queries_, 5)
    killer.join()
    assert time.monotonic() - started < 30
    on_victim = tuple(p for p, (worker, _) in enumerate(layout) if worker == victim)
    assert lost.value.segments == on_victim and lost.value.workers == (victim,)
    assert f"segment {on_victim[0]} of 4" in str(lost.value) and victim in str(lost.value)
    # Every later call refuses too: no short result, no short save.
    for call in (lambda: sharded.search(queries_[0], 3), sharded.size,
                 lambda: sharded.remove([1]), lambda: sharded.save(tmp_path / "short")):
        with pytest.raises(SegmentLostError):
            call()

    client.wait_for_workers(2, timeout=60)
    restored = ShardedIndex.load(client, tmp_path)
    assert restored.size() == 60_000
    assert [bits(r) for r in restored.batch_search(queries_[:50], 5)] == \
        [bits(r) for r in single.batch_search_similar_vectors(queries_[:50], 5)]


def recall_bits(hits):
    return [(hit[0],) + tuple(struct.pack("<d", value) for value in hit[1:]) for hit in hits]


@pytest.mark.parametrize("shard_rows", [64, 5000], ids=["many-segments", "one-segment"])
def test_recall_and_touch_match_one_index(client, shard_rows):
    rng = np.random.default_rng(31)
    ids, vectors = adversarial(rng, 1500)
    importances = rng.choice([0.0, 0.5, 1.0], 1500).astype(np.float32)
    times = 1e6 - rng.choice([0.0, 60.0, 3600.0, 1e5], 1500)
    tags = [["a", "b", ""][i % 3] for i in range(1500)]
    sharded = ShardedIndex(client, DIM, shard_rows)
    single = SemanticVectorIndex(DIM, 0)
    for start in range(0, 1500, 700):
        part = slice(start, start + 700)
        for index in (sharded, single):
            index.insert_anchors(ids[part], vectors[part], [f"m{i}" for i in range(start, min(1500, start + 700))],
                                 importances[part], tags[part], times[part])
    assert sharded.get_anchors(ids[:40]) == single.get_anchors(ids[:40])
    qs = queries(vectors)
    weights = [dict(), dict(importance=0.5, recency=1.0, half_life=3600.0),
               dict(relevance=0.0, importance=1.0, among=ids[::4], tag="a")]
    for k in (1, 10, 2000):
        for w in weights:
            expected = single.batch_recall(qs, k, now=1e6, **w)
            assert [recall_bits(r) for r in sharded.batch_recall(qs, k, now=1e6, **w)] == \
                [recall_bits(r) for r in expected]
            assert recall_bits(sharded.recall(qs[4], k, now=1e6, **w)) == recall_bits(expected[4])
    # Touching: by the anchors returned (repeated ids included), each once per call.
    touched = []
    for index in (sharded, single):
        index.recall(qs[0], 25, now=2e6, importance=0.5, recency=1.0, touch=True)
        index.batch_recall(qs[3:], 9, now=3e6, relevance=0.0, recency=1.0, touch=True)
        touched.append(index.touch(ids[100:110], now=4e6))
    assert touched[0] == touched[1] > 0
    unique = np.unique(ids)
    assert sharded.get_anchor_times(unique) == single.get_anchor_times(unique)
    assert errors_of(lambda: sharded.recall(qs[0], 3, half_life=0)) == \
        errors_of(lambda: single.recall(qs[0], 3, half_life=0))
