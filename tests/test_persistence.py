"""persist_index and load_index: round trips, error chains, and the file system's failures."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import tovi_memory_core as core
from argument_errors import assert_raises
from float32_reference import normalized

S = core.SemanticVectorIndex
f32 = np.float32
MODULE_DIR = os.path.dirname(core.__file__)


def caused(prefix, context, cause):
    return f"{prefix}{context}\n\nCaused by:\n    {cause}"


def save_error(cause):
    return caused("保存失败: ", "创建文件失败", cause)


def load_error(cause):
    return caused("加载失败: ", "打开文件失败", cause)


def records(path):
    return json.loads(pathlib.Path(path).read_text(encoding="utf-8"))


def write_records(path, items):
    pathlib.Path(path).write_text(json.dumps(items, ensure_ascii=False), encoding="utf-8")


def rec(anchor_id, vector, description="", importance=1.0, tags=""):
    return {"id": anchor_id, "vector": vector, "description": description, "importance": importance, "tags": tags}


def run_child(code, tmp_dir, unprivileged=False, timeout=120):
    """Runs `code` in a child interpreter (optionally as an unprivileged user when root)."""
    prologue = "import os, sys, resource, signal\nsys.path.insert(0, %r)\nimport tovi_memory_core as core\n" % MODULE_DIR
    if unprivileged and os.geteuid() == 0:
        prologue += "os.setgid(65534); os.setuid(65534)\n"
    out = subprocess.run([sys.executable, "-c", prologue + textwrap.dedent(code)], cwd=tmp_dir,
                         capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.fixture
def shared_dir(tmp_path):
    """A directory an unprivileged child can use."""
    tmp_path.chmod(0o777)
    for parent in tmp_path.parents:
        if str(parent).startswith("/tmp/") and parent.stat().st_mode & 0o005 != 0o005:
            parent.chmod(parent.stat().st_mode | 0o005)
    return tmp_path


# ---- round trips ----

def test_round_trip_keeps_records_and_renormalises(tmp_path):
    path = tmp_path / "a.json"
    stored = [rec(5, [0.1, 0.2, 0.3], "说明 \"q\"", 0.25, "t1,t2"), rec(5, [0, 0, 0], "", -1.5, ""),
              rec(-3, [3e-20, 4e-20, 1e-45], "d", 2.5e-7, "x"), rec(2**63 - 1, [1, 1, 1], "", 1.0, "")]
    write_records(path, stored)
    index = S.load_index(str(path), 3)
    assert (index.size(), index.capacity()) == (4, 4)
    again = tmp_path / "b.json"
    index.persist_index(str(again))
    loaded = records(again)
    assert [(r["id"], r["description"], f32(r["importance"]), r["tags"]) for r in loaded] == \
        [(r["id"], r["description"], f32(r["importance"]), r["tags"]) for r in stored]
    for r, back in zip(stored, loaded):
        assert [f32(x) for x in back["vector"]] == normalized(r["vector"])


def fixed_points(count, dim, seed):
    """Unit vectors that renormalise to themselves bit for bit, found with the
    float32 reference: a file of them must read back to the same bytes."""
    rng = np.random.default_rng(seed)
    found = []
    while len(found) < count:
        v = normalized(rng.standard_normal(dim).astype(f32))
        if np.array(normalized(v), f32).tobytes() == np.array(v, f32).tobytes():
            found.append([float(x) for x in v])
    return found


def test_saved_index_loads_back_to_the_same_bytes(tmp_path):
    ids = [0, 7919, 2**63 - 1, -(2**63), -1, 12, 12, 5, 6]
    texts = ["", "说明 \"q\" \\ /", "\x00\x1f\x7f", "😀\u2028", "a\nb\tc"]
    importances = [1.0, -0.0, 1e-7, 3.4028234663852886e38, 0.1, 123456790.0, 1e13, 1.4e-45, None]  # null: NaN
    vectors = fixed_points(len(ids) - 2, 4, seed=7) + [[0.0, -0.0, 0.0, 0.0], [None, 1.0, 2.0, 3.0]]
    source, first, second = tmp_path / "source.json", tmp_path / "1.json", tmp_path / "2.json"
    source.write_text(json.dumps([rec(i, v, texts[n % 5], imp, texts[(n + 2) % 5])
                                  for n, (i, v, imp) in enumerate(zip(ids, vectors, importances))],
                                 ensure_ascii=False), encoding="utf-8")
    S.load_index(str(source), 4).persist_index(str(first))
    loaded = S.load_index(str(first), 4)
    assert (loaded.size(), loaded.capacity()) == (9, 16)
    loaded.persist_index(str(second))
    assert first.read_bytes() == second.read_bytes()
    assert b"null" in first.read_bytes()
    assert [r["id"] for r in records(first)] == ids


@pytest.mark.parametrize("count, capacity", [(0, 0), (1, 4), (5, 8), (9, 16)])
def test_capacity_of_loaded_index(tmp_path, count, capacity):
    path = tmp_path / "a.json"
    write_records(path, [rec(1, [1.0, 0.0])] * count)
    index = S.load_index(str(path), 2)
    assert (index.size(), index.capacity()) == (count, capacity)
    index.insert_vector(1, [1, 0])
    assert index.size() == count + 1


def test_load_is_static_and_takes_no_bytes(tmp_path):
    path = tmp_path / "a.json"
    path.write_bytes(b"[]")
    assert S(3, 0).load_index(str(path), 3).size() == 0
    assert S.load_index(path=path, dim=2).size() == 0
    message = "argument 'path': 'bytes' object cannot be converted to 'PyString'"
    assert_raises(lambda: S.load_index(bytes(path), 2), TypeError, message)
    assert_raises(lambda: S(1, 0).persist_index(bytes(path)), TypeError, message)


# ---- load failures ----

@pytest.mark.parametrize("content", [None, b"", b"garbage"])
def test_zero_dimension_is_refused_first(tmp_path, content):
    path = tmp_path / "a.json"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(RuntimeError) as caught:
        S.load_index(str(path), 0)
    assert str(caught.value) == "初始化失败: 向量维度不能为 0"


def test_nothing_at_path_gives_an_empty_index(tmp_path):
    (tmp_path / "file").write_bytes(b"[]")
    os.symlink(tmp_path / "nowhere", tmp_path / "broken")
    for name in ["missing.json", "file/child.json", "broken", "no/such/dir/x.json"]:
        index = S.load_index(str(tmp_path / name), 3)
        assert (index.size(), index.capacity()) == (0, 0)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["broken", "file"]


def test_wrong_length_names_first_anchor_in_file_order(tmp_path):
    path = tmp_path / "a.json"
    write_records(path, [rec(1, [1, 0]), rec(-42, [1, 0, 0]), rec(43, [1])])
    with pytest.raises(OSError) as caught:
        S.load_index(str(path), 2)
    assert str(caught.value) == "加载失败: 锚点 -42 的向量维度不正确: 期望 2, 实际 3"
    write_records(path, [rec(9, [])])
    with pytest.raises(OSError, match="锚点 9 的向量维度不正确: 期望 1, 实际 0$"):
        S.load_index(str(path), 1)


def test_reading_error_wins_over_an_earlier_wrong_length(tmp_path):
    path = tmp_path / "a.json"
    path.write_bytes(b'[{"id":1,"vector":[1,2,3],"description":"","importance":1,"tags":""},{"id":2}]')
    with pytest.raises(OSError) as caught:
        S.load_index(str(path), 2)
    assert str(caught.value) == caused("加载失败: ", "反序列化失败", "missing field `vector` at line 1 column 77")


def test_empty_file(tmp_path):
    path = tmp_path / "a.json"
    path.write_bytes(b"")
    with pytest.raises(OSError) as caught:
        S.load_index(str(path), 2)
    assert str(caught.value).endswith("EOF while parsing a value at line 1 column 0")


def test_zero_and_nan_vectors_load_unchanged(tmp_path):
    path = tmp_path / "a.json"
    path.write_bytes(b'[[1,[0,-0.0],"",1,""],[2,[null,3],"",null,""]]')
    index = S.load_index(str(path), 2)
    index.persist_index(str(path))
    assert path.read_bytes() == (b'[{"id":1,"vector":[0.0,-0.0],"description":"","importance":1.0,"tags":""},'
                                 b'{"id":2,"vector":[null,3.0],"description":"","importance":null,"tags":""}]')


def test_directory_at_path(tmp_path):
    with pytest.raises(OSError) as caught:
        S.load_index(str(tmp_path), 2)
    assert str(caught.value) == load_error("Is a directory (os error 21)")
    with pytest.raises(OSError) as caught:
        S(2, 0).persist_index(str(tmp_path))
    assert str(caught.value) == save_error("Is a directory (os error 21)")


def test_nul_in_path(tmp_path):
    path = str(tmp_path / "a\0b.json")
    with pytest.raises(OSError) as caught:
        S.load_index(path, 2)
    assert str(caught.value) == load_error("file name contained an unexpected NUL byte")
    with pytest.raises(OSError) as caught:
        S(2, 0).persist_index(path)
    assert str(caught.value) == save_error("file name contained an unexpected NUL byte")
    assert list(tmp_path.iterdir()) == []


def test_link_loop_and_long_name(tmp_path):
    os.symlink(tmp_path / "b", tmp_path / "a")
    os.symlink(tmp_path / "a", tmp_path / "b")
    long_name = str(tmp_path / ("x" * 300))
    for path, cause in [(str(tmp_path / "a"), "Too many levels of symbolic links (os error 40)"),
                        (long_name, "File name too long (os error 36)")]:
        with pytest.raises(OSError) as caught:
            S.load_index(path, 2)
        assert str(caught.value) == load_error(cause)
        with pytest.raises(OSError) as caught:
            S(2, 0).persist_index(path)
        assert str(caught.value) == save_error(cause)


def test_permission_failures(shared_dir):
    out = run_child("""
        open("secret.json", "w").write("[]"); os.chmod("secret.json", 0o000)
        os.mkdir("locked"); open("locked/a.json", "w").write("[]"); os.chmod("locked", 0o000)
        os.mkdir("readonly"); os.chmod("readonly", 0o555)
        open("frozen.json", "w").write("[]"); os.chmod("frozen.json", 0o444)
        """, shared_dir)
    out = run_child("""
        S = core.SemanticVectorIndex
        def attempt(f):
            try:
                f()
                print("ok")
            except OSError as e:
                print(repr(str(e)))
        attempt(lambda: S.load_index("secret.json", 1))
        attempt(lambda: S.load_index("locked/a.json", 1))
        attempt(lambda: S(1, 0).persist_index("readonly/new.json"))
        attempt(lambda: S(1, 0).persist_index("frozen.json"))
        attempt(lambda: S(1, 0).persist_index("locked/a.json"))
        """, shared_dir, unprivileged=True)
    denied = "Permission denied (os error 13)"
    assert out.splitlines() == [repr(s) for s in [load_error(denied), load_error(denied), save_error(denied),
                                                  save_error(denied), save_error(denied)]]
    assert os.listdir(shared_dir / "readonly") == []
    assert (shared_dir / "frozen.json").read_bytes() == b"[]"


def test_missing_directory_or_name_on_save(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for path in [str(tmp_path / "no" / "a.json"), ""]:
        with pytest.raises(OSError) as caught:
            S(2, 0).persist_index(path)
        assert str(caught.value) == save_error("No such file or directory (os error 2)")
    with pytest.raises(OSError) as caught:
        S(2, 0).persist_index("new_dir/")
    assert str(caught.value) == save_error("Is a directory (os error 21)")
    assert os.listdir(tmp_path) == []


# ---- saving replaces the file as a whole ----

def test_failed_write_keeps_old_file_and_leaves_no_temporary(tmp_path):
    old = b'[{"id":1,"vector":[1.0],"description":"old","importance":1.0,"tags":""}]'
    (tmp_path / "index.json").write_bytes(old)
    out = run_child("""
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        index = core.SemanticVectorIndex(64, 0)
        for i in range(100):
            index.insert_vector(i, [float(i + k) for k in range(64)])
        resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))
        try:
            index.persist_index("index.json")
            print("saved")
        except OSError as e:
            print(repr(str(e)))
        """, tmp_path)
    assert out.strip() == repr(caused("保存失败: ", "序列化失败", "File too large (os error 27)"))
    assert (tmp_path / "index.json").read_bytes() == old
    assert os.listdir(tmp_path) == ["index.json"]


def test_save_replaces_through_a_link_and_keeps_the_mode(tmp_path):
    target = tmp_path / "real.json"
    target.write_bytes(b"old")
    target.chmod(0o640)
    os.symlink("real.json", tmp_path / "link.json")
    index = S(1, 0)
    index.insert_vector(3, [2.0])
    index.persist_index(str(tmp_path / "link.json"))
    assert os.readlink(tmp_path / "link.json") == "real.json"
    assert target.read_bytes() == b'[{"id":3,"vector":[1.0],"description":"","importance":1.0,"tags":""}]'
    assert target.stat().st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["link.json", "real.json"]


def test_save_to_dangling_link_creates_its_target(tmp_path):
    os.symlink("made.json", tmp_path / "link.json")
    S(1, 0).persist_index(str(tmp_path / "link.json"))
    assert (tmp_path / "made.json").read_bytes() == b"[]"
    assert os.path.islink(tmp_path / "link.json")


def test_relative_path_resolves_against_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    S(1, 0).persist_index("rel.json")
    assert (tmp_path / "rel.json").read_bytes() == b"[]"
    assert S.load_index("rel.json", 1).size() == 0


def test_save_to_a_device_writes_in_place():
    # Only regular files are replaced by renaming; a device node stays.
    S(1, 0).persist_index("/dev/null")
    assert os.path.exists("/dev/null") and not os.path.isfile("/dev/null")
    assert pathlib.Path("/dev/null").is_char_device()


# ---- no trace after a kill, no wait on a FIFO ----

def test_save_killed_at_any_moment_leaves_a_complete_index_and_nothing_else(tmp_path):
    count, dim = 5000, 64
    build = f"""
        import random
        random.seed(5)
        index = core.SemanticVectorIndex({dim}, 0)
        index.batch_insert_vectors(list(range({count})), [[random.random() for _ in range({dim})] for _ in range({count})])
        """
    run_child(build + 'index.persist_index("index.json")\n', tmp_path)
    code = "import os, sys, resource, signal, textwrap\nsys.path.insert(0, %r)\nimport tovi_memory_core as core\n" % MODULE_DIR
    code += textwrap.dedent(build) + 'print("saving", flush=True)\nwhile True:\n    index.persist_index("index.json")\n'
    rng = np.random.default_rng(11)
    killed: list[int] = []
    for _ in range(12):
        child = subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, stdout=subprocess.PIPE)
        try:
            assert child.stdout.readline() == b"saving\n"
            time.sleep(rng.uniform(0.0, 0.25))
        finally:
            child.kill()
            child.wait(timeout=60)
        killed.append(child.pid)
        # The one moment that leaves a trace is between naming the complete
        # file and the rename: that file, which a later save reclaims (a child
        # killed before its first save got that far leaves an earlier one).
        left = set(os.listdir(tmp_path)) - {"index.json"}
        assert "index.json" in os.listdir(tmp_path)
        assert left <= {f".index.json.{pid}.{n}.tmp" for pid in killed for n in range(1000)}, left
        assert len({name.split(".")[2] for name in left}) == len(left)
        assert S.load_index(str(tmp_path / "index.json"), dim).size() == count
    S.load_index(str(tmp_path / "index.json"), dim).persist_index(str(tmp_path / "index.json"))
    assert os.listdir(tmp_path) == ["index.json"]

    # Killed between naming its complete file and the rename, a save leaves
    # that name behind. The next save removes it, unless a live save holds its
    # lock; other names stay.
    ended = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                           capture_output=True, text=True, check=True).stdout.strip()
    left = tmp_path / f".index.json.{ended}.0.tmp"
    left.write_bytes((tmp_path / "index.json").read_bytes())
    held = tmp_path / f".index.json.{ended}.1.tmp"
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import fcntl, sys
        f = open({str(held)!r}, "wb")
        fcntl.flock(f, fcntl.LOCK_EX)
        print("held", flush=True)
        sys.stdin.read()
        """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        others = [f".index.json.{ended}.tmp", f".index.json.{ended}.0.tmp.bak", f".index.jsonx.{ended}.0.tmp"]
        for name in others:
            (tmp_path / name).write_bytes(b"[]")
        index = S.load_index(str(tmp_path / "index.json"), dim)
        index.persist_index(str(tmp_path / "index.json"))
        assert sorted(os.listdir(tmp_path)) == sorted(["index.json", held.name] + others)
    finally:
        holder.communicate(timeout=60)
    index.persist_index(str(tmp_path / "index.json"))
    assert sorted(os.listdir(tmp_path)) == sorted(["index.json"] + others)


FIFO_PEERS = {
    # Opens for reading without waiting, then collects what arrives until the writer is gone.
    "reader": """
        import os, sys, time
        fd = os.open("fifo", os.O_RDONLY | os.O_NONBLOCK)
        print("ready", flush=True)
        data, deadline = b"", time.time() + 60
        while time.time() < deadline:
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                chunk = None
            if chunk:
                data += chunk
            elif chunk == b"" and data:
                break
            else:
                time.sleep(0.01)
        sys.stderr.write(data.decode())
        """,
    # Holds the FIFO open for writing with a whole index in it, and lets go half a second later.
    "writer": """
        import os, time
        r = os.open("fifo", os.O_RDONLY | os.O_NONBLOCK)
        w = os.open("fifo", os.O_WRONLY)
        os.write(w, b'[{"id":3,"vector":[2.0],"description":"d","importance":1.0,"tags":""}]')
        os.close(r)
        print("ready", flush=True)
        time.sleep(0.5)
        """,
}


@pytest.mark.parametrize("peer, call, expected", [
    (None, "S(1, 0).persist_index('fifo')", save_error("No such device or address (os error 6)")),
    (None, "S.load_index('fifo', 1)",
     caused("加载失败: ", "反序列化失败", "EOF while parsing a value at line 1 column 0")),
    ("reader", "index = S(1, 0); index.insert_vector(3, [2.0]); index.persist_index('fifo')", None),
    ("writer", "print(S.load_index('fifo', 1).size())", "1"),
])
def test_fifo_never_waits_for_a_missing_peer(tmp_path, peer, call, expected):
    # Every case runs in a child with a timeout: a call that waited forever would fail the test.
    os.mkfifo(tmp_path / "fifo")
    start_peer = ""
    if peer is not None:
        start_peer = f"""
            import subprocess
            peer = subprocess.Popen([sys.executable, "-c", {textwrap.dedent(FIFO_PEERS[peer])!r}],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            assert peer.stdout.readline() == b"ready\\n"
            """
    out = run_child(textwrap.dedent(start_peer) + f"""
S = core.SemanticVectorIndex
try:
    {call}
except OSError as e:
    print(str(e))
""" + ("print(peer.communicate(timeout=60)[1].decode())\n" if peer == "reader" else ""), tmp_path, timeout=60)
    if expected is None:
        expected = '[{"id":3,"vector":[1.0],"description":"","importance":1.0,"tags":""}]'
    assert out.strip() == expected
