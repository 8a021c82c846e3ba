"""Draws the benchmark plots as SVG from the results the bench scripts write
(harness.py: bench/results/<script>.json).

    .venv/bin/python bench/plot.py [--results bench/results] [--out docs/plots]

  search_sizes.svg  bench_search_sizes: time per query against the row count,
                    ours (pruned and plain) against numpy, faiss, hnswlib
                    (with its recall@10) and the plain read of the matrix
  pruning.svg       bench_pruning: pruned over plain search time per data set
  saves_loads.svg   bench_snapshot, bench_persistence, bench_graph_snapshot:
                    every save and load ratio against its peer, with its goal
  threads.svg       bench_parallel_search: speed against the thread count,
                    ours, faiss and the plain read

A plot whose results are missing is skipped (and named). matplotlib is a bench
dependency only; the SVGs keep their text as text (no embedded glyphs) and
carry no date, so that drawing the same results again gives the same file."""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
from typing import Any, Callable

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib import ticker  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
STYLE = {
    "svg.fonttype": "none",  # text stays text: small files, searchable plots
    "svg.hashsalt": "tovi-memory-bench",  # the same ids on every drawing
    "font.size": 9,
    "axes.spines.top": False,
    "axes.spines.right": False,
    "axes.grid": True,
    "grid.alpha": 0.3,
    "legend.frameon": False,
}


def load(folder: str, script: str) -> dict[str, Any] | None:
    path = os.path.join(folder, script + ".json")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def records(run: dict[str, Any], kind: str) -> list[dict[str, Any]]:
    return [r for r in run["records"] if r.get("kind") == kind]


def footnote(fig: Figure, runs: list[dict[str, Any]]) -> None:
    """The machine and how busy it was: the plots come from a shared machine."""
    machine = runs[0]["machine"]
    loads = [v for run in runs for v in run.get("load_average", {}).values()]
    dates = sorted({run["started"][:10] for run in runs})
    text = (f"{machine.get('cpu') or 'CPU'}, {machine['cpus']} cores shared with other work "
            f"(load average {min(loads):.1f}-{max(loads):.1f}); {', '.join(dates)}"
            + (f", commit {machine['commit']}" if machine.get("commit") else ""))
    fig.text(0.01, 0.01, text, fontsize=7, color="0.4", ha="left", va="bottom")


def save(fig: Figure, out: str, name: str) -> str:
    path = os.path.join(out, name)
    fig.savefig(path, format="svg", metadata={"Date": None, "Creator": None})
    plt.close(fig)
    return path


# -- search time against size ---------------------------------------------------

SIZE_STYLES = {  # case -> line style, in legend order
    "ours, pruned (default)": dict(color="C0", marker="o", linewidth=2.2),
    "ours, pruning off": dict(color="C0", marker="o", linestyle="--", markerfacecolor="white"),
    "faiss IndexFlatIP": dict(color="C1", marker="s"),
    "numpy": dict(color="C2", marker="^"),
    "hnswlib": dict(color="C3", marker="D"),
    "plain read of the matrix": dict(color="0.5", linestyle=":", marker="."),
}


def plot_search_sizes(folder: str, out: str) -> str | None:
    run = load(folder, "bench_search_sizes")
    points = records(run, "search_size") if run else []
    if not points:
        return None
    fig, ax = plt.subplots(figsize=(7.6, 4.0))
    cases = list(SIZE_STYLES) + sorted({p["case"] for p in points} - set(SIZE_STYLES))
    for case in cases:
        series = sorted((p for p in points if p["case"] == case), key=lambda p: p["n"])
        if not series:
            continue
        label = case
        if case == "hnswlib":
            first = series[0]
            label = (f"hnswlib, approximate: recall@10\nunder its points (M={first['M']},\n"
                     f"ef_construction={first['ef_construction']}, ef={first['ef']})")
        ax.plot([p["n"] for p in series], [p["seconds"] * 1e3 for p in series], label=label,
                **SIZE_STYLES.get(case, {"marker": "x"}))
        for p in series:
            if "recall_at_10" in p:
                ax.annotate(f"{p['recall_at_10']:.2f}", (p["n"], p["seconds"] * 1e3), textcoords="offset points",
                            xytext=(0, -11), ha="center", fontsize=7, color="C3")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("rows (d = 384)")
    ax.set_ylabel("time per query (ms, CPU time)")
    data = points[0].get("data", "random")
    ax.set_title(f"Search time against size: k = 10, one query at a time, 1 thread, {data} data", fontsize=10)
    ax.legend(fontsize=7.5, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    footnote(fig, [run])
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    return save(fig, out, "search_sizes.svg")


# -- pruned against plain -----------------------------------------------------------

def plot_pruning(folder: str, out: str) -> str | None:
    run = load(folder, "bench_pruning")
    points = records(run, "pruning") if run else []
    if not points:
        return None
    datasets = list(dict.fromkeys(p["data"] for p in points))
    groups = sorted(dict.fromkeys((p["search"], p["threads"]) for p in points),
                    key=lambda g: (g[0] != "single", g[0], g[1]))
    width = 0.8 / len(groups)
    fig, ax = plt.subplots(figsize=(6.4, 3.6))
    for g, (search, threads) in enumerate(groups):
        xs, ys = [], []
        for d, data in enumerate(datasets):
            for p in points:
                if p["data"] == data and (p["search"], p["threads"]) == (search, threads):
                    xs.append(d - 0.4 + width * (g + 0.5))
                    ys.append(p["on"] / p["off"])
        bars = ax.bar(xs, ys, width * 0.92, label=f"{search}, {threads} thread{'s' if threads > 1 else ''}",
                      color=f"C{g}")
        ax.bar_label(bars, fmt="%.2f", fontsize=7, padding=1)
    ax.axhline(1.0, color="0.3", linewidth=0.8, linestyle="--")
    ax.set_xticks(range(len(datasets)), datasets)
    if len(points) < len(datasets) * len(groups):
        ax.set_xlabel("data set (no bar: not measured; the tied sets time their batches on request only)",
                      fontsize=8)
    ax.set_ylabel("pruned / plain search time")
    rows = max(p.get("rows", 0) for p in points) or None
    ax.set_title("Search with pruning against the same search without it"
                 + (f" ({rows:,} x 384)" if rows else ""), fontsize=10)
    ax.set_ylim(0, max(1.25, max(p["on"] / p["off"] for p in points) * 1.15))
    ax.legend(fontsize=7.5, loc="upper left", ncols=2)
    footnote(fig, [run])
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    return save(fig, out, "pruning.svg")


# -- saves and loads against their peers ---------------------------------------------

SAVE_LOAD_SCRIPTS = {"bench_snapshot": "", "bench_persistence": "", "bench_graph_snapshot": "graph "}  # label prefix
SAVE_OR_LOAD = re.compile(r"save|load|persist|pickle|dumps", re.I)
GOAL = re.compile(r"(?:<=|≤|<)\s*([0-9.]+)\s*x")


def goal_of(text: str) -> float | None:
    """The ratio a goal text asks for ("<= 0.8x", "≤ 1.2x"), if it names one."""
    found = GOAL.search(text)
    return float(found.group(1)) if found else None


def plot_saves_loads(folder: str, out: str) -> str | None:
    found = {script: load(folder, script) for script in SAVE_LOAD_SCRIPTS}
    runs = [run for run in found.values() if run]
    rows = [dict(row, label=SAVE_LOAD_SCRIPTS[script] + row["case"])
            for script, run in found.items() if run for table in run["tables"] for row in table["rows"]
            if SAVE_OR_LOAD.search(row["case"]) and "search" not in row["case"]]
    if not rows:
        return None
    fig, ax = plt.subplots(figsize=(6.4, 0.42 * len(rows) + 1.5))
    labels = [f"{row['label']}\nvs {row['peer']}".replace("`", "") for row in rows]
    ys = list(range(len(rows)))[::-1]
    ratios = [row["ratio"] for row in rows]
    ax.barh(ys, ratios, 0.7, color=["C0" if row["met"] else "C3" for row in rows])
    for y, row in zip(ys, rows):
        ax.text(row["ratio"] * 1.04, y, f"{row['ratio']:.2f}x", va="center", fontsize=7)
        goal = goal_of(row["goal"])
        if goal is not None:
            ax.plot([goal, goal], [y - 0.42, y + 0.42], color="black", linewidth=1.4)
    ax.axvline(1.0, color="0.3", linewidth=0.8, linestyle="--")
    ax.set_xscale("log")
    ax.xaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: f"{v:g}x"))
    ax.set_yticks(ys, labels, fontsize=6.5)
    ax.set_ylim(-0.6, len(rows) - 0.4)
    ax.set_xlim(min(ratios + [0.1]) / 1.5, max(ratios + [2.0]) * 1.4)
    ax.set_xlabel("our time / the peer's (log scale, below 1x is faster)")
    fig.suptitle("Saves and loads against their peers", fontsize=10)
    ax.grid(axis="y", visible=False)
    ax.legend(handles=[Patch(color="C0", label="goal met"), Patch(color="C3", label="goal not met"),
                       Line2D([], [], color="black", linewidth=1.4, label="goal")],
              fontsize=7, loc="lower center", bbox_to_anchor=(0.5, 1.0), ncols=3)
    footnote(fig, runs)
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    return save(fig, out, "saves_loads.svg")


# -- thread scaling -------------------------------------------------------------------

THREAD_STYLES = {
    "ours": dict(color="C0", marker="o", linewidth=2.2),
    "faiss IndexFlatIP": dict(color="C1", marker="s"),
    "faiss IndexFlatIP, BLAS path": dict(color="C1", marker="s"),
    "plain read": dict(color="0.5", marker=".", linestyle=":"),
}


def plot_threads(folder: str, out: str) -> str | None:
    run = load(folder, "bench_parallel_search")
    points = records(run, "threads") if run else []
    if not points:
        return None
    searches = list(dict.fromkeys(p["search"] for p in points))
    cpus = run["machine"]["cpus"]
    fig, axes = plt.subplots(1, len(searches), figsize=(max(6.4, 3.4 * len(searches)), 4.2), squeeze=False)
    for ax, search in zip(axes[0], searches):
        mine = [p for p in points if p["search"] == search]
        top = max(p["threads"] for p in mine)
        ax.plot([1, cpus], [1, cpus], color="0.7", linewidth=0.8, linestyle="--", label="ideal up to the cores")
        highest = float(cpus)
        for case in dict.fromkeys(p["case"] for p in mine):
            series = sorted((p for p in mine if p["case"] == case), key=lambda p: p["threads"])
            one = next((p["seconds"] for p in series if p["threads"] == 1), None)
            if one is None:
                continue
            speeds = [one / p["seconds"] for p in series]
            highest = max(highest, *speeds)
            ax.plot([p["threads"] for p in series], speeds,
                    label=f"{case} (1 thread: {one * 1e3:.0f} ms)", **THREAD_STYLES.get(case, {"marker": "x"}))
        ax.set_xticks(sorted({p["threads"] for p in mine}))
        ax.set_xlim(0.8, top + 0.2)
        ax.set_ylim(0, highest * 1.1 + 0.2)
        ax.set_xlabel("threads")
        ax.set_title(search, fontsize=9)
        ax.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.16))
    axes[0][0].set_ylabel("speed against 1 thread (wall time)")
    fig.suptitle(f"Thread scaling on {cpus} cores", fontsize=10)
    footnote(fig, [run])
    fig.tight_layout(rect=(0, 0.04, 1, 1))
    return save(fig, out, "threads.svg")


PLOTS: dict[str, Callable[[str, str], str | None]] = {
    "search_sizes": plot_search_sizes,
    "pruning": plot_pruning,
    "saves_loads": plot_saves_loads,
    "threads": plot_threads,
}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--results", default=os.path.join(HERE, "results"),
                        help="folder of the bench scripts' JSON results (default bench/results)")
    parser.add_argument("--out", default=os.path.join(HERE, os.pardir, "docs", "plots"),
                        help="folder for the SVG files (default docs/plots)")
    parser.add_argument("--only", choices=sorted(PLOTS), action="append", help="draw only this plot (repeatable)")
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    drawn = 0
    with plt.rc_context(STYLE):
        for name in args.only or PLOTS:
            path = PLOTS[name](args.results, args.out)
            if path is None:
                print(f"{name}: no results in {args.results}, skipped", file=sys.stderr)
            else:
                drawn += 1
                print(f"{name}: {os.path.normpath(path)} ({os.path.getsize(path) / 1024:.0f} KB)")
    return 0 if drawn else 1


if __name__ == "__main__":
    sys.exit(main())
