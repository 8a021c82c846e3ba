"""Timing for the benchmarks: interleaved runs and a ratio table.

The machine is shared and its load drifts, so cases that are compared with
each other are timed together, in turns:

    from harness import Case, time_cases, print_table

    t = time_cases([
        Case("ours", lambda: index.search_similar_vectors(q, 10), number=5),
        Case("numpy", lambda: numpy_top_k(m, q), number=5),
    ], repeat=15, clock=time.process_time, title="search, n = 100,000")
    ours, peer = t["ours"].median, t["numpy"].median
    print_table("Search", [("n = 100,000", ours, "numpy", peer, "<= 1.0x", ours <= peer)])

`time_cases` takes `repeat` samples of every case. Round r runs the cases
in the list rotated by r places, so each case takes every position in turn
and neither a slow start nor a burst of load favours one of them. Each sample
is the mean time of `number` executions, timed with `timeit` (the garbage
collector is collected before each sample and paused during it). With
`number=None` the count is calibrated once, before the rounds, so that a
sample lasts about `sample_seconds`: cases of very different cost then get
samples of similar length. The result
maps each case's name to a `Timing`: median, min and max per execution. The
median is the figure to compare; min and max show how noisy the run was.

A `Case` runs a callable or a statement string (compiled once, run with
`env` as its globals: the cheapest loop for calls of tens of nanoseconds). A
`setup` callable runs before each sample, outside the timing; when it returns
something other than None, a callable case receives that value as its one
argument (a fresh index for every sample of an insertion, for example).

Clocks: `time.perf_counter` (wall time, the default) or `time.process_time`
(CPU time of every thread of the process: steadier on a busy machine, for
single-threaded work). Benchmarks print ratios; tests never time anything.

Results as data: every `time_cases` (its samples, clock and `tags`) and every
`print_table` row is also kept, with any `record(kind, **fields)` a script
adds for its plots, and written as one JSON file when the script ends:
bench/results/<script>.json, or the path given by `--results PATH` on the
command line (scripts with an argparse parser declare it with
`add_results_option`). bench/plot.py draws the plots from these files.
"""

from __future__ import annotations

import argparse
import atexit
import dataclasses
import datetime
import functools
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import time
import timeit
from typing import Any, Callable, Iterable, Sequence

RESULTS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")


@dataclasses.dataclass
class Case:
    """One timed case: `run` is a callable or a statement string."""

    name: str
    run: Callable[..., Any] | str
    number: int | None = 1
    setup: Callable[[], Any] | None = None
    env: dict | None = None


@dataclasses.dataclass(frozen=True)
class Timing:
    """Seconds per execution over the samples of one case."""

    name: str
    samples: tuple[float, ...]

    @property
    def median(self) -> float:
        return statistics.median(self.samples)

    @property
    def min(self) -> float:
        return min(self.samples)

    @property
    def max(self) -> float:
        return max(self.samples)

    def __float__(self) -> float:
        return self.median


def _sample(case: Case, clock: Callable[[], float], number: int) -> float:
    arg = case.setup() if case.setup is not None else None
    if isinstance(case.run, str):
        timer = timeit.Timer(case.run, globals=case.env, timer=clock)
    else:
        timer = timeit.Timer(case.run if arg is None else functools.partial(case.run, arg), timer=clock)
    gc.collect()
    return timer.timeit(number) / number


def _calibrate(case: Case, clock: Callable[[], float], sample_seconds: float) -> int:
    """Executions per sample so that one sample lasts about `sample_seconds`."""
    number = 1
    while True:
        per_call = _sample(case, clock, number)
        if per_call * number >= sample_seconds / 4 or number >= 10**9:
            return max(1, round(sample_seconds / max(per_call, 1e-12)))
        number *= 10


def time_cases(cases: Sequence[Case], repeat: int = 9, clock: Callable[[], float] = time.perf_counter,
               title: str | None = None, sample_seconds: float = 0.05,
               tags: dict[str, Any] | None = None) -> dict[str, Timing]:
    """Times the cases interleaved in rotating order (see the module's
    docstring); prints their timings under `title` when one is given. The
    timings go to the run's results with `tags` (what a plot selects them
    by, e.g. {"n": 100_000, "threads": 1})."""
    names = [c.name for c in cases]
    if len(set(names)) != len(names):
        raise ValueError(f"case names must differ: {names}")
    numbers = {c.name: c.number if c.number is not None else _calibrate(c, clock, sample_seconds) for c in cases}
    samples: dict[str, list[float]] = {name: [] for name in names}
    for round_ in range(repeat):
        shift = round_ % len(cases)
        for case in list(cases[shift:]) + list(cases[:shift]):
            samples[case.name].append(_sample(case, clock, numbers[case.name]))
    timings = {name: Timing(name, tuple(s)) for name, s in samples.items()}
    if title is not None:
        print_timings(title, timings.values())
    _results()["timings"].append({
        "title": title, "clock": getattr(clock, "__name__", str(clock)), "tags": dict(tags or {}),
        "cases": {name: {"median": t.median, "min": t.min, "max": t.max, "number": numbers[name],
                         "samples": list(t.samples)} for name, t in timings.items()}})
    return timings


def format_seconds(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if abs(seconds) >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def print_markdown(heading: str, columns: Sequence[str], rows: Iterable[Sequence[Any]]) -> None:
    """A Markdown table under `heading` (printed as given, e.g. "## Search")."""
    print(f"\n{heading}\n")
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns))
    for row in rows:
        print("| " + " | ".join(str(cell) for cell in row) + " |")


def yes_no(met: bool) -> str:
    return "yes" if met else "no"


def print_timings(title: str, timings: Iterable[Timing]) -> None:
    """Median, min and max per execution of each case."""
    timings = list(timings)
    print_markdown(f"### {title}: time per execution ({len(timings[0].samples)} interleaved runs)",
                   ["case", "median", "min", "max"],
                   [(t.name, format_seconds(t.median), format_seconds(t.min), format_seconds(t.max)) for t in timings])


def print_table(title: str, rows) -> None:
    """The ratio table. rows: (case, ours, peer_name, peer, goal_text, met),
    where `ours` and `peer` are Timings or seconds; the ratio is ours / peer
    (below 1 is faster for us)."""
    rows = list(rows)
    print_markdown(f"## {title}", ["case", "peer", "ratio (ours / peer)", "goal", "met"],
                   [(case, peer, f"{float(ours) / float(theirs):.2f}x", goal, yes_no(met))
                    for case, ours, peer, theirs, goal, met in rows])
    _results()["tables"].append({"title": title, "rows": [
        {"case": case, "peer": peer, "ours": float(ours), "theirs": float(theirs),
         "ratio": float(ours) / float(theirs), "goal": goal, "met": bool(met)}
        for case, ours, peer, theirs, goal, met in rows]})


# -- results as data ----------------------------------------------------------

_run: dict[str, Any] | None = None


def _results() -> dict[str, Any]:
    """The run's results, started when the harness is imported; written when
    the script ends."""
    global _run
    if _run is None:
        _run = {"script": os.path.splitext(os.path.basename(sys.argv[0] or "bench"))[0],
                "argv": sys.argv[1:],
                "started": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
                "machine": _machine(), "load_average": {"start": os.getloadavg()[0]},
                "timings": [], "tables": [], "records": []}
        atexit.register(write_results)
    return _run


def _machine() -> dict[str, Any]:
    model = None
    try:
        with open("/proc/cpuinfo") as f:
            model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), None)
    except OSError:
        pass
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                                cwd=os.path.dirname(os.path.abspath(__file__)), timeout=10).stdout.strip() or None
    except (OSError, subprocess.SubprocessError):
        commit = None
    return {"cpu": model, "cpus": len(os.sched_getaffinity(0)), "python": platform.python_version(),
            "commit": commit}


def record(kind: str, **fields: Any) -> None:
    """One measurement for the plots, beside the timings and tables, e.g.
    record("search", n=100_000, case="faiss", seconds=0.004)."""
    _results()["records"].append({"kind": kind, **fields})


def results_path() -> str:
    """Where the run's results go: `--results PATH` (or `--results=PATH`) on
    the command line, else bench/results/<script>.json."""
    argv = sys.argv[1:]
    for i, arg in enumerate(argv):
        if arg == "--results" and i + 1 < len(argv):
            return argv[i + 1]
        if arg.startswith("--results="):
            return arg.split("=", 1)[1]
    return os.path.join(RESULTS_DIR, _results()["script"] + ".json")


def add_results_option(parser: argparse.ArgumentParser) -> None:
    """Declares `--results PATH` for a script that parses its arguments
    (results_path reads it)."""
    parser.add_argument("--results", metavar="PATH",
                        help="where the results go as JSON (default: bench/results/<script>.json)")


def write_results() -> str | None:
    """Writes what the run measured (nothing when it measured nothing), by a
    temporary file renamed over the target. Runs when the script ends."""
    if _run is None or not (_run["timings"] or _run["tables"] or _run["records"]):
        return None
    _run["load_average"]["end"] = os.getloadavg()[0]
    path = results_path()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    temporary = f"{path}.{os.getpid()}.tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(_run, f, indent=1, ensure_ascii=False, allow_nan=True)
        f.write("\n")
    os.replace(temporary, path)
    print(f"\nresults written to {path}", file=sys.stderr)
    return path


_results()  # the start time and load average are those of the script's start
