"""An index sharded over a Dask cluster: insert, search, remove, save, load.

Runs on a LocalCluster of two worker processes on this machine; with a real
cluster, pass its scheduler's address to Client instead. Needs the `dask`
extra: pip install ".[dask]" from a clone of this repository.
"""

from __future__ import annotations

import tempfile

import numpy as np
from distributed import Client, LocalCluster

from tovi_memory_core import SemanticVectorIndex
from tovi_memory_dask import ShardedIndex


def main() -> None:
    rng = np.random.default_rng(0)
    vectors = rng.standard_normal((10_000, 64), dtype=np.float32)
    ids = np.arange(10_000, dtype=np.uint64)

    # (distributed leaves these two constructors unannotated: mypy --strict needs the ignores)
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",  # type: ignore[no-untyped-call]
                      dashboard_address=None) as cluster, \
            Client(cluster, direct_to_workers=True) as client:  # type: ignore[no-untyped-call]
        # Segments of at most 3,000 anchors: four here, spread over both workers.
        index = ShardedIndex(client, 64, 3_000)
        index.insert(ids, vectors)
        print("segments (worker, anchors):", index.segments())

        # Exactly what one index holding the same anchors returns.
        single = SemanticVectorIndex(64, 0)
        single.batch_insert_vectors(ids, vectors)
        query = vectors[42] + 0.1
        hits = index.search(query, 5)
        assert hits == single.search_similar_vectors(query, 5)
        print("best 5:", hits)
        assert index.batch_search(vectors[:3], 2) == single.batch_search_similar_vectors(vectors[:3], 2)
        assert index.search_among(query, 3, [7, 42, 9_999]) == single.search_among(query, 3, [7, 42, 9_999])

        assert index.remove(np.arange(0, 3_000, dtype=np.uint64)) == 3_000  # the first segment empties
        print("after removing 3,000:", index.size(), "anchors in", len(index.segments()), "segments")

        with tempfile.TemporaryDirectory() as folder:
            index.save(folder)  # one snapshot per segment and a manifest
            loaded = ShardedIndex.load(client, folder)
            assert loaded.search(query, 5) == index.search(query, 5)
            print("loaded:", loaded.size(), "anchors")


if __name__ == "__main__":  # worker processes import this module: start nothing then
    main()
