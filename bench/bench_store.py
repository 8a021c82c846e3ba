"""Store directories against the disk's floor: a durable write of one anchor
against os.write + os.fdatasync of the same number of bytes in the same
directory; a durable insert of 100k anchors against the in-memory insert plus
writing the same bytes with one fdatasync; opening a checkpoint of 1M anchors
with 100k journal records against a mapped load_snapshot plus reading the
journal's bytes; checkpoint() against save_snapshot of the same index.
d = 384, random unit vectors.

Wall time (files are in play), cases of one comparison interleaved
(harness.time_cases), medians. `--quick`: 100k anchors instead of 1M."""

import os
import shutil
import sys
import tempfile

import numpy as np

from harness import Case, print_table, time_cases
import tovi_memory_core as core

D = 384
QUICK = "--quick" in sys.argv
N = 100_000 if QUICK else 1_000_000
N_JOURNAL = 100_000
RECORD_BYTES = 20 + 16 + 8 + 4 * D + 4 + 8 + 8 + 8  # one anchor, empty texts


def unit_rows(count, seed=0):
    rows = np.random.default_rng(seed).standard_normal((count, D)).astype(np.float32)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return rows


def one_durable_write(folder):
    index = core.SemanticVectorIndex.open(os.path.join(folder, "one"), D)
    row = unit_rows(1)
    fd = os.open(os.path.join(folder, "plain"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    payload = b"\x01" * RECORD_BYTES
    ids = iter(range(10**9))

    def ours():
        index.insert_anchors([next(ids)], row)

    def plain():
        os.write(fd, payload)
        os.fdatasync(fd)

    journal = os.path.join(folder, "one", "journal")
    before = os.path.getsize(journal)
    ours()
    assert os.path.getsize(journal) - before == RECORD_BYTES
    t = time_cases([Case("insert_anchors, 1 anchor, sync=True", ours, number=40),
                    Case("os.write + os.fdatasync", plain, number=40)],
                   repeat=9, title="one durable write")
    os.close(fd)
    index.close()
    return ("one insert_anchors of 1 anchor, sync=True", t["insert_anchors, 1 anchor, sync=True"],
            f"os.write + os.fdatasync of {RECORD_BYTES} bytes", t["os.write + os.fdatasync"], "<= 1.3x",
            t["insert_anchors, 1 anchor, sync=True"].median <= 1.3 * t["os.write + os.fdatasync"].median)


def large_durable_insert(folder):
    rows = unit_rows(N_JOURNAL, 1)
    ids = np.arange(N_JOURNAL, dtype=np.uint64)
    probe = core.SemanticVectorIndex.open(os.path.join(folder, "probe"), D)
    probe.insert_anchors(ids, rows)
    probe.close()
    journal_bytes = os.path.getsize(os.path.join(folder, "probe", "journal")) - 40
    shutil.rmtree(os.path.join(folder, "probe"))
    blob = np.ones(journal_bytes, dtype=np.uint8)
    stores = []

    def fresh_store():
        # The previous sample's store goes outside the timing.
        while stores:
            stores.pop().close()
            shutil.rmtree(os.path.join(folder, "large"))
        stores.append(core.SemanticVectorIndex.open(os.path.join(folder, "large"), D))
        return stores[-1]

    def ours(index):
        index.insert_anchors(ids, rows)

    def fresh_pair():
        path = os.path.join(folder, "plain-large")
        if os.path.exists(path):
            os.remove(path)
        return core.SemanticVectorIndex(D, 0), os.open(path, os.O_WRONLY | os.O_CREAT)

    def plain(pair):
        index, fd = pair
        index.insert_anchors(ids, rows)
        os.write(fd, memoryview(blob))
        os.fdatasync(fd)
        os.close(fd)

    t = time_cases([Case("opened insert_anchors, sync=True", ours, number=1, setup=fresh_store),
                    Case("insert_anchors + write + fdatasync", plain, number=1, setup=fresh_pair)],
                   repeat=5, title=f"insert_anchors of {N_JOURNAL:,} anchors ({journal_bytes / 2**20:.0f} MiB)")
    stores.pop().close()
    a, b = t["opened insert_anchors, sync=True"], t["insert_anchors + write + fdatasync"]
    return (f"insert_anchors of {N_JOURNAL // 1000}k anchors, sync=True", a,
            "in-memory insert_anchors + the same bytes written, one fdatasync", b, "<= 1.3x",
            a.median <= 1.3 * b.median)


def open_and_checkpoint(folder):
    path = os.path.join(folder, "big")
    index = core.SemanticVectorIndex.open(path, D, sync=False)
    index.insert_anchors(np.arange(N, dtype=np.uint64), unit_rows(N, 2))
    index.checkpoint()
    extra = unit_rows(N_JOURNAL, 3)
    for i in range(N_JOURNAL):
        index.insert_vector(N + i, extra[i])
    index.close()
    checkpoint = os.path.join(path, "checkpoint.snap")
    journal = os.path.join(path, "journal")

    def ours():
        opened = core.SemanticVectorIndex.open(path, D, read_only=True)
        assert opened.size() == N + N_JOURNAL

    def plain():
        core.SemanticVectorIndex.load_snapshot(checkpoint, mmap=True)
        with open(journal, "rb") as f:
            f.read()

    t = time_cases([Case("open", ours, number=1), Case("mapped load_snapshot + journal read", plain, number=1)],
                   repeat=5, title=f"open of {N:,} anchors + {N_JOURNAL:,} journal records")
    rows = [(f"open of a {N // 1000}k checkpoint + {N_JOURNAL // 1000}k journal records", t["open"],
             "mapped load_snapshot + reading the journal's bytes", t["mapped load_snapshot + journal read"],
             "<= 1.5x", t["open"].median <= 1.5 * t["mapped load_snapshot + journal read"].median)]

    writer = core.SemanticVectorIndex.open(path, D)
    saved = os.path.join(folder, "saved.snap")
    t = time_cases([Case("checkpoint()", writer.checkpoint, number=1),
                    Case("save_snapshot", lambda: writer.save_snapshot(saved), number=1)],
                   repeat=3, title=f"checkpoint of {N + N_JOURNAL:,} x {D}")
    rows.append((f"checkpoint() of {(N + N_JOURNAL) // 1000}k x {D}", t["checkpoint()"], "save_snapshot",
                 t["save_snapshot"], "<= 1.3x", t["checkpoint()"].median <= 1.3 * t["save_snapshot"].median))
    writer.close()
    return rows


def main():
    folder = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(__file__)))
    try:
        rows = [one_durable_write(folder), large_durable_insert(folder)]
        rows += open_and_checkpoint(folder)
        print_table(f"Store directories (d = {D})", rows)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
