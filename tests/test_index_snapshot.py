"""SemanticVectorIndex snapshots: save_snapshot / load_snapshot (read or
mapped) and pickling give an index that answers every call bit for bit as
the saved one; damaged, foreign and newer files give the load error."""

import copy
import multiprocessing
import os
import pickle
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tovi_memory_core as core
from argument_errors import assert_raises
from index_twins import awkward_anchors, exact, queries_for, saved_bytes
from snapshot_files import crc32c, header_end, sections, with_header, with_section, with_section_length
from stored_vectors import stored_bits

S = core.SemanticVectorIndex
MODULE_DIR = os.path.dirname(core.__file__)


def first_sections(data, kept):
    """The snapshot cut to its first `kept` sections, as files written
    before the later sections existed."""
    table = sections(data)
    count = len(table)
    old = bytearray(data)
    struct.pack_into("<I", old, 24, kept)
    struct.pack_into("<I", old, 28, (128 + 24 * kept + 4 + 63) // 64 * 64)   # the header's end
    old[128 + 24 * kept:128 + 24 * count + 4] = bytes(24 * (count - kept) + 4)
    struct.pack_into("<Q", old, 16, table[kept][0])
    old = old[:table[kept][0]]
    struct.pack_into("<I", old, 128 + 24 * kept, crc32c(bytes(old[:128 + 24 * kept])))
    return bytes(old)


@pytest.mark.parametrize("kept", [9, 13])
def test_files_without_times_load_with_the_time_of_the_load(tmp_path, kept):
    index, ids = rich_index()
    index.touch(ids[:5], now=3.0)
    path = tmp_path / "index.snap"
    index.save_snapshot(str(path))
    path.write_bytes(first_sections(path.read_bytes(), kept))
    for mmap in (False, True):
        before = time.time()
        loaded = S.load_snapshot(str(path), mmap=mmap)
        times = loaded.get_anchor_times(ids)
        assert len(times) == index.size() and len({t[1] for t in times}) == 1
        assert all(before <= t[1] == t[2] <= time.time() and t[3] == 0 for t in times)
        same_answers(loaded, index, ids, times=False)


def rich_index(count=60, dim=12, seed=1):
    """Metadata, repeated and extreme ids, NaN, zero and tied rows, and a
    removal behind it."""
    ids, vectors = awkward_anchors(count, dim, seed)
    index = S(dim, 0)
    index.insert_anchors(ids, vectors, ["记忆 %d" % i if i % 3 else "" for i in range(count)],
                         [0.5 * i for i in range(count)], ["t%d" % (i % 5) for i in range(count)])
    index.remove_vectors([ids[9], 2**63 + 12345])
    return index, ids


def same_answers(a, b, ids, times=True):
    dim = len(stored_bits(a)[0][1]) if a.size() else 3
    if times:
        assert a.get_anchor_times(ids) == b.get_anchor_times(ids)
    assert stored_bits(a) == stored_bits(b)
    assert saved_bytes(a) == saved_bytes(b)
    assert a.size() == b.size() and a.capacity() == b.capacity()
    assert a.get_anchors(ids) == b.get_anchors(ids)
    if a.size():
        queries = queries_for(dim, seed=4)
        assert exact(a.batch_search_similar_vectors(queries, 7)) == exact(b.batch_search_similar_vectors(queries, 7))
        assert exact(a.search_among(queries[0], 5, ids[::2])) == exact(b.search_among(queries[0], 5, ids[::2]))


@pytest.mark.parametrize("mmap", [False, True])
def test_round_trip_bit_for_bit(tmp_path, mmap):
    index, ids = rich_index()
    path = str(tmp_path / "index.snap")
    index.save_snapshot(path)
    loaded = S.load_snapshot(path, mmap=mmap)
    same_answers(loaded, index, ids)
    # The loaded index saves the same bytes again.
    loaded.save_snapshot(str(tmp_path / "again.snap"))
    assert (tmp_path / "again.snap").read_bytes() == (tmp_path / "index.snap").read_bytes()




def test_file_stream_and_pickles_hold_the_same_snapshot(tmp_path):
    # A file gets its header last, over the zeros that held its place, with
    # the checksums taken as the sections went out; a FIFO cannot go back and
    # gets the header first; pickles copy the image. Over 1 MiB: the save
    # runs without the interpreter lock while this thread reads the FIFO.
    index = S(384, 0)
    index.batch_insert_vectors(np.arange(1000, dtype=np.uint64),
                               np.random.default_rng(3).standard_normal((1000, 384)).astype(np.float32))
    index.save_snapshot(str(tmp_path / "file.snap"))
    data = (tmp_path / "file.snap").read_bytes()
    end = header_end(data)
    assert struct.unpack_from("<I", data, end)[0] == crc32c(data[:end])
    # The small sections here (the pure-Python checksum is slow); the large
    # ones through the FIFO's bytes, whose header is checksummed in a pass
    # of its own before the sections go out.
    assert all(crc32c(data[offset:offset + length]) == crc
               for offset, length, crc in sections(data) if length <= 1 << 16)

    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    saver = threading.Thread(target=index.save_snapshot, args=(fifo,))
    saver.start()
    streamed, deadline = bytearray(), time.monotonic() + 60
    try:
        while time.monotonic() < deadline:
            try:
                chunk = os.read(reader, 1 << 16)
            except BlockingIOError:
                chunk = None
            if chunk:
                streamed += chunk
            elif chunk == b"" and not saver.is_alive():
                break
            else:
                time.sleep(0.001)
    finally:
        saver.join(60)
        os.close(reader)
    assert bytes(streamed) == data

    assert index.__reduce_ex__(4)[1][0] == data
    assert index.__reduce_ex__(5)[1][0] == data[:sections(data)[0][0]]


@pytest.mark.parametrize("mmap", [False, True])
def test_empty_index(tmp_path, mmap):
    path = str(tmp_path / "empty.snap")
    S(3, 0).save_snapshot(path)
    loaded = S.load_snapshot(path, mmap)
    assert loaded.size() == 0 and loaded.capacity() == 0 and loaded.search_similar_vectors([1, 0, 0], 3) == []
    loaded.insert_anchors([5], [[0, 3, 4]], ["x"])
    assert loaded.get_anchors([5]) == [(5, "x", 1.0, "")] and loaded.capacity() == 4


@pytest.mark.parametrize("dim", [1, 12, 385])
def test_a_loaded_index_tells_its_dimension(tmp_path, dim):
    index = S(dim, 0)
    path = tmp_path / "i.snap"
    index.save_snapshot(path)                       # empty: only the header says it
    assert index.dimension() == dim
    assert [S.load_snapshot(path, mmap=m).dimension() for m in (False, True)] == [dim, dim]
    assert pickle.loads(pickle.dumps(index)).dimension() == dim


def test_capacity_follows_the_load_rule(tmp_path):
    index = S(2, 0)
    index.batch_insert_vectors(list(range(9)), np.ones((9, 2)))
    index.remove_vectors(list(range(4)))            # capacity stays 16, size 5
    index.save_snapshot(str(tmp_path / "s.snap"))
    assert S.load_snapshot(str(tmp_path / "s.snap")).capacity() == 8


def test_changes_after_a_mapped_load_match_an_owned_load(tmp_path):
    index, ids = rich_index(count=3000, dim=384, seed=3)   # a matrix of its own mapping
    path = str(tmp_path / "index.snap")
    index.save_snapshot(path)
    mapped, owned = S.load_snapshot(path, mmap=True), S.load_snapshot(path)
    rng = np.random.default_rng(2)
    for target in (mapped, owned, index):
        target.remove_vectors(ids[100:400])
        target.insert_anchors([7, 2**64 - 1], rng.standard_normal((2, 384)).astype(np.float32), ["x", "y"],
                              times=[1.0, 2.0])
        rng = np.random.default_rng(2)
    same_answers(mapped, owned, ids)
    same_answers(mapped, index, ids)


def test_replacing_the_file_does_not_change_a_mapped_index(tmp_path):
    index, ids = rich_index()
    path = str(tmp_path / "index.snap")
    index.save_snapshot(path)
    mapped = S.load_snapshot(path, mmap=True)
    other = S(12, 0)
    other.batch_insert_vectors([1, 2], np.eye(2, 12))
    other.save_snapshot(path)               # a new file renamed over the old one
    same_answers(mapped, index, ids)
    assert S.load_snapshot(path, mmap=True).size() == 2


# -- damaged and foreign files ------------------------------------------------

def damaged_cases(data):
    table = sections(data)
    cases = {"empty file": b"", "wrong magic": b"X" + data[1:], "header only": data[:128]}
    for i, (offset, length, _) in enumerate(table):
        if offset < len(data):
            cases[f"cut at section {i}"] = data[:offset]
        if length > 1:
            cases[f"cut inside section {i}"] = data[:offset + length // 2]
            flipped = bytearray(data)
            flipped[offset + length // 2] ^= 0x10
            cases[f"flipped byte in section {i}"] = bytes(flipped)
    flipped = bytearray(data)
    flipped[40] ^= 1
    cases["flipped byte in header"] = bytes(flipped)
    cases["one byte more"] = data + b"\0"
    cases["newer version"] = with_header(data, 8, "<I", 2)
    cases["graph kind"] = with_header(data, 12, "<I", 2)
    cases["huge count"] = with_header(data, 40, "<Q", 2**61)
    cases["huge dimension"] = with_header(data, 32, "<Q", 2**62)
    cases["section past the end"] = with_header(data, 128 + 8, "<Q", 2**40)
    ids_offset, ids_length, _ = table[1]
    bad_texts = bytearray(data[table[4][0]:table[4][0] + table[4][1]])
    bad_texts[0:2] = b"\xed\xa0"                    # a surrogate: not UTF-8
    cases["text not UTF-8"] = with_section(data, 4, bytes(bad_texts))
    ends = bytearray(data[table[3][0]:table[3][0] + table[3][1]])
    struct.pack_into("<Q", ends, 0, 10**9)          # an end past the bytes
    cases["text end past the bytes"] = with_section(data, 3, bytes(ends))
    return cases


@pytest.fixture(scope="module")
def good_snapshot(tmp_path_factory):
    index, _ = rich_index(count=20, dim=4)
    path = tmp_path_factory.mktemp("snap") / "good.snap"
    index.save_snapshot(str(path))
    return path.read_bytes()


@pytest.mark.parametrize("mmap", [False, True])
def test_damaged_files_give_the_load_error(tmp_path, good_snapshot, mmap):
    for name, data in damaged_cases(good_snapshot).items():
        if mmap and name == "flipped byte in section 0":
            continue  # a mapped load does not check the vectors' checksum
        path = tmp_path / "bad.snap"
        path.write_bytes(data)
        with pytest.raises(OSError) as info:
            S.load_snapshot(str(path), mmap=mmap)
        assert str(info.value).startswith("加载失败: 读取快照失败"), (name, str(info.value))


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_large_sections_read_in_spans_on_the_pool(tmp_path, threads):
    # 11,000 x 384 floats pass 16 MiB: a read load takes the vectors in one
    # span per thread, each checksummed apart and joined; a flipped byte at
    # either end or on a span's edge still fails the load.
    count, dim = 11_000, 384
    index = S(dim, 0)
    index.batch_insert_vectors(np.arange(count, dtype=np.uint64),
                               np.random.default_rng(5).standard_normal((count, dim)).astype(np.float32))
    path = tmp_path / "large.snap"
    index.save_snapshot(str(path))
    data = path.read_bytes()
    offset, length, _ = sections(data)[0]
    before = core.get_thread_count()
    core.set_thread_count(threads)
    try:
        S.load_snapshot(str(path)).save_snapshot(str(tmp_path / "again.snap"))
        assert (tmp_path / "again.snap").read_bytes() == data
        for at in (offset, offset + (length // 2 + (1 << 20) - 1) // (1 << 20) * (1 << 20), offset + length - 1):
            flipped = bytearray(data)
            flipped[at] ^= 0x01
            path.write_bytes(flipped)
            with pytest.raises(OSError, match="(?s)^加载失败: 读取快照失败.*第 0 段校验和不符"):
                S.load_snapshot(str(path))
    finally:
        core.set_thread_count(before)


def test_foreign_files_and_missing_paths(tmp_path):
    json_path = tmp_path / "index.json"
    S(2, 0).persist_index(str(json_path))
    with pytest.raises(OSError, match="^加载失败: 读取快照失败"):
        S.load_snapshot(str(json_path))
    with pytest.raises(OSError, match="^加载失败: 打开文件失败") as info:
        S.load_snapshot(str(tmp_path / "missing.snap"))
    assert "(os error 2)" in str(info.value)
    with pytest.raises(OSError, match="^加载失败: 打开文件失败"):
        S.load_snapshot(str(tmp_path))
    with pytest.raises(OSError, match="^保存失败: "):
        S(2, 0).save_snapshot(str(tmp_path))
    assert_raises(lambda: S.load_snapshot(b"x.snap"), TypeError, "argument 'path': ")


def test_a_stored_id_map_that_does_not_fit_is_rebuilt(tmp_path, good_snapshot):
    # Other seeds: every slot is then where a look-up would not look. The
    # checksums are right, so only the map's own check can tell.
    data = with_header(good_snapshot, 48, "<Q", 12345)
    path = tmp_path / "seeds.snap"
    path.write_bytes(data)
    original = tmp_path / "good.snap"
    original.write_bytes(good_snapshot)
    good, moved = S.load_snapshot(str(original)), S.load_snapshot(str(path))
    ids = [a[0] for a in good.get_anchors(range(2**64 - 3, 2**64))] + list(range(30))
    same_answers(moved, good, ids)


def test_failed_save_leaves_the_old_file(tmp_path):
    index, _ = rich_index()
    path = tmp_path / "index.snap"
    index.save_snapshot(str(path))
    before = path.read_bytes()
    if os.geteuid() != 0:
        os.chmod(tmp_path, 0o500)
        try:
            with pytest.raises(OSError, match="^保存失败: "):
                S(12, 0).save_snapshot(str(path))
        finally:
            os.chmod(tmp_path, 0o700)
    os.mkdir(tmp_path / "dir.snap")
    with pytest.raises(OSError, match="^保存失败: "):
        index.save_snapshot(str(tmp_path / "dir.snap"))
    assert path.read_bytes() == before


def test_save_killed_at_any_moment_leaves_a_complete_snapshot(tmp_path):
    count, dim = 20000, 64
    code = "import sys\nsys.path.insert(0, %r)\nimport numpy as np\nimport tovi_memory_core as core\n" % MODULE_DIR
    code += textwrap.dedent(f"""
        index = core.SemanticVectorIndex({dim}, 0)
        index.batch_insert_vectors(np.arange({count}, dtype=np.uint64),
                                   np.random.default_rng(5).standard_normal(({count}, {dim})).astype(np.float32))
        index.save_snapshot("index.snap")
        print("saving", flush=True)
        while True:
            index.save_snapshot("index.snap")
        """)
    rng = np.random.default_rng(12)
    for _ in range(8):
        child = subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, stdout=subprocess.PIPE)
        try:
            assert child.stdout.readline() == b"saving\n"
            time.sleep(rng.uniform(0.0, 0.2))
        finally:
            child.kill()
            child.wait(timeout=60)
        assert S.load_snapshot(str(tmp_path / "index.snap")).size() == count
        left = set(os.listdir(tmp_path)) - {"index.snap"}
        assert len(left) <= 1 and all(name.startswith(".index.snap.") for name in left), left


# -- pickling -------------------------------------------------------------------

@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
def test_pickle_round_trip(protocol):
    index, ids = rich_index()
    same_answers(pickle.loads(pickle.dumps(index, protocol=protocol)), index, ids)


def test_pickle_buffers_out_of_band_and_copies():
    index, ids = rich_index()
    buffers = []
    data = pickle.dumps(index, protocol=5, buffer_callback=buffers.append)
    assert len(buffers) == 17                        # one per section
    assert len(data) < 1000                         # the sections travel apart
    same_answers(pickle.loads(data, buffers=buffers), index, ids)
    with pytest.raises(pickle.UnpicklingError):
        pickle.loads(data)                          # buffers missing
    same_answers(copy.copy(index), index, ids)
    same_answers(copy.deepcopy(index), index, ids)
    assert "_from_snapshot" not in core.__all__ and "_new_object" not in core.__all__
    assert type(index).__module__ == "builtins"


def test_damaged_pickle_gives_the_load_error():
    index, _ = rich_index(count=10, dim=3)
    function, (whole,) = index.__reduce_ex__(4)
    with pytest.raises(OSError, match="^加载失败: 读取快照失败"):
        function(whole[:-1])
    function, parts = index.__reduce_ex__(5)
    with pytest.raises(OSError, match="^加载失败: 读取快照失败"):
        function(*parts[:-1])
    broken = [bytes(p.raw()) for p in parts[1:]]
    broken[1] = b"\1" + broken[1][1:]
    with pytest.raises(OSError, match="^加载失败: 读取快照失败"):
        function(parts[0], *broken)


def _search_in_child(index):
    return index.search_similar_vectors([1.0] + [0.0] * 11, 5), index.get_anchors([1, 2, 3])


def test_pickle_through_multiprocessing():
    index, _ = rich_index()
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        # A child that cannot unpickle the task loses it: a plain apply()
        # would then wait forever.
        assert pool.apply_async(_search_in_child, (index,)).get(timeout=60) == _search_in_child(index)


@pytest.mark.parametrize("make", [core.TextSanitizer, lambda: core.CognitiveGraphEngine().get_manifest()])
def test_objects_without_state_pickle(make):
    original = make()
    for protocol in (2, 5):
        copied = pickle.loads(pickle.dumps(original, protocol=protocol))
        assert type(copied) is type(original) and repr(copied).split(" at ")[0] == repr(original).split(" at ")[0]
    assert copy.deepcopy(original) is not original


def test_unpickled_index_never_follows_changes_of_its_bytes():
    # Bytes that can change are copied; read-only ones are read in place
    # until the first change copies them.
    index, ids = rich_index()
    function, (whole,) = index.__reduce_ex__(4)
    writable = bytearray(whole)
    copied = function(writable)
    writable[:] = bytes(len(writable))
    same_answers(copied, index, ids)
    in_place = function(whole)
    in_place.remove_vectors(ids[:5])
    index.remove_vectors(ids[:5])
    same_answers(in_place, index, ids)


def test_out_of_band_buffers_keep_what_was_pickled():
    # Protocol 5 hands out the index's own memory: a later change of the
    # index must leave the buffers as they were (and the index as changed).
    index, ids = rich_index(count=300, dim=16, seed=8)
    twin = pickle.loads(pickle.dumps(index, protocol=4))
    buffers = []
    data = pickle.dumps(index, protocol=5, buffer_callback=buffers.append)
    before = [bytes(b.raw()) for b in buffers]
    index.remove_vectors(ids[:40])
    index.insert_anchors([5, 6], np.ones((2, 16)), ["a", "b"], times=[1.0, 2.0])
    index.touch(ids[40:45], now=9.0)
    assert [bytes(b.raw()) for b in buffers] == before
    same_answers(pickle.loads(data, buffers=buffers), twin, ids)
    twin.remove_vectors(ids[:40])
    twin.insert_anchors([5, 6], np.ones((2, 16)), ["a", "b"], times=[1.0, 2.0])
    twin.touch(ids[40:45], now=9.0)
    same_answers(index, twin, ids)


# -- the compact copy that pruned search reads --------------------------------

@pytest.fixture
def pruning_on():
    before = core.get_search_pruning()
    core.set_search_pruning(True)
    yield
    core.set_search_pruning(before)


def large_index(count=80_000, dim=12, seed=3):
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((count, dim)).astype(np.float32)
    vectors[5] = np.nan                             # always rescored
    vectors[6] = 0.0
    vectors[100:110] = vectors[99]                  # ties at the k-th place
    index = S(dim, 0)
    index.batch_insert_vectors(np.arange(count), vectors)
    return index


def pruned_and_plain(index, queries, k=7):
    core.set_search_pruning(True)
    scanned = core._search_pruning_counts()[0]
    pruned = exact(index.batch_search_similar_vectors(queries, k)), [exact(index.search_similar_vectors(q, k)) for q in queries]
    assert core._search_pruning_counts()[0] > scanned
    core.set_search_pruning(False)
    plain = exact(index.batch_search_similar_vectors(queries, k)), [exact(index.search_similar_vectors(q, k)) for q in queries]
    core.set_search_pruning(True)
    return pruned, plain


@pytest.mark.parametrize("mmap", [False, True])
def test_stored_compact_copy_round_trips(tmp_path, pruning_on, mmap):
    index = large_index()
    path = str(tmp_path / "large.snap")
    index.save_snapshot(path)
    data = (tmp_path / "large.snap").read_bytes()
    table = sections(data)
    assert len(table) == 17 and all(length > 0 for _, length, _ in table[9:])
    assert table[9][1] == 80_000 // 16 * 3 * 64    # 16-row blocks of 12 one-byte codes
    loaded = S.load_snapshot(path, mmap=mmap)
    queries = np.random.default_rng(8).standard_normal((5, 12)).astype(np.float32)
    pruned, plain = pruned_and_plain(loaded, queries)
    assert pruned == plain
    # After a removal (a mapped copy becomes the index's own) and inserts.
    loaded.remove_vectors(list(range(0, 80_000, 10)))
    loaded.batch_insert_vectors([10**6, 10**6 + 1], queries[:2])
    pruned, plain = pruned_and_plain(loaded, queries)
    assert pruned == plain
    # The same bytes again, and none of the copy with pruning off.
    loaded = S.load_snapshot(path, mmap=mmap)
    loaded.save_snapshot(str(tmp_path / "again.snap"))
    assert (tmp_path / "again.snap").read_bytes() == data
    core.set_search_pruning(False)
    loaded.save_snapshot(str(tmp_path / "plain.snap"))
    assert all(length == 0 for _, length, _ in sections((tmp_path / "plain.snap").read_bytes())[9:13])


def test_damaged_compact_copy_and_files_without_it(tmp_path, pruning_on):
    index = large_index()
    path = tmp_path / "large.snap"
    index.save_snapshot(str(path))
    data = path.read_bytes()
    table = sections(data)
    for section in (9, 10, 11, 12):
        offset, length, _ = table[section]
        flipped = bytearray(data)
        flipped[offset + length // 2] ^= 0x10
        path.write_bytes(bytes(flipped))
        with pytest.raises(OSError, match="^加载失败: 读取快照失败"):
            S.load_snapshot(str(path))
        if section != 9:   # a mapped load checks the bounds, not the codes (as with the vectors)
            with pytest.raises(OSError, match="^加载失败: 读取快照失败"):
                S.load_snapshot(str(path), mmap=True)
    # A file of nine sections (written before the copy was stored) loads,
    # and its first search builds the copy.
    path.write_bytes(first_sections(data, 9))
    queries = np.random.default_rng(9).standard_normal((3, 12)).astype(np.float32)
    for mmap in (False, True):
        loaded = S.load_snapshot(str(path), mmap=mmap)
        pruned, plain = pruned_and_plain(loaded, queries)
        assert pruned == plain
        assert exact(loaded.search_similar_vectors(queries[0], 7)) == exact(index.search_similar_vectors(queries[0], 7))


# One element of each section: a row of 12 floats, an id, an importance, a
# text end, a text byte, a slot of the id map, a link, a block of codes, a
# scale, an error bound, a norm, a creation time, a last access, an access
# count, a block checksum of the rows.
SECTION_ELEMENTS = [48, 8, 4, 8, 1, 8, 1, 16, 8, 12 // 4 * 64, 4, 4, 4, 8, 8, 8, 4]


@pytest.mark.parametrize("mmap", [False, True])
def test_section_lengths_that_disagree_with_the_counts(tmp_path, pruning_on, mmap):
    # Checksums, header and file length all agree; one section is a single
    # element short, so only the check of its length can tell.
    index = large_index()
    index.insert_anchors([7, 8], np.ones((2, 12)), ["描述", ""], [1.0, 2.0], ["", "标签"])
    path = tmp_path / "large.snap"
    index.save_snapshot(str(path))
    data = path.read_bytes()
    table = sections(data)
    assert len(table) == len(SECTION_ELEMENTS) and all(length > 0 for _, length, _ in table)
    for section, element in enumerate(SECTION_ELEMENTS):
        path.write_bytes(with_section_length(data, section, table[section][1] - element))
        if section == 7:
            # A map whose slots do not fit is rebuilt from the ids.
            loaded = S.load_snapshot(str(path), mmap=mmap)
            queries = np.random.default_rng(5).standard_normal((3, 12)).astype(np.float32)
            assert exact(loaded.batch_search_similar_vectors(queries, 5)) == \
                exact(index.batch_search_similar_vectors(queries, 5))
            assert loaded.get_anchors([7, 8, 79_999]) == index.get_anchors([7, 8, 79_999])
            continue
        with pytest.raises(OSError, match="^加载失败: 读取快照失败") as info:
            S.load_snapshot(str(path), mmap=mmap)
        assert "内容不一致" in str(info.value), (section, str(info.value))
