"""The benchmarks' results as data: bench/harness.py writes what a run measured
as JSON, and bench/plot.py draws SVG plots from those files. Nothing is timed
here; only the shape of what is written and drawn is checked."""

import json
import pathlib
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
BENCH = ROOT / "bench"


def run_bench(tmp_path, body, *args, name="bench_fake"):
    """Runs `body` as a bench script named `name` (with the harness imported)."""
    script = tmp_path / f"{name}.py"
    script.write_text(f"import sys\nsys.path.insert(0, {str(BENCH)!r})\n"
                      "from harness import Case, print_table, record, time_cases\n" + textwrap.dedent(body))
    return subprocess.run([sys.executable, str(script), *args], capture_output=True, text=True, timeout=120,
                          cwd=tmp_path, check=True)


MEASURES = """
    t = time_cases([Case("a", lambda: None, number=3), Case("b", "x = 1", number=None)], repeat=4, tags={"n": 7})
    print_table("T", [("case 1", t["a"], "peer", 0.5, "<= 0.8x", True), ("case 2", 3.0, "peer", 2.0, "", False)])
    record("size", n=7, case="ours", seconds=0.25)
    """


@pytest.mark.parametrize("flag", [["--results", "{out}"], ["--results={out}"]], ids=["separate", "joined"])
def test_a_run_writes_its_timings_tables_and_records(tmp_path, flag):
    out = tmp_path / "deep" / "run.json"
    run_bench(tmp_path, MEASURES, "--quick", *[f.format(out=out) for f in flag])
    run = json.loads(out.read_text(encoding="utf-8"))
    assert run["script"] == "bench_fake" and "--quick" in run["argv"]
    assert run["machine"]["cpus"] >= 1 and set(run["load_average"]) == {"start", "end"}

    timing, = run["timings"]
    assert timing["tags"] == {"n": 7} and timing["clock"] == "perf_counter"
    a, b = timing["cases"]["a"], timing["cases"]["b"]
    assert a["number"] == 3 and b["number"] >= 1  # b's count was calibrated
    for case in (a, b):
        assert len(case["samples"]) == 4
        assert case["min"] <= case["median"] <= case["max"]
        assert sorted(case["samples"])[1] <= case["median"] <= sorted(case["samples"])[2]

    table, = run["tables"]
    first, second = table["rows"]
    assert first["ours"] == a["median"] and first["ratio"] == a["median"] / 0.5 and first["met"] is True
    assert (second["ratio"], second["goal"], second["met"]) == (1.5, "", False)
    assert run["records"] == [{"kind": "size", "n": 7, "case": "ours", "seconds": 0.25}]
    assert not list(out.parent.glob("*.tmp"))


def test_a_run_that_measures_nothing_writes_nothing(tmp_path):
    # (a helper child process of a benchmark imports the harness too)
    result = run_bench(tmp_path, "print('no timing')\n", "--results", str(tmp_path / "none.json"))
    assert not (tmp_path / "none.json").exists() and "results written" not in result.stderr


# ---- the plots ----

FAKE_RESULTS = {
    "bench_search_sizes": """
        for n in (10_000, 100_000, 1_000_000):
            for case, per_row in (("ours, pruned (default)", 3e-9), ("ours, pruning off", 1e-8), ("numpy", 1.3e-8),
                                  ("faiss IndexFlatIP", 1.4e-8), ("plain read of the matrix", 1e-8)):
                record("search_size", n=n, data="clustered", case=case, seconds=n * per_row)
            if n < 1_000_000:
                record("search_size", n=n, data="clustered", case="hnswlib", seconds=2e-4, M=16,
                       ef_construction=100, ef=100, recall_at_10=0.987 if n == 10_000 else 0.912)
        """,
    "bench_pruning": """
        for data in ("random", "clustered", "equal", "ulp"):
            for threads in (1, 2):
                record("pruning", data=data, rows=200_000, threads=threads, search="single", on=0.3, off=1.0)
                record("pruning", data=data, rows=200_000, threads=threads, search="batch of 100", on=1.0, off=2.0)
        """,
    "bench_snapshot": """
        print_table("Snapshots", [
            ("save_snapshot 1,000,000 x 384", 1.8, "numpy tofile + fsync", 1.2, "≤ 1.2x", False),
            ("load_snapshot 1,000,000 x 384", 0.38, "np.fromfile", 0.32, "≤ 1.2x", True),
            ("first search after a mapped load", 0.05, "search on an owned matrix", 0.05, "≤ 1.5x", True),
            ("pickle.dumps protocol 5, 100,000 x 384", 0.108, "pickle.dumps of the numpy matrix", 0.084, "≤ 1.3x",
             True)])
        """,
    "bench_persistence": """
        print_table("Persistence", [("`persist_index`, 20,000 x 384 (91 MiB)", 0.5, "`orjson.dumps` + fsync", 1.0,
                                     "<= 0.8x", True)])
        """,
    "bench_parallel_search": """
        for threads, ours, faiss, read in ((1, 0.048, 0.066, 0.05), (2, 0.026, 0.035, 0.027), (4, 0.027, 0.04, 0.027)):
            record("threads", search="search, n = 1,000,000", case="ours", threads=threads, seconds=ours)
            record("threads", search="search, n = 1,000,000", case="faiss IndexFlatIP", threads=threads, seconds=faiss)
            record("threads", search="search, n = 1,000,000", case="plain read", threads=threads, seconds=read)
        """,
}
# What each plot must show (as text), and what it must leave out.
EXPECTED = {
    "search_sizes.svg": (["hnswlib", "0.99", "0.91", "faiss IndexFlatIP", "clustered", "2 cores"], []),
    "pruning.svg": (["random", "ulp", "0.30", "0.50", "batch of 100, 2 threads", "200,000 x 384"], []),
    "saves_loads.svg": (["save_snapshot 1,000,000 x 384", "vs numpy tofile + fsync", "1.50x", "persist_index, 20,000",
                         "pickle.dumps protocol 5"], ["first search", "`"]),
    "threads.svg": (["ours (1 thread: 48 ms)", "plain read", "Thread scaling"], []),
}


@pytest.fixture(scope="module")
def plot():
    pytest.importorskip("matplotlib")
    sys.path.insert(0, str(BENCH))
    try:
        import plot
        yield plot
    finally:
        sys.path.remove(str(BENCH))


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    folder = tmp_path_factory.mktemp("results")
    for script, body in FAKE_RESULTS.items():
        run_bench(folder, body, "--results", str(folder / f"{script}.json"), name=script)
    return folder


def texts(svg):
    return [t.text or "" for t in ET.parse(svg).iter("{http://www.w3.org/2000/svg}text")]


def test_every_plot_is_drawn_as_small_svg_with_its_text(plot, results, tmp_path):
    out = tmp_path / "plots"
    assert plot.main(["--results", str(results), "--out", str(out)]) == 0
    assert sorted(p.name for p in out.iterdir()) == sorted(EXPECTED)
    for name, (shown, left_out) in EXPECTED.items():
        svg = out / name
        content = svg.read_text(encoding="utf-8")
        words = "\n".join(texts(svg))
        assert [s for s in shown if s not in words] == [], name
        assert [s for s in left_out if s in words] == [], name
        assert "DejaVuSans" not in content and "<font" not in content  # no embedded glyphs
        assert svg.stat().st_size < 60_000
    # Drawing the same results again gives the same bytes (no date, fixed ids).
    again = tmp_path / "again"
    plot.main(["--results", str(results), "--out", str(again)])
    for name in EXPECTED:
        assert (again / name).read_bytes() == (out / name).read_bytes(), name


def test_a_plot_without_results_is_skipped(plot, results, tmp_path, capsys):
    partial = tmp_path / "partial"
    partial.mkdir()
    (partial / "bench_pruning.json").write_bytes((results / "bench_pruning.json").read_bytes())
    out = tmp_path / "plots"
    assert plot.main(["--results", str(partial), "--out", str(out)]) == 0
    assert [p.name for p in out.iterdir()] == ["pruning.svg"]
    assert "search_sizes: no results" in capsys.readouterr().err
    assert plot.main(["--results", str(tmp_path / "empty"), "--out", str(out), "--only", "threads"]) == 1
