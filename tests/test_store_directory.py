"""Store directories (SemanticVectorIndex.open, CognitiveGraphEngine.open):
replay equal to the writes, every acknowledged write surviving SIGKILL
(also during checkpoints), torn and damaged journals, the writer's lock,
readers and their refresh, closed and read-only stores."""

import errno
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from tovi_memory_core import CognitiveGraphEngine, SemanticVectorIndex

import snapshot_files

DIM = 8
HEADER = 40  # the journal's header
OVERHEAD = 20  # a record's frame


def vec(i, dim=DIM):
    return np.random.default_rng(i).standard_normal(dim).astype(np.float32)


def run_child(code, *args, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], capture_output=True,
                          text=True, timeout=60, **kwargs)


def files_of(path):
    return {name: open(os.path.join(path, name), "rb").read() for name in sorted(os.listdir(path))
            if name != "lock"}


def index_writes(index, between=lambda: None):
    """The same calls on an opened index and on one in memory: every write
    method, a batch failing at its third pair, explicit times; `between`
    runs after the first three anchors."""
    index.insert_vector(1, vec(1))
    index.batch_insert_vectors([2, 3], np.stack([vec(2), vec(3)]))
    between()
    with pytest.raises(RuntimeError):
        index.batch_insert_vectors([4, 5, 6], [vec(4), vec(5), [1.0, 2.0]])
    index.insert_anchors([7, 2], np.stack([vec(7), vec(8)]), ["咖啡", ""], [0.25, 3.0], ["drink", "x"],
                         times=[100.0, 200.5])
    with pytest.raises(RuntimeError):
        index.insert_anchors([9], [[1.0]])
    assert index.remove_vectors([3, 99]) == 1
    assert index.touch([2, 7, 7], now=300.25) == 3
    index.recall(vec(7), 2, now=400.0, touch=True)
    index.insert_vector(2**64 - 1, vec(10) * 1e30)


def snapshot_sections(index, folder, name):
    path = os.path.join(folder, name)
    index.save_snapshot(path)
    data = open(path, "rb").read()
    # Sections 7 and 8 are the id map, laid out by each store's own seeds.
    return [data[o:o + n] for k, (o, n, _) in enumerate(snapshot_files.sections(data)) if k not in (7, 8)]


def created_times(index, ids):
    return [t[1] for t in index.get_anchor_times(ids)]


IDS = [1, 2, 3, 4, 5, 7, 2**64 - 1]

READ_BACK = """
    import sys
    from tovi_memory_core import SemanticVectorIndex
    index = SemanticVectorIndex.open(sys.argv[1], int(sys.argv[2]), read_only=True)
    index.save_snapshot(sys.argv[3])
    print(index.size())
"""


@pytest.mark.parametrize("sync", [True, False])
@pytest.mark.parametrize("checkpoint_at", [False, True])
def test_reopened_in_a_new_process_equals_the_writes(tmp_path, sync, checkpoint_at):
    store = str(tmp_path / "store")
    opened = SemanticVectorIndex.open(store, DIM, sync=sync)
    twin = SemanticVectorIndex(DIM, 0)
    index_writes(twin)
    index_writes(opened, opened.checkpoint if checkpoint_at else lambda: None)
    if not sync:
        opened.sync()
    child = run_child(READ_BACK, store, DIM, tmp_path / "reopened.snap")
    assert child.returncode == 0, child.stderr
    reopened = SemanticVectorIndex.load_snapshot(str(tmp_path / "reopened.snap"))
    assert reopened.get_anchors(IDS) == opened.get_anchors(IDS) == twin.get_anchors(IDS)
    assert reopened.get_anchor_times(IDS) == opened.get_anchor_times(IDS)
    # Wall-clock creation times aside, the twin's times and bytes are the same.
    touched = [[(i, a, n) for i, _, a, n in index.get_anchor_times(IDS) if n > 0] for index in (opened, twin)]
    assert touched[0] == touched[1] and len(touched[0]) == 3
    assert snapshot_sections(reopened, tmp_path, "a")[:7] == snapshot_sections(twin, tmp_path, "b")[:7]
    assert snapshot_sections(reopened, tmp_path, "a") == snapshot_sections(opened, tmp_path, "c")


KILL_CHILD = """
    import os, sys
    import numpy as np
    from tovi_memory_core import SemanticVectorIndex
    store, start, every = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    index = SemanticVectorIndex.open(store, 8)
    os.write(1, b"open\\n")
    i = start
    while True:
        index.insert_vector(i, np.random.default_rng(i).standard_normal(8).astype(np.float32))
        os.write(1, b"%d\\n" % i)
        if every and i % every == 0:
            index.checkpoint()
        i += 1
"""


@pytest.mark.parametrize("checkpoint_every", [0, 2])
def test_every_acknowledged_write_survives_sigkill(tmp_path, checkpoint_every):
    store = str(tmp_path / "store")
    rng = random.Random(checkpoint_every)
    acknowledged = []
    deadline = time.monotonic() + 4
    while time.monotonic() < deadline:
        start = acknowledged[-1] + 1 if acknowledged else 0
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(KILL_CHILD), store, str(start),
                                  str(checkpoint_every)], stdout=subprocess.PIPE)
        assert child.stdout.readline() == b"open\n"
        time.sleep(rng.uniform(0.005, 0.3))
        child.send_signal(signal.SIGKILL)
        out, _ = child.communicate()
        acknowledged += [int(line) for line in out.split()]
        index = SemanticVectorIndex.open(store, DIM)
        in_flight = acknowledged[-1] + 1 if acknowledged else start
        held = set(i for i, *_ in index.get_anchors(list(range(in_flight + 1))))
        assert held >= set(acknowledged) and held <= set(acknowledged) | {in_flight}
        assert index.size() == len(held)
        if in_flight in held:
            acknowledged.append(in_flight)
        for i, *_ in index.get_anchors(acknowledged[-3:]):
            assert index.search_similar_vectors(vec(i), 1)[0][0] == i
        index.close()
    assert len(acknowledged) > 10
    assert os.path.exists(os.path.join(store, "checkpoint.snap")) == bool(checkpoint_every)


def journal_with_records(tmp_path, count=3):
    store = str(tmp_path / "store")
    index = SemanticVectorIndex.open(store, DIM)
    for i in range(count):
        index.insert_vector(i, vec(i))
    index.close()
    journal = os.path.join(store, "journal")
    size = HEADER + OVERHEAD + 16 + 4 * DIM + 4 + 8 + 8 + 8 + 8  # one insert of one anchor
    assert os.path.getsize(journal) == HEADER + count * (size - HEADER)
    return store, journal, size - HEADER


@pytest.mark.parametrize("tail", ["cut", "garbage", "flipped"])
def test_a_torn_last_record_is_dropped_and_cut_by_a_writer(tmp_path, tail):
    store, journal, record = journal_with_records(tmp_path)
    data = open(journal, "rb").read()
    if tail == "cut":
        data = data[:-5]
    elif tail == "garbage":
        data = data[:-record] + b"\x00" * record
    else:
        data = data[:-1] + bytes([data[-1] ^ 1])
    open(journal, "wb").write(data)
    reader = SemanticVectorIndex.open(store, DIM, read_only=True)
    assert reader.size() == 2 and open(journal, "rb").read() == data
    writer = SemanticVectorIndex.open(store, DIM)
    assert writer.size() == 2 and os.path.getsize(journal) == HEADER + 2 * record
    writer.insert_vector(5, vec(5))
    writer.close()
    assert [a[0] for a in SemanticVectorIndex.open(store, DIM, read_only=True).get_anchors([0, 1, 2, 5])] == [0, 1, 5]


def flip(path, at):
    data = bytearray(open(path, "rb").read())
    data[at] ^= 0x10
    open(path, "wb").write(bytes(data))


@pytest.mark.parametrize("damage", ["middle record payload", "middle record length", "journal header",
                                    "checkpoint ids", "checkpoint header", "wrong dim", "wrong dim, checkpointed"])
@pytest.mark.parametrize("read_only", [False, True])
def test_damage_or_a_wrong_dim_fails_the_open_and_changes_no_file(tmp_path, damage, read_only):
    store, journal, record = journal_with_records(tmp_path)
    checkpoint = os.path.join(store, "checkpoint.snap")
    dim = DIM
    if "checkpoint" in damage or "checkpointed" in damage:
        index = SemanticVectorIndex.open(store, DIM)
        index.checkpoint()
        index.insert_vector(9, vec(9))
        index.close()
    if damage == "middle record payload":
        flip(journal, HEADER + record + 30)
    elif damage == "middle record length":
        flip(journal, HEADER)
    elif damage == "journal header":
        flip(journal, 20)
    elif damage == "checkpoint ids":
        offset, length, _ = snapshot_files.sections(open(checkpoint, "rb").read())[1]
        flip(checkpoint, offset + 3)
    elif damage == "checkpoint header":
        flip(checkpoint, 40)
    else:
        dim = DIM + 1
    before = files_of(store)
    with pytest.raises(OSError) as raised:
        SemanticVectorIndex.open(store, dim, read_only=read_only)
    assert not isinstance(raised.value, BlockingIOError)
    assert files_of(store) == before
    if "dim" in damage:
        assert "存储维度不匹配" in str(raised.value)


LOCK_HOLDER = """
    import sys
    from tovi_memory_core import CognitiveGraphEngine, SemanticVectorIndex
    held = SemanticVectorIndex.open(sys.argv[1], 8) if sys.argv[2] == "index" else CognitiveGraphEngine.open(sys.argv[1])
    print("held", flush=True)
    sys.stdin.readline()
"""


@pytest.mark.parametrize("kind", ["index", "graph"])
def test_one_writer_per_directory_in_this_process_or_another(tmp_path, kind):
    store = str(tmp_path / "store")
    open_writer = (lambda: SemanticVectorIndex.open(store, DIM)) if kind == "index" else \
        (lambda: CognitiveGraphEngine.open(store))
    first = open_writer()
    with pytest.raises(BlockingIOError) as raised:
        open_writer()
    assert raised.value.errno == errno.EWOULDBLOCK
    first.close()
    second = open_writer()
    del second  # collected: closed, the lock released
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(LOCK_HOLDER), store, kind],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        started = time.monotonic()
        with pytest.raises(BlockingIOError):
            open_writer()
        assert time.monotonic() - started < 1
    finally:
        holder.kill()
        holder.wait()
    open_writer().close()  # a killed holder's lock is gone


def test_a_reader_sees_acknowledged_writes_after_refresh_across_checkpoints(tmp_path):
    store = str(tmp_path / "store")
    writer = SemanticVectorIndex.open(store, DIM)
    reader = SemanticVectorIndex.open(store, DIM, read_only=True)
    assert reader.size() == 0
    writer.insert_vector(1, vec(1))
    assert reader.size() == 0
    reader.refresh()
    assert reader.get_anchors([1]) == [(1, "", 1.0, "")]
    writer.insert_vector(2, vec(2))
    writer.checkpoint()
    writer.insert_vector(3, vec(3))
    writer.remove_vectors([1])
    # The reader keeps what it mapped while the files are replaced.
    assert reader.search_similar_vectors(vec(1), 1)[0][0] == 1
    reader.refresh()
    assert [a[0] for a in reader.get_anchors([1, 2, 3])] == [2, 3]
    writer.checkpoint()
    writer.checkpoint()
    writer.insert_vector(4, vec(4))
    late = SemanticVectorIndex.open(store, DIM, read_only=True)
    reader.refresh()
    for index in (reader, late):
        assert [a[0] for a in index.get_anchors([1, 2, 3, 4])] == [2, 3, 4]
        assert index.search_similar_vectors(vec(3), 1)[0] == writer.search_similar_vectors(vec(3), 1)[0]
    reader.refresh()  # nothing new
    assert reader.size() == 3


WRITER = """
    import sys
    import numpy as np
    from tovi_memory_core import SemanticVectorIndex
    index = SemanticVectorIndex.open(sys.argv[1], 8, sync=False)
    for i in range(400):
        index.insert_vector(i, np.random.default_rng(i).standard_normal(8).astype(np.float32))
        if i % 25 == 0:
            index.checkpoint()
"""


def test_a_reader_refreshing_while_another_process_writes_and_checkpoints(tmp_path):
    store = str(tmp_path / "store")
    SemanticVectorIndex.open(store, DIM).close()
    reader = SemanticVectorIndex.open(store, DIM, read_only=True)
    writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(WRITER), store])
    seen = 0
    try:
        while True:
            done = writer.poll() is not None
            reader.refresh()
            # Always a prefix of the writes, in order, growing.
            assert reader.size() >= seen
            seen = reader.size()
            assert [a[0] for a in reader.get_anchors(list(range(400)))] == list(range(seen))
            if done:
                break
    finally:
        writer.kill()
        writer.wait()
    assert writer.returncode == 0 and seen == 400
    assert reader.search_similar_vectors(vec(399), 1)[0][0] == 399


INDEX_WRITES = [
    ("insert_vector", lambda x: x.insert_vector(5, vec(5))),
    ("batch_insert_vectors", lambda x: x.batch_insert_vectors([5], [vec(5)])),
    ("insert_anchors", lambda x: x.insert_anchors([5], [vec(5)])),
    ("remove_vectors", lambda x: x.remove_vectors([1])),
    ("touch", lambda x: x.touch([1])),
    ("recall touching", lambda x: x.recall(vec(1), 1, touch=True)),
    ("checkpoint", lambda x: x.checkpoint()),
]


@pytest.mark.parametrize("state", ["read_only", "closed"])
@pytest.mark.parametrize("name, write", INDEX_WRITES, ids=[n for n, _ in INDEX_WRITES])
def test_writes_to_a_read_only_or_closed_index_are_refused(tmp_path, state, name, write):
    store = str(tmp_path / "store")
    writer = SemanticVectorIndex.open(store, DIM)
    writer.insert_vector(1, vec(1))
    index = SemanticVectorIndex.open(store, DIM, read_only=True) if state == "read_only" else writer
    if state == "closed":
        writer.close()
        writer.close()
    before = (index.get_anchors([1, 5]), index.get_anchor_times([1]), files_of(store))
    with pytest.raises(OSError) as raised:
        write(index)
    assert raised.value.errno == errno.EBADF and str(raised.value) == "写入失败: 存储已关闭或只读"
    assert (index.get_anchors([1, 5]), index.get_anchor_times([1]), files_of(store)) == before
    assert index.search_similar_vectors(vec(1), 1)[0][0] == 1
    assert index.recall(vec(1), 1)[0][0] == 1  # a recall that does not touch reads


@pytest.mark.parametrize("method", ["checkpoint", "sync", "close", "refresh"])
def test_store_methods_of_objects_in_memory_are_refused(method):
    for obj in (SemanticVectorIndex(DIM, 0), CognitiveGraphEngine()):
        with pytest.raises(OSError) as raised:
            getattr(obj, method)()
        assert raised.value.errno == errno.EBADF and str(raised.value) == "写入失败: 存储已关闭或只读"


def test_the_directory_holds_a_loadable_checkpoint_and_a_journal_that_keeps_its_name(tmp_path):
    store = str(tmp_path / "store")
    with pytest.raises(FileNotFoundError):
        SemanticVectorIndex.open(str(tmp_path / "missing" / "store"), DIM)
    with pytest.raises(FileNotFoundError):
        SemanticVectorIndex.open(store, DIM, read_only=True)
    index = SemanticVectorIndex.open(store, DIM)
    index.insert_anchors([1, 2], np.stack([vec(1), vec(2)]), ["a", "b"])
    index.close()
    assert sorted(os.listdir(store)) == ["journal", "lock"]  # close writes no checkpoint
    index = SemanticVectorIndex.open(store, DIM)
    index.checkpoint()
    assert sorted(os.listdir(store)) == ["checkpoint.snap", "journal", "lock"]
    assert os.path.getsize(os.path.join(store, "journal")) == HEADER
    loaded = SemanticVectorIndex.load_snapshot(os.path.join(store, "checkpoint.snap"))
    assert loaded.get_anchors([1, 2]) == index.get_anchors([1, 2])
    journal_inode = os.stat(os.path.join(store, "journal")).st_ino
    index.insert_vector(3, vec(3))
    assert os.stat(os.path.join(store, "journal")).st_ino == journal_inode


def graph_writes(graph):
    graph.configure(100, 3)
    graph.batch_add_connections([(1, 2, 0.5), (2, 3, 0.25), (1, 4, 0.75), (1, 5, 0.1), (1, 6, 0.9)])
    graph.add_single_edge(7, 1, 0.3)
    graph.remove_nodes([3, 42])
    graph.add_single_edge(2**63 - 1, -(2**63), 1.0)


NODES = [1, 2, 3, 4, 5, 6, 7, 2**63 - 1]


@pytest.mark.parametrize("checkpoint", [False, True])
def test_the_graph_journal_replays_to_the_same_graph(tmp_path, checkpoint):
    store = str(tmp_path / "graph")
    opened = CognitiveGraphEngine.open(store, sync=False)
    twin = CognitiveGraphEngine()
    for graph in (opened, twin):
        graph_writes(graph)
    if checkpoint:
        opened.checkpoint()
    opened.add_single_edge(8, 9, 0.5)
    twin.add_single_edge(8, 9, 0.5)
    opened.close()  # makes the unsynced writes durable, frees the lock
    child = run_child("""
        import sys
        from tovi_memory_core import CognitiveGraphEngine
        CognitiveGraphEngine.open(sys.argv[1]).save_snapshot(sys.argv[2])
    """, store, tmp_path / "g.snap")
    assert child.returncode == 0, child.stderr
    reopened = CognitiveGraphEngine.load_snapshot(str(tmp_path / "g.snap"))
    twin.save_snapshot(str(tmp_path / "twin.snap"))
    assert open(tmp_path / "g.snap", "rb").read() == open(tmp_path / "twin.snap", "rb").read()
    assert reopened.get_edges(NODES) == twin.get_edges(NODES)
    seeds = {1: 1.0, 7: 0.5}
    assert reopened.propagate_activation(seeds, 3, 0.5, 0.0) == twin.propagate_activation(seeds, 3, 0.5, 0.0)
    opened = CognitiveGraphEngine.open(store)
    opened.clear_graph()
    reader = CognitiveGraphEngine.open(store, read_only=True)
    assert reader.get_edges(NODES) == []
    with pytest.raises(OSError) as raised:
        reader.add_single_edge(1, 2, 0.5)
    assert raised.value.errno == errno.EBADF


def test_the_graph_journal_survives_a_torn_tail_and_refuses_damage(tmp_path):
    store = str(tmp_path / "graph")
    graph = CognitiveGraphEngine.open(store)
    for i in range(3):
        graph.add_single_edge(i, i + 1, 0.5)
    graph.close()
    journal = os.path.join(store, "journal")
    record = (os.path.getsize(journal) - HEADER) // 3
    data = open(journal, "rb").read()
    open(journal, "wb").write(data[:-3])
    assert CognitiveGraphEngine.open(store).get_edges([0, 1, 2]) == [(0, 1, graph.get_edges([0])[0][2]),
                                                                     (1, 2, graph.get_edges([1])[0][2])]
    flip(journal, HEADER + 20)
    with pytest.raises(OSError):
        CognitiveGraphEngine.open(store)
    assert os.path.getsize(journal) == HEADER + 2 * record
