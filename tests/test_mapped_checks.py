"""Bytes read in place are never trusted unchecked: damaged rows and codes in
a mapped snapshot, a mapped file rewritten in place, and pickle buffers the
caller changes after unpickling. Each gives an error or the clean answer,
never a different answer, and never a hang."""

import pickle

import numpy as np
import pytest

import tovi_memory_core as core
from concurrently import run_together
from forked import in_forked_child
from index_twins import exact
from snapshot_files import sections

S = core.SemanticVectorIndex
DIM = 12
COUNT = 70_000          # enough rows for a compact copy (pruned search)


@pytest.fixture
def pruning():
    before = core.get_search_pruning()
    yield core.set_search_pruning
    core.set_search_pruning(before)


@pytest.fixture(scope="module")
def clean(tmp_path_factory):
    """A snapshot with a compact copy, its bytes, queries and the answers of
    the index it was saved from."""
    rng = np.random.default_rng(26)
    vectors = rng.standard_normal((COUNT, DIM)).astype(np.float32)
    index = S(DIM, 0)
    index.insert_anchors(list(range(COUNT)), vectors, importances=list(rng.random(COUNT, dtype=np.float32)))
    queries = vectors[[17, 40_000, 69_999]]        # each finds its own row first
    path = tmp_path_factory.mktemp("clean") / "clean.snap"
    before = core.get_search_pruning()
    core.set_search_pruning(True)
    index.save_snapshot(str(path))
    core.set_search_pruning(before)
    answers = exact(index.batch_search_similar_vectors(queries, 5))
    return path.read_bytes(), queries, answers, index


def flipped(data, at):
    out = bytearray(data)
    out[at] ^= 0x10
    return bytes(out)


def row_offset(data, row):
    return sections(data)[0][0] + row * DIM * 4


def answers_or_error(index, queries):
    try:
        return exact(index.batch_search_similar_vectors(queries, 5))
    except OSError as error:
        assert str(error).startswith("读取映射失败: 映射文件已损坏"), str(error)
        return None


@pytest.mark.parametrize("pruned", [True, False])
@pytest.mark.parametrize("where", ["best row", "far row", "codes"])
def test_damage_in_a_mapped_file_is_an_error_or_the_clean_answer(tmp_path, clean, pruning, pruned, where):
    data, queries, answers, _ = clean
    table = sections(data)
    at = {"best row": row_offset(data, 40_000) + 5,      # the best match of the second query
          "far row": row_offset(data, 50_003) + 2,
          "codes": table[9][0] + table[9][1] // 2}[where]
    path = tmp_path / "damaged.snap"
    path.write_bytes(flipped(data, at))
    pruning(pruned)
    index = S.load_snapshot(str(path), mmap=True)      # the load reads neither rows nor codes
    got = answers_or_error(index, queries)
    assert got in (None, answers)
    if where == "best row" or (where == "codes" and pruned):
        assert got is None                             # read by every such search
    if got is None:
        # The damage stays found: later reads, changes and saves fail too,
        # and a change leaves the index as it was.
        with pytest.raises(OSError, match="^读取映射失败"):
            index.search_similar_vectors(queries[0], 5)
        with pytest.raises(OSError, match="^读取映射失败"):
            index.insert_vector(10**9, queries[0])
        with pytest.raises(OSError, match="^读取映射失败"):
            index.remove_vectors([1])
        with pytest.raises(OSError, match="^保存失败"):
            index.save_snapshot(str(tmp_path / "again.snap"))
        assert index.size() == COUNT
    # A read load checks every byte.
    with pytest.raises(OSError, match="^加载失败: 读取快照失败"):
        S.load_snapshot(str(path))


def test_a_pruned_search_checks_only_the_blocks_it_reads(tmp_path, clean, pruning):
    # A damaged row that no search rescores is never read: searches answer
    # as the clean file does, until a full read (a change) finds it.
    data, queries, answers, _ = clean
    path = tmp_path / "damaged.snap"
    path.write_bytes(flipped(data, row_offset(data, 50_003) + 2))
    pruning(True)
    index = S.load_snapshot(str(path), mmap=True)
    assert answers_or_error(index, queries) == answers
    # Blocks of 512 rows of 48 bytes (32 KiB at most).
    with pytest.raises(OSError, match="^读取映射失败: 映射文件已损坏: 第 97 块向量 \\(第 49664 至 50175 行\\)"):
        index.remove_vectors([COUNT - 1])
    assert index.size() == COUNT


@pytest.mark.parametrize("damaged", [False, True])
def test_threads_checking_the_same_blocks(tmp_path, clean, pruning, damaged):
    # Searches of one fresh mapping side by side: each block is checked by
    # whichever thread reads it first. Every batch reads the damaged best
    # row; a single search of the first query gives its clean answer, or the
    # error once another thread has found the damage.
    data, queries, answers, _ = clean
    path = tmp_path / "index.snap"
    path.write_bytes(flipped(data, row_offset(data, 40_000) + 5) if damaged else data)
    pruning(True)
    index = S.load_snapshot(str(path), mmap=True)
    batches, singles = [], []

    def batch(stop):
        while not stop.is_set():
            batches.append(answers_or_error(index, queries))

    def single(stop):
        while not stop.is_set():
            singles.append(answers_or_error(index, queries[:1]))

    assert run_together(0.5, batch, batch, single) == []
    assert batches and singles
    assert all(got == (None if damaged else answers) for got in batches)
    assert all(got in ((None, answers[:1]) if damaged else (answers[:1],)) for got in singles)


def test_files_without_row_checksums_check_the_rows_whole(tmp_path, clean, pruning):
    from test_index_snapshot import first_sections
    data, queries, answers, _ = clean
    path = tmp_path / "old.snap"
    old = first_sections(data, 16)
    path.write_bytes(old)
    pruning(True)
    assert exact(S.load_snapshot(str(path), mmap=True).batch_search_similar_vectors(queries, 5)) == answers
    path.write_bytes(flipped(old, row_offset(old, 40_000)))
    with pytest.raises(OSError, match="^读取映射失败"):
        S.load_snapshot(str(path), mmap=True).batch_search_similar_vectors(queries, 5)


def test_a_mapped_file_rewritten_in_place(tmp_path, clean, pruning):
    """Another program rewrites the file under the mapping, same length: the
    id map full of foreign ids (a look-up with no empty slot to stop at),
    then other anchors altogether. Look-ups end; searches fail on the
    first block or codes they read that no longer match."""
    data, queries, answers, _ = clean
    table = sections(data)
    path = tmp_path / "index.snap"
    path.write_bytes(data)
    pruning(True)

    def child():
        index = S.load_snapshot(str(path), mmap=True)
        slots_offset, slots_length, _ = table[7]
        with open(path, "r+b") as f:
            f.seek(slots_offset)
            f.write(b"\x01" * slots_length)          # every slot taken, by id 0x0101...
        found = index.get_anchors([1, 2, 3])
        rng = np.random.default_rng(5)
        other = S(DIM, 0)
        other.insert_anchors(list(range(COUNT)), rng.standard_normal((COUNT, DIM)).astype(np.float32))
        core.set_search_pruning(True)
        other.save_snapshot(str(tmp_path / "other.snap"))
        rewrite = (tmp_path / "other.snap").read_bytes()
        assert len(rewrite) == len(data)
        with open(path, "r+b") as f:
            f.write(rewrite)
        return repr((len(found), answers_or_error(index, queries)))

    found, got = eval(in_forked_child(child))
    assert found <= 3 and got is None


def test_pickle_buffers_changed_after_unpickling(clean):
    _, queries, answers, index = clean
    small = S(DIM, 0)
    small.insert_anchors(list(range(100)), queries.repeat(34, axis=0)[:100], [f"t{i}" for i in range(100)])
    for original in (index, small):
        buffers = []
        data = pickle.dumps(original, protocol=5, buffer_callback=buffers.append)
        owned = [bytearray(b.raw()) for b in buffers]
        restored = pickle.loads(data, buffers=[memoryview(b).toreadonly() for b in owned])
        expected = exact(original.batch_search_similar_vectors(queries, 5)), original.get_anchors([1, 2, 99])
        for b in owned:
            b[:] = b"\x01" * len(b)                  # ids, rows and a full id map of foreign ids
        got = exact(restored.batch_search_similar_vectors(queries, 5)), restored.get_anchors([1, 2, 99])
        assert got == expected
    # Bytes objects are immutable: those are read in place, and stay right.
    buffers = []
    data = pickle.dumps(small, protocol=5, buffer_callback=buffers.append)
    restored = pickle.loads(data, buffers=[bytes(b.raw()) for b in buffers])
    assert restored.get_anchors([1, 2, 99]) == small.get_anchors([1, 2, 99])
