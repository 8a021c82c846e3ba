"""Tiny benchmark harness: median per-call times and a ratio table."""

import statistics
import timeit


def per_call(stmt, env, number=10_000, repeat=9, setup=None):
    """Median seconds per execution of the statement `stmt` (a string, run
    with `env` as globals) over `repeat` runs of `number` executions.
    `setup()`, when given, runs before each run."""
    timer = timeit.Timer(stmt, globals=env)
    samples = []
    for _ in range(repeat):
        if setup is not None:
            setup()
        samples.append(timer.timeit(number) / number)
    return statistics.median(samples)


def print_table(title, rows):
    """rows: (case, ours_seconds, peer_name, peer_seconds, goal_text, met)."""
    print(f"\n## {title}\n")
    print("| case | peer | ratio (ours / peer) | goal | met |")
    print("|---|---|---|---|---|")
    for case, ours, peer, theirs, goal, met in rows:
        print(f"| {case} | {peer} | {ours / theirs:.2f}x | {goal} | {'yes' if met else 'no'} |")
