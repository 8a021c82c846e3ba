"""The propagation worker pool's threads leave the process when idle and come back for the
next large step with the same results, so an idle process holds no extra threads and may
fork without the interpreter's warning about threads (Python 3.12 and later)."""

import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import os, random, struct, sys, time, warnings
    import tovi_memory_core as core

    def threads():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))

    def bits(scores):
        return sorted((node, struct.pack("<f", score)) for node, score in scores.items())

    def wait_for_threads(count):
        deadline = time.monotonic() + 20
        while threads() != count and time.monotonic() < deadline:
            time.sleep(0.01)
        return threads()

    rng = random.Random(5)
    engine = core.CognitiveGraphEngine()
    engine.configure(0, 20)
    engine.batch_add_connections([(rng.randrange(20000), rng.randrange(20000), rng.random()) for _ in range(40000)])
    seeds = {node: rng.random() for node in range(0, 20000, 2)}  # tens of thousands of active edges
    call = (3, 0.9, 0.001)

    baseline = threads()
    first = bits(engine.propagate_activation(seeds, *call))
    assert threads() > baseline, "the first large step starts the pool"
    assert wait_for_threads(baseline) == baseline, "idle workers leave"
    assert bits(engine.propagate_activation(seeds, *call)) == first
    assert threads() > baseline, "the next large step starts them again"
    assert wait_for_threads(baseline) == baseline, "and they leave again"

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(read_end)
                same = bits(engine.propagate_activation(seeds, *call)) == first
                os.write(write_end, b"same" if same else b"different")
                code = 0
            finally:
                os._exit(code)
        os.close(write_end)
        child_said = os.read(read_end, 100)
        _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0 and child_said == b"same", child_said
    assert not [w for w in caught if issubclass(w.category, DeprecationWarning)], [str(w.message) for w in caught]
    print("ok")
    """
)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="a single CPU gives a pool without workers")
def test_idle_workers_leave_and_come_back_with_the_same_results():
    # A fresh interpreter: the test process holds other libraries' threads.
    out = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=240)
    assert out.returncode == 0 and out.stdout == "ok\n", out.stdout + out.stderr
