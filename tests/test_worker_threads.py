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
    from forked import in_forked_child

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
        child_said = in_forked_child(
            lambda: "same" if bits(engine.propagate_activation(seeds, *call)) == first else "different")
    assert child_said == "same", child_said
    assert not [w for w in caught if issubclass(w.category, DeprecationWarning)], [str(w.message) for w in caught]
    print("ok")
    """
)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="a single CPU gives a pool without workers")
def test_idle_workers_leave_and_come_back_with_the_same_results():
    # A fresh interpreter: the test process holds other libraries' threads.
    path = os.pathsep.join([os.path.dirname(__file__)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    out = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=240,
                         env={**os.environ, "PYTHONPATH": path})
    assert out.returncode == 0 and out.stdout == "ok\n", out.stdout + out.stderr
