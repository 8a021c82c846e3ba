"""Threads: a call that conflicts with another thread's call waits for it;
a re-entrant conflicting call still fails; waiting survives Ctrl-C, fork and
interpreter shutdown."""

import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tovi_memory_core as core
from concurrently import run_together

S = core.SemanticVectorIndex


@pytest.fixture(autouse=True)
def frequent_thread_switches():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(old)


class YieldingFloat:
    """A vector element whose conversion lets other threads run while the
    receiving object is held."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0)
        return self.value


def test_plain_calls_wait_for_a_conversion_running_python_code():
    index = S(4, 0)
    done = {"slow": 0, "plain": 0}

    def slow_inserts(stop):
        while not stop.is_set():
            index.insert_vector(1, [YieldingFloat(1.0), YieldingFloat(2.0), 3.0, 4.0])
            done["slow"] += 1

    def plain_calls(stop):
        last = 0
        while not stop.is_set():
            size = index.size()
            assert size >= last
            last = size
            hits = index.search_similar_vectors([1.0, 0.0, 0.0, 0.0], 2)
            assert len(hits) == min(2, size) or len(hits) == min(2, index.size())
            index.insert_vector(2, [0.0, 1.0, 0.0, 0.0])
            done["plain"] += 1

    assert run_together(1.0, slow_inserts, plain_calls) == []
    assert index.size() == done["slow"] + done["plain"]
    # Waiting threads take turns: neither side is starved.
    assert done["slow"] > 10 and done["plain"] > 10


def test_graph_calls_wait_for_each_other():
    engine = core.CognitiveGraphEngine()
    engine.add_single_edge(1, 2, 1.0)
    added = {"n": 0}

    def slow_edges(stop):
        while not stop.is_set():
            engine.batch_add_connections([(3, 4, YieldingFloat(0.5)), (4, 5, YieldingFloat(0.25))])
            added["n"] += 1

    def readers(stop):
        while not stop.is_set():
            assert engine.propagate_activation({1: 1.0}, 1, 0.5, 0.01)[2] == pytest.approx(0.5)
            engine.get_manifest()
            engine.configure(10, 100)

    assert run_together(0.5, slow_edges, readers) == []
    assert added["n"] > 0


def test_garbage_collection_during_a_call_does_not_fail_other_threads():
    index = S(4, 0)
    index.batch_insert_vectors(range(3000), [[1.0, float(i), 0.0, 0.0] for i in range(3000)])
    query, vector = [1.0, 0.5, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0]
    inserted = {"n": 0}

    class Cycle:
        def __init__(self):
            self.me = self

        def __del__(self):
            time.sleep(0)  # another thread runs while the search holds the index

    def searches(stop):
        while not stop.is_set():
            Cycle()
            # More result pairs than the interpreter keeps spare: building
            # them starts a collection inside the call.
            index.search_similar_vectors(query, 3000)

    def inserts(stop):
        while not stop.is_set():
            index.insert_vector(1, vector)
            inserted["n"] += 1

    threshold = gc.get_threshold()
    gc.set_threshold(5)
    try:
        assert run_together(1.0, searches, inserts) == []
    finally:
        gc.set_threshold(*threshold)
    assert index.size() == 3000 + inserted["n"]


def test_a_thread_whose_shared_hold_ended_waits_for_the_others_to_write():
    # A holds the index for a batch search (parked in a query's conversion);
    # B searches beside it, then writes: with its own hold over, B is no
    # longer a holder, so the write waits for A and succeeds.
    index = S(2, 0)
    index.batch_insert_vectors([1, 2], [[1.0, 0.0], [0.0, 1.0]])
    held, release = threading.Event(), threading.Event()

    class Parked:
        def __float__(self):
            held.set()
            release.wait(30)
            return 1.0

    outcome = []

    def b():
        try:
            outcome.append(index.search_similar_vectors([1.0, 0.0], 1))
            index.batch_insert_vectors([3], [[1.0, 1.0]])
            outcome.append("inserted")
        except RuntimeError as e:
            outcome.append(str(e))

    a = threading.Thread(target=index.batch_search_similar_vectors, args=([[Parked(), 0.0]] * 2, 1))
    a.start()
    held.wait(30)
    writer = threading.Thread(target=b)
    writer.start()
    writer.join(timeout=0.5)  # long enough for the write to fail, were it to
    waited = writer.is_alive()
    release.set()
    a.join(timeout=30)
    writer.join(timeout=30)
    assert outcome == [[(1, 1.0)], "inserted"] and waited
    assert index.size() == 3


def test_reentrant_calls_still_fail_while_other_threads_wait():
    index = S(2, 0)
    errors = []
    inside = threading.Event()

    class Reenter:
        def __float__(self):
            inside.set()
            time.sleep(0.05)  # the other thread starts waiting meanwhile
            for call in (index.size, lambda: index.insert_vector(9, [1.0, 0.0])):
                try:
                    call()
                except RuntimeError as e:
                    errors.append(str(e))
            return 1.0

    waiter = threading.Thread(target=lambda: (inside.wait(), index.insert_vector(2, [0.0, 1.0])))
    waiter.start()
    index.insert_vector(1, [Reenter(), 0.0])
    waiter.join(timeout=30)
    assert errors == ["Already mutably borrowed", "Already borrowed"]
    assert index.size() == 2


def test_a_wait_that_would_never_end_fails_instead():
    """Two threads, each holding one index, whose conversions call into the
    other's: the second to wait would wait forever, so it fails."""
    first, second = S(2, 0), S(2, 0)
    both_held = threading.Barrier(2, timeout=30)
    outcomes = []

    class CallsInto:
        def __init__(self, other):
            self.other = other

        def __float__(self):
            both_held.wait()
            self.other.size()
            return 1.0

    def insert(into, other):
        try:
            into.insert_vector(1, [CallsInto(other), 0.0])
            outcomes.append("ok")
        except RuntimeError as e:
            outcomes.append(str(e))

    threads = [threading.Thread(target=insert, args=pair, daemon=True)
               for pair in ((first, second), (second, first))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
        assert not t.is_alive(), "deadlock"
    assert sorted(outcomes) == ["Already mutably borrowed", "ok"]
    assert first.size() + second.size() == 1


def run_script(body, hold_seconds=30):
    env = dict(os.environ, HOLD_SECONDS=str(hold_seconds))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=60, env=env)


# Shared by the scripts below: an index held exclusively by a daemon thread
# that sleeps inside a conversion until `release` is set.
HOLDER = """
    import os, signal, sys, threading, time
    import tovi_memory_core as core

    index = core.SemanticVectorIndex(2, 0)
    held, release = threading.Event(), threading.Event()

    class Blocking:
        def __float__(self):
            held.set()
            release.wait(float(os.environ.get("HOLD_SECONDS", "30")))
            return 1.0

    holder = threading.Thread(target=index.insert_vector, args=(1, [Blocking(), 0.0]), daemon=True)
    holder.start()
    held.wait()
"""


@pytest.mark.usefixtures("ctrl_c")
def test_ctrl_c_interrupts_a_waiting_main_thread():
    result = run_script(HOLDER + """
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    start = time.monotonic()
    try:
        index.size()
        print("returned")
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - start < 5)
    release.set()
    holder.join()
    print(index.size())
    """)
    assert result.stdout.split() == ["interrupted", "True", "1"], result.stderr


def test_fork_child_does_not_wait_for_threads_that_are_gone():
    result = run_script(HOLDER + """
    waiter = threading.Thread(target=index.size, daemon=True)
    waiter.start()
    time.sleep(0.2)  # the waiter is waiting when the process forks
    pid = os.fork()
    if pid == 0:
        try:
            index.insert_vector(2, [0.0, 1.0])
            os.write(1, b"child %d\\n" % index.size())
        finally:
            os._exit(0)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and os.waitpid(pid, os.WNOHANG) == (0, 0):
        time.sleep(0.05)
    release.set()
    holder.join()
    waiter.join()
    print("parent", index.size())
    """)
    assert result.stdout.split() == ["child", "1", "parent", "1"], result.stderr


def test_fork_inside_a_call_keeps_the_callers_hold_in_the_child():
    result = run_script("""
    import os
    import tovi_memory_core as core

    index = core.SemanticVectorIndex(2, 0)
    parent = os.getpid()

    class ForksInside:
        def __float__(self):
            if os.fork() == 0:
                try:
                    index.size()
                except RuntimeError as e:  # still the child's own hold: re-entrant
                    os.write(1, str(e).encode() + b"\\n")
            return 1.0

    index.insert_vector(1, [ForksInside(), 0.0])
    if os.getpid() != parent:
        os.write(1, b"child %d\\n" % index.size())
        os._exit(0)
    os.wait()
    """)
    assert result.stdout.splitlines() == ["Already mutably borrowed", "child 1"], result.stderr


@pytest.mark.skipif(bool(os.environ.get("TOVI_EXPECT_SANITIZED")),
                    reason="the address sanitizer cannot follow a thread that the interpreter ends mid-call")
def test_threads_waiting_at_shutdown_do_not_stop_the_exit():
    """Daemon threads that hold or wait for an index when the interpreter
    shuts down are ended by it while inside a call."""
    result = run_script(HOLDER + """
    waiter = threading.Thread(target=index.size, daemon=True)
    waiter.start()

    class SlowExit:
        def __del__(self, sleep=time.sleep):
            sleep(0.5)  # both daemon threads wake while the interpreter shuts down

    # Garbage that only the collection at shutdown frees.
    import gc
    gc.disable()
    slow = SlowExit()
    slow.cycle = slow
    del slow
    print("done")
    """, hold_seconds=0.2)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["done"]
