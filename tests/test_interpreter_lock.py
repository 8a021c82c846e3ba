"""The interpreter lock during long calls: other threads keep running, readers
of one object run side by side while a writer waits for them, Ctrl-C ends
long calls, and blocking I/O never holds the lock."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import tovi_memory_core as core
from concurrently import run_together
from forked import in_forked_child

S = core.SemanticVectorIndex


class Ticker:
    """A thread that sleeps `period` at a time and records the longest pause
    between two of its wake-ups: what a server's other threads would feel."""

    def __init__(self, period=0.0005):
        self.period = period
        self.longest_pause = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        last = time.perf_counter()
        while not self._stop.is_set():
            time.sleep(self.period)
            now = time.perf_counter()
            self.longest_pause = max(self.longest_pause, now - last)
            last = now

    def __enter__(self):
        self._thread.start()
        time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=30)


def interrupt_after(seconds):
    """SIGINT for this process from a timer thread, as Ctrl-C would send it."""
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.daemon = True
    timer.start()
    return timer


def random_rows(rows, dim, seed=0):
    return np.random.default_rng(seed).standard_normal((rows, dim), dtype=np.float32)


@pytest.fixture(scope="module")
def large_index():
    """About 100 MB of vectors: a batch of 2,048 queries takes a few tenths of
    a second."""
    vectors = random_rows(100_000, 256)
    index = S(256, 0)
    index.batch_insert_vectors(list(range(len(vectors))), vectors)
    return index, vectors[:2048].copy()


def cycle_engine(nodes):
    engine = core.CognitiveGraphEngine()
    engine.batch_add_connections([(i, (i + 1) % nodes, 0.5) for i in range(nodes)])
    return engine


@pytest.mark.usefixtures("ctrl_c")
def test_a_long_propagation_lets_other_threads_run_and_ctrl_c_end_it():
    # Only the step count ends this loop, and 2**64 - 1 steps never finish.
    engine = cycle_engine(2_000)
    with Ticker(0.001) as ticker:
        interrupt_after(1.0)
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            engine.propagate_activation({0: 1.0}, 2**64 - 1, 1e-6, 0.0)
        took = time.monotonic() - started
    assert took < 3.0, "the signal came late or was lost"
    assert ticker.longest_pause < 0.1


def persist_and_load(index, path):
    index.persist_index(path)
    return S.load_index(path, 128)


@pytest.mark.parametrize("case", ["batch search", "persist and load"])
def test_other_threads_run_during_long_calls(case, large_index, tmp_path):
    if case == "batch search":
        index, queries = large_index
        call = lambda: index.batch_search_similar_vectors(queries, 10)  # noqa: E731
    else:
        index = filled_index(100_000, 128)
        call = lambda: persist_and_load(index, str(tmp_path / "i.json"))  # noqa: E731
    started = time.perf_counter()
    call()
    alone = time.perf_counter() - started
    assert alone > 0.1, "too small to show a stall"
    with Ticker() as ticker:
        call()
    assert ticker.longest_pause < min(0.1, alone / 2)


@pytest.mark.usefixtures("ctrl_c")
def test_ctrl_c_ends_a_long_search(large_index):
    index, queries = large_index
    interrupt_after(0.05)
    with pytest.raises(KeyboardInterrupt):
        index.batch_search_similar_vectors(queries, 10)
        time.sleep(5)  # reached only if the signal was lost


def fifo(tmp_path):
    path = str(tmp_path / "fifo")
    os.mkfifo(path)
    return path


def filled_index(rows=2_000, dim=64):
    """An index whose text form is much larger than a pipe's buffer."""
    index = S(dim, 0)
    index.batch_insert_vectors(list(range(rows)), random_rows(rows, dim))
    return index


SAVES = {
    "persist_index": lambda path: filled_index().persist_index(path),
    "index save_snapshot": lambda path: filled_index().save_snapshot(path),
    "graph save_snapshot": lambda path: cycle_engine(100_000).save_snapshot(path),
}


@pytest.mark.usefixtures("ctrl_c")
@pytest.mark.parametrize("save", SAVES.values(), ids=SAVES.keys())
def test_ctrl_c_ends_a_save_into_a_fifo_nobody_reads(save, tmp_path):
    def child():
        path = fifo(tmp_path)
        os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # a reader that never reads
        interrupt_after(0.3)
        started = time.monotonic()
        try:
            save(path)
        except KeyboardInterrupt:
            return f"{time.monotonic() - started:.3f}"
        return "the save returned"

    assert float(in_forked_child(child, timeout=20)) < 2.0


@pytest.mark.usefixtures("ctrl_c")
def test_ctrl_c_ends_a_load_from_a_fifo_nobody_writes(tmp_path):
    def child():
        path = fifo(tmp_path)
        os.open(path, os.O_RDWR)  # a writer that never writes
        interrupt_after(0.3)
        started = time.monotonic()
        try:
            S.load_index(path, 4)
        except KeyboardInterrupt:
            return f"{time.monotonic() - started:.3f}"
        return "the load returned"

    assert float(in_forked_child(child, timeout=20)) < 2.0


def test_a_fifo_whose_other_end_is_a_thread_of_this_process(tmp_path):
    """Save into and load from a FIFO served by another thread: the blocking
    end must not hold the interpreter lock the other end needs."""
    index = filled_index()
    expected_path = str(tmp_path / "expected.json")
    index.persist_index(expected_path)
    with open(expected_path, "rb") as f:
        expected = f.read()

    def child():
        path = fifo(tmp_path)
        received = []
        reader = threading.Thread(target=lambda: received.append(open(path, "rb").read()))
        reader.start()
        while True:  # opening waits for no one: retry until the reader is there
            try:
                index.persist_index(path)
                break
            except OSError:
                time.sleep(0.01)
        reader.join()
        assert received == [expected]

        writer_fd = os.open(path, os.O_RDWR)  # a writer before the load opens

        def write_all():
            view = memoryview(expected)
            while view:
                view = view[os.write(writer_fd, view):]
            os.close(writer_fd)

        writer = threading.Thread(target=write_all)
        writer.start()
        loaded = S.load_index(path, 64)
        writer.join()
        assert loaded.size() == index.size()
        return "ok"

    assert in_forked_child(child, timeout=20) == "ok"


def test_readers_share_the_object_while_a_writer_waits_for_them(tmp_path):
    """A save blocked on a full FIFO holds the index shared: a search still
    runs beside it, an insert waits until the save is done, and the saved
    text is the index before the insert."""

    def child():
        import fcntl
        import termios

        index = filled_index()
        path = fifo(tmp_path)
        read_fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        saver = threading.Thread(target=index.persist_index, args=(path,))
        saver.start()
        buffered = bytearray(4)
        while fcntl.ioctl(read_fd, termios.FIONREAD, buffered) == 0 and int.from_bytes(buffered, "little") < 65536:
            time.sleep(0.005)  # until the pipe is full: the save is inside its write
        hits = index.search_similar_vectors([1.0] * 64, 3)
        writer = threading.Thread(target=index.insert_vector, args=(10**6, [1.0] * 64))
        writer.start()
        writer.join(timeout=0.3)
        waited = writer.is_alive()
        os.set_blocking(read_fd, True)
        chunks = []
        while chunk := os.read(read_fd, 1 << 20):
            chunks.append(chunk)
        saver.join()
        writer.join()
        saved = str(tmp_path / "saved.json")
        with open(saved, "wb") as f:
            f.write(b"".join(chunks))
        return f"{len(hits)} {waited} {S.load_index(saved, 64).size()} {index.size()}"

    assert in_forked_child(child, timeout=20) == "3 True 2000 2001"


class Gate:
    """A vector element whose conversion holds its call (and so the object)
    until told to leave."""

    def __init__(self):
        self.entered = threading.Event()
        self.leave = threading.Event()

    def __float__(self):
        self.entered.set()
        self.leave.wait(10)
        return 1.0


def writer_delay_after_the_last_reader(index):
    left = {}

    def reader(name, gate):
        index.search_similar_vectors([gate, 0.0], 1)
        left[name] = time.perf_counter()

    def writer():
        index.insert_vector(2, [0.0, 1.0])
        left["writer"] = time.perf_counter()

    gates = {"first": Gate(), "second": Gate()}
    threads = {}
    for name, gate in gates.items():
        threads[name] = threading.Thread(target=reader, args=(name, gate))
        threads[name].start()
        gate.entered.wait(10)
    threads["writer"] = threading.Thread(target=writer)
    threads["writer"].start()
    # Between two of the writer's 50 ms checks: only a wake-up lets it go on
    # within a few milliseconds.
    time.sleep(0.06)
    gates["first"].leave.set()
    threads["first"].join()
    time.sleep(0.065)
    assert "writer" not in left, "the writer ran beside a reader"
    gates["second"].leave.set()
    for thread in threads.values():
        thread.join(timeout=30)
    return left["writer"] - left["second"]


def test_a_writer_behind_two_readers_goes_on_as_soon_as_the_last_leaves():
    index = S(2, 0)
    index.insert_vector(1, [1.0, 0.0])
    delays = []
    for _ in range(3):  # a loaded machine may delay one attempt
        delays.append(writer_delay_after_the_last_reader(index))
        if delays[-1] < 0.010:
            break
    assert min(delays) < 0.010, delays


def test_a_signal_handler_inside_a_long_call_is_a_reentrant_call(tmp_path):
    """Handlers run inside a long call on the main thread, which holds the
    object: a read from the handler runs, a change fails as re-entrant."""

    def child():
        index = filled_index()
        path = fifo(tmp_path)
        os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        sizes = []

        def handler(signum, frame):
            sizes.append(index.size())
            index.insert_vector(10**6, [1.0] * 64)

        signal.signal(signal.SIGUSR1, handler)
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        try:
            index.persist_index(path)
        except RuntimeError as e:
            return f"{sizes} {e}"
        return "the save returned"

    assert in_forked_child(child, timeout=20) == "[2000] Already borrowed"


def test_threads_share_objects_through_long_calls(tmp_path):
    """A bounded soak of calls that run without the interpreter lock, on
    shared objects from two threads (the sanitizer build checks the memory
    accesses): every result is whole."""
    dim, block = 64, 4096  # a block of rows is 1 MiB: inserted without the lock
    directions = np.eye(dim, dtype=np.float32)
    index = S(dim, 0)
    engine = cycle_engine(50_000)
    text = "中" + "x" * 1_000_000 + "data:image/png;base64," + "A" * 1_000_000  # searched without the lock

    def writer(stop):
        # Blocks of identical rows, one direction each: a search sees a
        # block whole or not at all.
        round_ = 0
        while not stop.is_set():
            d = round_ % dim
            ids = range(d * block, (d + 1) * block)
            index.remove_vectors(list(ids))
            index.batch_insert_vectors(list(ids), np.repeat(directions[d:d + 1], block, axis=0))
            engine.remove_nodes([round_ % 50_000])
            engine.add_single_edge(round_ % 50_000, (round_ + 1) % 50_000, 0.5)
            round_ += 1

    def reader(stop):
        rounds = 0
        while not stop.is_set():
            hits = index.batch_search_similar_vectors(directions, block + 1)
            for d, row in enumerate(hits):
                whole = sum(1 for id_, score in row if score > 0.99 and id_ // block == d)
                assert whole in (0, block), (d, whole)
            assert len(engine.propagate_activation({rounds % 50_000: 1.0}, 50, 0.9, 0.0)) > 0
            assert len(core.sanitize_text_content(text)) == 2_000
            index.persist_index(str(tmp_path / "soak.json"))
            rounds += 1

    assert run_together(2.0, writer, reader) == []
    assert S.load_index(str(tmp_path / "soak.json"), dim).size() % block == 0


def test_the_interpreter_exits_while_daemon_threads_are_inside_long_calls():
    script = """
import threading, time, numpy as np, tovi_memory_core as core
engine = core.CognitiveGraphEngine()
engine.batch_add_connections([(i, (i + 1) % 2000, 0.5) for i in range(2000)])
index = core.SemanticVectorIndex(64, 0)
index.batch_insert_vectors(list(range(50_000)), np.ones((50_000, 64), dtype=np.float32))
def searches():
    while True:
        index.batch_search_similar_vectors(np.ones((64, 64), dtype=np.float32), 5)
threading.Thread(target=engine.propagate_activation, args=({0: 1.0}, 2**64 - 1, 1e-6, 0.0), daemon=True).start()
threading.Thread(target=searches, daemon=True).start()
time.sleep(0.3)
print("exiting")
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", "")
