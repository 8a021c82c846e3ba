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
    import os, random, struct, sys, threading, time, warnings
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

    # call()'s result and the most threads the process held while it ran,
    # the sampler not counted. The sampler runs beside the call (which lets
    # the interpreter lock go) and goes on after it until the count is back
    # where it was: workers leaving 200 ms after their last step are seen
    # even when the machine is too busy for the calling thread to look in time.
    def most_threads_during(call):
        before = threads()
        most, done = [before], threading.Event()

        def sample():
            deadline = None
            while deadline is None or (time.monotonic() < deadline and threads() - 1 > before):
                most[0] = max(most[0], threads() - 1)
                if deadline is None and done.is_set():
                    deadline = time.monotonic() + 20
                time.sleep(0.001)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            result = call()
        finally:
            done.set()
            sampler.join()
        return result, most[0]

    rng = random.Random(5)
    engine = core.CognitiveGraphEngine()
    engine.configure(0, 20)
    engine.batch_add_connections([(rng.randrange(20000), rng.randrange(20000), rng.random()) for _ in range(40000)])
    seeds = {node: rng.random() for node in range(0, 20000, 2)}  # tens of thousands of active edges
    call = (3, 0.9, 0.001)

    baseline = threads()
    scores, most = most_threads_during(lambda: engine.propagate_activation(seeds, *call))
    first = bits(scores)
    assert most > baseline, "the first large step starts the pool"
    assert wait_for_threads(baseline) == baseline, "idle workers leave"
    scores, most = most_threads_during(lambda: engine.propagate_activation(seeds, *call))
    assert bits(scores) == first
    assert most > baseline, "the next large step starts them again"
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


@pytest.mark.timeout(300)
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="a single CPU gives a pool without workers")
def test_idle_workers_leave_and_come_back_with_the_same_results():
    # A fresh interpreter: the test process holds other libraries' threads.
    path = os.pathsep.join([os.path.dirname(__file__)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    out = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=240,
                         env={**os.environ, "PYTHONPATH": path})
    assert out.returncode == 0 and out.stdout == "ok\n", out.stdout + out.stderr
