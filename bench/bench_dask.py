"""tovi_memory_dask.ShardedIndex on a LocalCluster of 2 worker processes against
one in-process SemanticVectorIndex of the same anchors (every core), d = 384,
k = 10, 2M random anchors (--quick: 200k).

Wall time (time.perf_counter): the work runs in other processes, so the
client's CPU time would miss it. Cases compared with each other run
interleaved (harness.time_cases) and the ratios use their medians. The
client connects with direct_to_workers=True (calls go straight to the
workers, not through the scheduler).

- batch: 100 queries, sharded (4 segments) over in-process.
- single query: sharded over (in-process search + one Dask round trip alone,
  an actor call that does nothing).
- insert: 2M anchors in batches of 100k, in-process over sharded (a
  throughput ratio: >= 0.5x means the sharded index inserts at least half as
  fast).
- bytes on the wire per query, and the cost as the segment count grows (1, 4,
  16 segments of the same anchors).
"""

from __future__ import annotations

import sys
import time

import numpy as np
from distributed import Client, LocalCluster
from distributed.protocol import dumps, to_serialize

from harness import Case, print_markdown, print_table, time_cases, yes_no
import tovi_memory_core as core
from tovi_memory_dask import ShardedIndex

QUICK = "--quick" in sys.argv
N = 200_000 if QUICK else 2_000_000
D, K, BATCH, INSERT_BATCH = 384, 10, 100, 100_000


def insert_all(index, ids, vectors, insert):
    for start in range(0, N, INSERT_BATCH):
        insert(index, ids[start:start + INSERT_BATCH], vectors[start:start + INSERT_BATCH])


def wire_bytes(message) -> int:
    """Bytes of one message on a TCP comm: its frames and their length headers."""
    frames = dumps(message)
    return sum(len(memoryview(f).cast("B")) for f in frames) + 8 * (len(frames) + 1)


def bytes_per_query(index, query, queries):
    """Client <-> worker bytes of one single search and of one batch (per query):
    the request to each worker holding segments and its reply."""
    hosts = index._busy_hosts()
    single = batch = 0
    for host in hosts:
        request = {"op": "actor_execute", "function": "search", "actor": host.future.key,
                   "args": [to_serialize(query), to_serialize(K)], "kwargs": {}}
        reply = {"status": "OK", "result": to_serialize(host.actor.search(query, K).result())}
        single += wire_bytes(request) + wire_bytes(reply)
        request = {"op": "actor_execute", "function": "batch_search", "actor": host.future.key,
                   "args": [to_serialize(queries), to_serialize(K)], "kwargs": {}}
        reply = {"status": "OK", "result": to_serialize(host.actor.batch_search(queries, K).result())}
        batch += wire_bytes(request) + wire_bytes(reply)
    return single, batch / len(queries)


def main():
    rng = np.random.default_rng(42)
    print(f"generating {N:,} x {D} anchors", flush=True)
    vectors = rng.standard_normal((N, D), dtype=np.float32)
    ids = np.arange(N, dtype=np.uint64)
    queries = rng.standard_normal((BATCH, D), dtype=np.float32)
    query = queries[0]

    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                      dashboard_address=None, silence_logs=40) as cluster, \
            Client(cluster, direct_to_workers=True) as client:
        # ---- insertion: a fresh index for every sample ----
        kept = {}

        def fresh_single():
            kept.pop("single", None)
            return core.SemanticVectorIndex(D, 0)

        def fresh_sharded():
            old = kept.pop("sharded", None)
            if old is not None:
                old.close()
            time.sleep(0.5)  # the workers free the released segments
            return ShardedIndex(client, D, N // 4)

        def insert_single(index):
            insert_all(index, ids, vectors, lambda i, a, b: i.batch_insert_vectors(a, b))
            kept["single"] = index

        def insert_sharded(index):
            insert_all(index, ids, vectors, lambda i, a, b: i.insert(a, b))
            kept["sharded"] = index

        t = time_cases([Case("in-process insert", insert_single, setup=fresh_single),
                        Case("sharded insert", insert_sharded, setup=fresh_sharded)],
                       repeat=3, title=f"insert {N:,} x {D} in batches of {INSERT_BATCH:,}")
        insert_ratio = t["in-process insert"].median / t["sharded insert"].median

        single, sharded = kept["single"], kept["sharded"]
        assert sharded.batch_search(queries, K) == single.batch_search_similar_vectors(queries, K)
        round_trip_host = sharded._busy_hosts()[0]

        b = time_cases([Case("in-process batch", lambda: single.batch_search_similar_vectors(queries, K)),
                        Case("sharded batch", lambda: sharded.batch_search(queries, K))],
                       repeat=5, title=f"batch of {BATCH} queries, {N:,} anchors, 4 segments")
        s = time_cases([Case("in-process search", lambda: single.search_similar_vectors(query, K)),
                        Case("sharded search", lambda: sharded.search(query, K)),
                        Case("round trip", lambda: round_trip_host.actor.where().result(), number=20)],
                       repeat=15, title=f"single query, {N:,} anchors, 4 segments")
        alone = s["in-process search"].median + s["round trip"].median
        print_table("ShardedIndex on 2 worker processes against one in-process index", [
            (f"batch of {BATCH} queries, {N:,} x {D}, 4 segments", b["sharded batch"], "in-process batch",
             b["in-process batch"], "<= 1.3x", b["sharded batch"].median <= 1.3 * b["in-process batch"].median),
            (f"single query, {N:,} x {D}, 4 segments", s["sharded search"].median,
             "in-process search + one round trip", alone, "<= 1.5x", s["sharded search"].median <= 1.5 * alone),
        ])
        print_markdown("## Insertion (throughput, in-process time / sharded time)",
                       ["case", "in-process", "sharded", "ratio", "goal", "met"],
                       [(f"{N:,} x {D} in batches of {INSERT_BATCH:,}", f"{t['in-process insert'].median:.2f} s",
                         f"{t['sharded insert'].median:.2f} s", f"{insert_ratio:.2f}x", ">= 0.5x",
                         yes_no(insert_ratio >= 0.5))])

        # ---- segment count: the same anchors in 1, 4 and 16 segments ----
        del single
        kept.clear()
        rows = []
        for segments in (4, 1, 16):  # the index of 4 segments is there already
            if segments != 4:
                sharded.close()
                time.sleep(0.5)
                sharded = ShardedIndex(client, D, -(-N // segments))
                insert_all(sharded, ids, vectors, lambda i, a, b: i.insert(a, b))
            per_query, per_batch_query = bytes_per_query(sharded, query, queries)
            c = time_cases([Case("search", lambda: sharded.search(query, K)),
                            Case("batch", lambda: sharded.batch_search(queries, K))],
                           repeat=5, title=f"{segments} segments")
            rows.append((segments, len(sharded._busy_hosts()), f"{c['search'].median * 1e3:.1f} ms",
                         f"{c['batch'].median:.2f} s", f"{per_query:,}", f"{per_batch_query:,.0f}"))
        print_markdown(f"## Segment count ({N:,} x {D}, k = {K}, 2 workers)",
                       ["segments", "workers used", "single query", f"batch of {BATCH}",
                        "bytes per single query", "bytes per query in a batch"], sorted(rows))
        sharded.close()


if __name__ == "__main__":
    main()
