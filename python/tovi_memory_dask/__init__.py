"""An exact top-k index of `tovi_memory_core` sharded over a Dask cluster.

`ShardedIndex(client, dim, shard_rows)` keeps its anchors in segments of at
most `shard_rows` rows, each a `SemanticVectorIndex` held by a Dask actor on
one of the cluster's workers; searches fan out to every segment and the client
merges their top-k lists into exactly the result one index holding the same
anchors in the same order gives. See docs/distributed.md.

Needs the optional dependencies: `pip install ".[dask]"` from a clone of the repository.
"""

from ._merge import merge_top_k
from ._segment import SegmentHost
from ._sharded import SegmentLostError, ShardedIndex

__all__ = ["ShardedIndex", "SegmentLostError", "SegmentHost", "merge_top_k"]
