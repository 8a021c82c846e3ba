"""How long other Python threads stall during long calls, how two threads
searching one index scale, and what calls on small objects cost.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_stalls.py [--before DIR]

Stalls: a thread that sleeps 0.5 ms at a time records its longest pause
between two wake-ups while the main thread runs each long call (goal: at
most 5 ms; a call that holds the interpreter lock stalls it for the whole
call). Two threads: searches per second of one index from two threads
against one, as a share of the gain two threads get reading the same matrix
with numpy sums (which run without the lock) in the same run. Small calls:
with --before, the same calls timed in a subprocess on the build in DIR (the
commit before the lock was let go for long calls), in alternating rounds.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

from harness import Case, add_results_option, format_seconds, print_markdown, time_cases, yes_no
import tovi_memory_core as core

S = core.SemanticVectorIndex
DIM = 384


class Ticker:
    """Sleeps `period` at a time; longest_pause is the longest gap between
    two wake-ups while it ran."""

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
        time.sleep(0.02)
        self.longest_pause = 0.0
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def index_of(rows, seed=0):
    vectors = np.random.default_rng(seed).standard_normal((rows, DIM), dtype=np.float32)
    index = S(DIM, 0)
    for start in range(0, rows, 100_000):
        chunk = vectors[start:start + 100_000]
        index.batch_insert_vectors(list(range(start, start + len(chunk))), chunk)
    return index, vectors


def stall(call, runs=5):
    """(median and worst of the longest ticker pause per call, median call
    time) over `runs` calls. The machine's own scheduling noise shows in the
    worst figure: see the reference rows."""
    call()
    pauses, times = [], []
    for _ in range(runs):
        with Ticker() as ticker:
            started = time.perf_counter()
            call()
            times.append(time.perf_counter() - started)
        pauses.append(ticker.longest_pause)
    return statistics.median(pauses), max(pauses), statistics.median(times)


def stall_rows(big, big_vectors, folder):
    queries = big_vectors[:64].copy()
    mid, _ = index_of(50_000, seed=1)
    path = os.path.join(folder, "mid.json")
    mid.persist_index(path)
    engine = core.CognitiveGraphEngine()
    engine.batch_add_connections([(i, (i + 1) % 2_000, 0.5) for i in range(2_000)])
    started = time.perf_counter()
    engine.propagate_activation({0: 1.0}, 2_000, 1e-6, 0.0)
    steps = max(2_000, int(2_000 * 1.0 / (time.perf_counter() - started)))  # about a second
    text = "\U0001F600" + "a" * 10_000_000  # 10 M characters, 4 bytes each
    cases = [
        ("search, 1M x 384", lambda: big.search_similar_vectors(big_vectors[0], 10)),
        ("batch of 64, 1M x 384", lambda: big.batch_search_similar_vectors(queries, 10)),
        ("persist_index, 50k x 384", lambda: mid.persist_index(path)),
        ("load_index, 50k x 384", lambda: S.load_index(path, DIM)),
        (f"propagate, 2,000-node cycle, {steps:,} steps", lambda: engine.propagate_activation({0: 1.0}, steps,
                                                                                             1e-6, 0.0)),
        ("sanitize, 10 M characters", lambda: core.sanitize_text_content(text)),
        # References for the machine's own noise: no call at all, and a numpy
        # reduction that runs without the interpreter lock.
        ("(reference) time.sleep(0.5)", lambda: time.sleep(0.5)),
        ("(reference) numpy sum of the 1M x 384 matrix", lambda: big_vectors.sum()),
    ]
    # With every CPU computing for the call, the ticker also waits for a CPU:
    # with one thread per call the stall left is the interpreter lock's.
    counts = [None, 1] if hasattr(core, "set_thread_count") else [None]
    default = core.get_thread_count() if hasattr(core, "get_thread_count") else None
    rows = []
    for name, call in cases:
        figures = []
        for count in counts:
            if count is not None:
                core.set_thread_count(count)
            figures.append(stall(call))
            if count is not None:
                core.set_thread_count(default)
        typical = min(median for median, _, _ in figures)
        rows.append((name, format_seconds(figures[0][2]),
                     *(f"{format_seconds(median)} / {format_seconds(worst)}" for median, worst, _ in figures),
                     "<= 5 ms", yes_no(typical <= 0.005)))
    return rows, len(counts)


def rate(threads, work, seconds=2.0):
    """Calls of `work` per second, summed over `threads` threads."""
    counts = [0] * threads
    stop = threading.Event()

    def loop(i):
        while not stop.is_set():
            work()
            counts[i] += 1

    pool = [threading.Thread(target=loop, args=(i,)) for i in range(threads)]
    started = time.perf_counter()
    for t in pool:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in pool:
        t.join()
    return sum(counts) / (time.perf_counter() - started)


def two_thread_rows(big, big_vectors):
    if hasattr(core, "set_thread_count"):
        core.set_thread_count(1)
    query = big_vectors[0]
    gains = {}
    for name, work in (("search", lambda: big.search_similar_vectors(query, 10)),
                       ("numpy sum", lambda: big_vectors.sum())):
        one, two = [], []
        for _ in range(5):  # alternating, so that drifting load touches both
            one.append(rate(1, work))
            two.append(rate(2, work))
        gains[name] = sorted(two)[2] / sorted(one)[2]
    share = gains["search"] / gains["numpy sum"]
    return [("2 threads / 1 thread, search 1M x 384", f"{gains['search']:.2f}x",
             f"{gains['numpy sum']:.2f}x", f"{share:.2f}", ">= 0.9", yes_no(share >= 0.9))]


SMALL_CALLS = {
    "10-row search": "ten.search_similar_vectors(q, 3)",
    "4-element insert": "idx4.insert_vector(7, small)",
    "size()": "ten.size()",
}


def small_call_timings(rounds):
    """Medians per call, this build."""
    env = {"ten": S(4, 0), "idx4": S(4, 0), "q": [0.5, 0.25, 1.0, 2.0], "small": [0.5, 0.25, 1.0, 2.0]}
    env["ten"].batch_insert_vectors(list(range(10)), np.eye(10, 4, dtype=np.float32) + 0.5)

    def fresh():
        env["idx4"] = S(4, 0)

    t = time_cases([Case(name, stmt, number=20_000, env=env, setup=fresh if "insert" in name else None)
                    for name, stmt in SMALL_CALLS.items()], repeat=rounds)
    return {name: t[name].median for name in SMALL_CALLS}


def small_call_rows(before):
    here = os.path.dirname(os.path.abspath(__file__))
    script = f"import sys, json; sys.path.insert(0, {here!r}); import bench_stalls; " \
             "print(json.dumps(bench_stalls.small_call_timings(5)))"

    def measure(build):
        env = dict(os.environ, PYTHONPATH=build)
        out = subprocess.run([sys.executable, "-c", script], env=env, check=True, capture_output=True, text=True)
        return json.loads(out.stdout.strip().splitlines()[-1])

    now_build = os.path.dirname(os.path.abspath(core.__file__))
    samples = {"before": [], "now": []}
    for _ in range(5):
        samples["before"].append(measure(before))
        samples["now"].append(measure(now_build))
    rows = []
    for name in SMALL_CALLS:
        was = sorted(s[name] for s in samples["before"])[2]
        is_ = sorted(s[name] for s in samples["now"])[2]
        rows.append((name, format_seconds(was), format_seconds(is_), f"{is_ / was:.2f}x", "<= 1.05x",
                     yes_no(is_ <= 1.05 * was)))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", help="build directory of the commit before the change")
    add_results_option(parser)
    args = parser.parse_args()
    big, big_vectors = index_of(1_000_000)
    with tempfile.TemporaryDirectory() as folder:
        rows, columns = stall_rows(big, big_vectors, folder)
        print_markdown("## Longest stall of a 0.5 ms ticker thread during one call (median / worst of 5 calls)",
                       ["call", "call time", "longest stall", "with 1 search thread"][:2 + columns] + ["goal", "met"],
                       rows)
    print_markdown("## Two threads searching one index (single-threaded search in each call)",
                   ["case", "search gain", "numpy sum gain", "share", "goal", "met"],
                   two_thread_rows(big, big_vectors))
    if args.before:
        print_markdown("## Calls on small objects (medians of 5 alternating subprocess runs)",
                       ["call", "before", "now", "ratio", "goal", "met"], small_call_rows(args.before))


if __name__ == "__main__":
    main()
