"""Graph snapshots: save_snapshot and load_snapshot against the independent
model (tests/graph_model.py) and an independent writer of the file layout,
the load error for damaged and foreign files, and failed saves."""

import inspect
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tovi_memory_core as core
from graph_model import GraphModel, bits
from snapshot_files import crc32c, sections, with_header, with_section, with_section_length

G = core.CognitiveGraphEngine
MODULE_DIR = os.path.dirname(core.__file__)
GRAPH_KIND = 2


# -- an independent writer of the layout ----------------------------------------

def snapshot_bytes(kind, fields, parts):
    """A snapshot as the container's layout describes it: header, section
    table, header checksum, then each section at a multiple of 64 bytes."""
    def align(n):
        return (n + 63) // 64 * 64

    header_length = align(128 + 24 * len(parts) + 4)
    offsets, at = [], header_length
    for part in parts:
        offsets.append(at)
        at = align(at + len(part))
    file_length = offsets[-1] + len(parts[-1]) if parts else header_length
    head = bytearray(header_length)
    struct.pack_into("<8sIIQII", head, 0, b"TOVISNAP", 1, kind, file_length, len(parts), header_length)
    struct.pack_into("<12Q", head, 32, *(list(fields) + [0] * (12 - len(fields))))
    for i, (offset, part) in enumerate(zip(offsets, parts)):
        struct.pack_into("<QQI", head, 128 + 24 * i, offset, len(part), crc32c(part))
    end = 128 + 24 * len(parts)
    struct.pack_into("<I", head, end, crc32c(bytes(head[:end])))
    out = bytearray(head)
    for offset, part in zip(offsets, parts):
        out += bytes(offset - len(out)) + part
    return bytes(out)


def model_snapshot(model, max_active_nodes):
    """The snapshot of the model's graph: nodes in order of first appearance,
    each list in its order, targets as node indices."""
    ids = sorted(model.order, key=model.order.get)
    lists = [model.adj.get(node, []) for node in ids]
    targets = [model.order[t] for edges in lists for t, _ in edges]
    weights = [q for edges in lists for _, q in edges]
    parts = [np.array(ids, "<i8").tobytes(), np.array([len(e) for e in lists], "<u4").tobytes(),
             np.array(targets, "<u4").tobytes(), np.array(weights, "<u2").tobytes()]
    return snapshot_bytes(GRAPH_KIND, [max_active_nodes, model.max_fan_out, len(ids), len(targets)], parts)


# -- graphs built on the engine and the model alike -----------------------------

def apply(engine, model, ops):
    for op, *args in ops:
        if op == "configure":
            engine.configure(*args)
            model.max_fan_out = args[1]
            continue
        getattr(engine, op)(*args)
        getattr(model, op)(*args)


def random_ops(seed, nodes, connections, singles, removed):
    """Batches (pruned, so the pools have holes), single edges spread over
    many lists (so lists move and leave runs of every length), a removal."""
    rng = np.random.default_rng(seed)
    ids = [int(i) for i in rng.integers(-2**63, 2**63, nodes, dtype=np.int64)]

    def pick(n):
        return [ids[i] for i in rng.integers(0, nodes, n)]

    conns = list(zip(pick(connections), pick(connections), rng.random(connections).tolist()))
    ops = [("batch_add_connections", conns[: connections // 2])]
    ops += [("add_single_edge", s, t, float(w)) for s, t, w in zip(pick(singles), pick(singles), rng.random(singles))]
    ops += [("batch_add_connections", conns[connections // 2:]), ("remove_nodes", pick(removed))]
    return ops, ids


EXTREMES = [-2**63, 2**63 - 1, 0, -1, 1]
SHAPES = {
    "empty": [],
    "extreme ids and a loop": [("add_single_edge", s, t, 0.25 * (i % 5)) for i, (s, t) in
                               enumerate((s, t) for s in EXTREMES for t in EXTREMES)],
    "long list past max_fan_out": [("configure", 7, 3)] + [("add_single_edge", 5, t, 1 / (t + 1)) for t in range(40)],
    "random with removals": random_ops(1, 80, 400, 300, 10)[0],
    "everything removed": [("batch_add_connections", [(1, 2, 0.5), (2, 3, 1.0)]), ("remove_nodes", [3, 1, 2])],
    "large": [("configure", 99, 6)] + random_ops(2, 3000, 20000, 6000, 50)[0],
}


def max_active_nodes(ops):
    return next((args[0] for op, *args in reversed(ops) if op == "configure"), 10000)


def build(ops):
    engine, model = G(), GraphModel()
    apply(engine, model, ops)
    return engine, model


def seed_sets(model):
    nodes = sorted(model.order, key=model.order.get)
    picks = [nodes[::7][:30], nodes[-5:], [12345]]
    return [{node: 1.0 - 0.01 * i for i, node in enumerate(p)} for p in picks if p]


def same_engine(loaded, original, model):
    ids = list(model.order) + [424242]
    assert loaded.get_edges(ids) == original.get_edges(ids) == model.edges(ids)
    for seeds in seed_sets(model):
        for steps, limit in [(3, 10000), (4, 5)]:
            want = bits(model.propagate(seeds, steps, 0.9, 0.001, limit))
            assert bits(original.propagate_activation(seeds, steps, 0.9, 0.001, limit)) == want
            assert bits(loaded.propagate_activation(seeds, steps, 0.9, 0.001, limit)) == want


# -- round trips ----------------------------------------------------------------

@pytest.mark.parametrize("shape", SHAPES)
def test_round_trip_bit_for_bit(tmp_path, shape):
    engine, model = build(SHAPES[shape])
    path = tmp_path / "graph.snap"
    engine.save_snapshot(str(path))
    data = path.read_bytes()
    # Settings, node order, list order and stored weights, as the model has them.
    assert data == model_snapshot(model, max_active_nodes(SHAPES[shape]))
    loaded = G.load_snapshot(str(path))
    same_engine(loaded, engine, model)
    loaded.save_snapshot(str(tmp_path / "again.snap"))
    assert (tmp_path / "again.snap").read_bytes() == data


def test_loaded_engine_goes_on_like_the_saved_one(tmp_path):
    # The stored max_fan_out prunes the next batch; removals and new nodes
    # work on the loaded order.
    ops, ids = random_ops(3, 60, 200, 100, 5)
    engine, model = build([("configure", 50, 4)] + ops)
    engine.save_snapshot(str(tmp_path / "g.snap"))
    loaded = G.load_snapshot(str(tmp_path / "g.snap"))
    more = [("batch_add_connections", [(ids[0], ids[j], j / 30) for j in range(1, 30)]),
            ("remove_nodes", ids[5:8]),
            ("add_single_edge", 2**62, ids[10], 0.75),
            ("batch_add_connections", [(ids[6], 2**62, 0.5), (ids[11], ids[12], 1.0)])]
    for op, *args in more:
        getattr(loaded, op)(*args)
    apply(engine, model, more)
    assert len(model.adj[ids[0]]) == 4
    same_engine(loaded, engine, model)


def test_load_snapshot_is_a_static_method_giving_a_new_engine(tmp_path):
    assert isinstance(inspect.getattr_static(G, "load_snapshot"), staticmethod)
    engine, _ = build(SHAPES["extreme ids and a loop"])
    engine.save_snapshot(str(tmp_path / "g.snap"))
    first, second = engine.load_snapshot(str(tmp_path / "g.snap")), G.load_snapshot(path=str(tmp_path / "g.snap"))
    assert type(first) is G and first is not second
    first.clear_graph()
    assert second.get_edges([0]) == engine.get_edges([0]) != []


# -- damaged and foreign files --------------------------------------------------

@pytest.fixture(scope="module")
def good_snapshot(tmp_path_factory):
    engine, _ = build(SHAPES["random with removals"])
    path = tmp_path_factory.mktemp("snap") / "good.snap"
    engine.save_snapshot(str(path))
    return path.read_bytes()


def section_values(data, index, dtype):
    offset, length, _ = sections(data)[index]
    return np.frombuffer(data, dtype, length // np.dtype(dtype).itemsize, offset).copy()


def well_checksummed_cases(data):
    """Damage that the checksums cannot see: (case, file, text of the cause)."""
    nodes, edges = struct.unpack_from("<QQ", data, 48)
    sizes, targets = section_values(data, 1, "<u4"), section_values(data, 2, "<u4")
    ids = section_values(data, 0, "<i8")
    first_long = int(np.argmax(sizes >= 2))
    start = int(sizes[:first_long].sum())
    cases = []

    def edit(index, values, name, cause):
        cases.append((name, with_section(data, index, values.tobytes()), cause))

    t = targets.copy()
    t[-1] = nodes
    edit(2, t, "target past the nodes", "指向不存在的节点")
    t = targets.copy()
    t[start + 1] = t[start]
    edit(2, t, "target twice in a list", "重复指向")
    s = sizes.copy()
    s[0] += 1
    edit(1, s, "sizes above the edge count", "边数之和")
    s = sizes.copy()
    s[first_long] -= 1
    edit(1, s, "sizes below the edge count", "边数之和")
    i = ids.copy()
    i[-1] = i[0]
    edit(0, i, "repeated node id", "节点 ID 重复")
    cases += [
        ("one node more", with_header(data, 48, "<Q", nodes + 1), "节点段长度"),
        ("one edge less", with_header(data, 56, "<Q", edges - 1), "边段长度"),
        # Counts whose byte sizes wrap around to the empty sections' length.
        ("2**61 nodes, empty", snapshot_bytes(GRAPH_KIND, [1, 1, 2**61, 0], [b""] * 4), "节点数"),
        ("2**62 edges, empty", snapshot_bytes(GRAPH_KIND, [1, 1, 0, 2**62], [b""] * 4), "边数"),
        # Field 11 is the store directory's (a checkpoint's last journal record).
        ("reserved field set", with_header(data, 32 + 8 * 10, "<Q", 1), "保留字段"),
        ("three sections", snapshot_bytes(GRAPH_KIND, [1, 1, 0, 0], [b""] * 3), "应有 4 段"),
        ("five sections", snapshot_bytes(GRAPH_KIND, [1, 1, 0, 0], [b""] * 5), "应有 4 段"),
    ]
    # Each section one element short of its count (ids, sizes, targets, weights).
    for section, (element, cause) in enumerate([(8, "节点段长度"), (4, "节点段长度"), (4, "边段长度"), (2, "边段长度")]):
        length = sections(data)[section][1]
        cases.append((f"section {section} one element short", with_section_length(data, section, length - element),
                       cause))
    return cases


def damaged_cases(data):
    """Damage the container finds: (case, file, text of the cause or '')."""
    cases = [("empty file", b"", ""), ("wrong magic", b"X" + data[1:], ""), ("header only", data[:128], ""),
             ("one byte short", data[:-1], ""), ("one byte more", data + b"\0", ""),
             ("newer version", with_header(data, 8, "<I", 2), "版本"),
             ("index kind", with_header(data, 12, "<I", 1), "类型")]
    for i, (offset, length, _) in enumerate(sections(data)):
        cases.append((f"cut at section {i}", data[:offset], ""))
        cases.append((f"cut inside section {i}", data[:offset + length // 2], ""))
        flipped = bytearray(data)
        flipped[offset + length // 2] ^= 0x10
        cases.append((f"flipped byte in section {i}", bytes(flipped), "校验和"))
    for name, at in [("a field", 50), ("the section table", 128 + 24 + 3), ("the header checksum", 128 + 24 * 4)]:
        flipped = bytearray(data)
        flipped[at] ^= 0x01
        cases.append((f"flipped byte in {name}", bytes(flipped), "校验和"))
    return cases


def test_damaged_files_give_the_load_error(tmp_path, good_snapshot):
    assert all(length >= 8 for _, length, _ in sections(good_snapshot))
    path = tmp_path / "bad.snap"
    for name, data, cause in damaged_cases(good_snapshot) + well_checksummed_cases(good_snapshot):
        path.write_bytes(data)
        with pytest.raises(OSError) as info:
            G.load_snapshot(str(path))
        text = str(info.value)
        assert text.startswith("加载失败: 读取快照失败\n\nCaused by:\n    快照格式错误: "), (name, text)
        assert cause in text, (name, text)


def test_huge_counts_fail_without_allocating(tmp_path, good_snapshot):
    # Under an address-space limit an allocation sized by such a count would
    # be a MemoryError rather than the load error.
    huge = {"nodes": with_header(good_snapshot, 48, "<Q", 2**31),
            "edges": with_header(good_snapshot, 56, "<Q", 2**32 - 1),
            "both": with_header(with_header(good_snapshot, 48, "<Q", 2**32 - 2), 56, "<Q", 2**32 - 1)}
    huge.update({name: data for name, data, _ in well_checksummed_cases(good_snapshot) if "**" in name})
    for name, data in huge.items():
        (tmp_path / f"{name}.snap").write_bytes(data)
    code = textwrap.dedent(f"""
        import glob, resource, sys
        sys.path.insert(0, {MODULE_DIR!r})
        import tovi_memory_core as core
        vm = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (256 << 20), resource.RLIM_INFINITY))
        for path in sorted(glob.glob("*.snap")):
            try:
                core.CognitiveGraphEngine.load_snapshot(path)
                print(path, "loaded")
            except Exception as e:
                print(path, type(e).__name__)
        """)
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split("\n")[:-1]
    assert len(lines) == len(os.listdir(tmp_path)) and all(line.endswith(" OSError") for line in lines), lines


def test_foreign_files_and_missing_paths(tmp_path, good_snapshot):
    index = core.SemanticVectorIndex(3, 0)
    index.insert_vector(1, [1.0, 0.0, 0.0])
    index.persist_index(str(tmp_path / "index.json"))
    index.save_snapshot(str(tmp_path / "index.snap"))
    for name, cause in [("index.json", "不是快照文件"), ("index.snap", "类型不符")]:
        with pytest.raises(OSError, match="^加载失败: 读取快照失败") as info:
            G.load_snapshot(str(tmp_path / name))
        assert cause in str(info.value)
    (tmp_path / "graph.snap").write_bytes(good_snapshot)
    with pytest.raises(OSError, match="^加载失败: 读取快照失败"):
        core.SemanticVectorIndex.load_snapshot(str(tmp_path / "graph.snap"))
    with pytest.raises(FileNotFoundError, match="^加载失败: 打开文件失败") as info:
        G.load_snapshot(str(tmp_path / "missing.snap"))
    assert "(os error 2)" in str(info.value)
    with pytest.raises(OSError, match="^加载失败: 打开文件失败"):
        G.load_snapshot(str(tmp_path))


def test_failed_save_leaves_the_old_file(tmp_path, good_snapshot):
    (tmp_path / "graph.snap").write_bytes(good_snapshot)
    with pytest.raises(OSError, match="^保存失败: 创建文件失败"):
        G().save_snapshot(str(tmp_path))
    # A write that fails half-way (the file size limit) leaves the old file whole.
    code = textwrap.dedent(f"""
        import resource, signal, sys
        sys.path.insert(0, {MODULE_DIR!r})
        import tovi_memory_core as core
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        engine = core.CognitiveGraphEngine()
        engine.batch_add_connections([(i, i * 7 % 5000, 0.5) for i in range(5000)])
        resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))
        try:
            engine.save_snapshot("graph.snap")
            print("saved")
        except OSError as e:
            print(str(e))
        """)
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("保存失败: 写入文件失败") and "(os error 27)" in out.stdout, out.stdout
    assert (tmp_path / "graph.snap").read_bytes() == good_snapshot
    assert os.listdir(tmp_path) == ["graph.snap"]


# -- pickling -------------------------------------------------------------------

@pytest.mark.parametrize("protocol", [2, 4, 5])
def test_pickle_and_copies_bit_for_bit(protocol):
    import copy
    import pickle

    engine, model = build(SHAPES[sorted(SHAPES)[-1]])
    same_engine(pickle.loads(pickle.dumps(engine, protocol=protocol)), engine, model)
    buffers = []
    data = pickle.dumps(engine, protocol=5, buffer_callback=buffers.append)
    assert len(buffers) == 4
    same_engine(pickle.loads(data, buffers=buffers), engine, model)
    same_engine(copy.deepcopy(engine), engine, model)
    same_engine(copy.copy(engine), engine, model)


def _propagate_in_child(engine, seeds):
    return bits(engine.propagate_activation(seeds, 3, 0.9, 0.001))


def test_pickle_through_multiprocessing():
    import multiprocessing

    engine, model = build(SHAPES[sorted(SHAPES)[-1]])
    seeds = seed_sets(model)[0]
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        assert pool.apply(_propagate_in_child, (engine, seeds)) == _propagate_in_child(engine, seeds)
