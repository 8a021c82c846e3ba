"""Compute core of an assistant's long-term memory: an exact vector index, an
association graph with spreading activation, and a text sanitizer.

Run-time docstrings and error messages are in Chinese; the English texts here
are what editors show.
"""

import os
from collections.abc import Sequence
from typing import Any, Protocol, SupportsFloat, SupportsIndex, TypeVar, final

from typing_extensions import Buffer, TypeAlias

__all__ = [
    "CognitiveGraphEngine",
    "SemanticVectorIndex",
    "TextSanitizer",
    "EngineManifest",
    "sanitize_text_content",
    "set_thread_count",
    "get_thread_count",
    "set_search_pruning",
    "get_search_pruning",
]

# The package version, as in its metadata (not part of __all__).
__version__: str

# Numbers are taken through __float__ / __index__, so numpy scalars, Decimal and
# Fraction work as well as int and float.
_Float: TypeAlias = SupportsFloat | SupportsIndex
# A file path: a str, or a path-like object whose __fspath__() gives a str.
_Path: TypeAlias = str | os.PathLike[str]

class _NumpyArray(Protocol):
    # A numpy array, named without importing numpy (its stubs declare the
    # buffer protocol for Python 3.12 and later only).
    @property
    def __array_interface__(self) -> dict[str, Any]: ...

# A vector: any sequence of numbers except str, or a one-dimensional array of
# floats or integers (numpy.ndarray, array.array, memoryview, bytes, bytearray).
_Vector: TypeAlias = Sequence[_Float] | Buffer | _NumpyArray

# A list of ids: any sequence of integers except str, or a one-dimensional
# integer array (numpy.ndarray, array.array, memoryview, bytes, bytearray).
_Ids: TypeAlias = Sequence[SupportsIndex] | Buffer | _NumpyArray

# propagate_activation takes a dict (or a dict subclass such as Counter) of
# any key and value types that convert; a type variable lets dict[int, int]
# or dict[int, numpy.float32] through, which dict[int, float] would refuse
# (dict is invariant), while a mapping that is not a dict is still refused.
_Node = TypeVar("_Node", bound=SupportsIndex)
_Score = TypeVar("_Score", bound=SupportsFloat | SupportsIndex)

@final
class SemanticVectorIndex:
    """Exact top-k search over unit vectors of one dimension, kept in memory.

    `SemanticVectorIndex(dim, _capacity)`: `dim` is the vector length (not 0);
    `_capacity` is checked as an integer but not used.
    """

    def __new__(cls, dim: SupportsIndex, _capacity: SupportsIndex) -> SemanticVectorIndex:
        """An empty index for vectors of length `dim`; RuntimeError when `dim` is 0."""
    def insert_vector(self, id: SupportsIndex, vector: _Vector) -> None:
        """Normalises `vector` to unit length and stores it under `id` (ids need not be unique)."""
    def batch_insert_vectors(
        self, ids: _Ids, vectors: Sequence[_Vector] | Buffer | _NumpyArray
    ) -> None:
        """Inserts each vector under the id at the same position, in order.

        ValueError when the lengths differ; a vector of the wrong length stops
        the batch with RuntimeError, the pairs before it stay.
        """
    def search_similar_vectors(self, vector: _Vector, k: SupportsIndex) -> list[tuple[int, float]]:
        """The `k` best `(id, score)` pairs by cosine similarity, best first.

        Equal scores keep insertion order; RuntimeError for a query of the wrong length.
        """
    def batch_search_similar_vectors(
        self, queries: Sequence[_Vector] | Buffer | _NumpyArray, k: SupportsIndex
    ) -> list[list[tuple[int, float]]]:
        """For each query, exactly what `search_similar_vectors(query, k)` returns."""
    def remove_vectors(self, ids: _Ids) -> int:
        """Removes every anchor whose id is in `ids`; returns how many were removed."""
    def insert_anchors(
        self,
        ids: _Ids,
        vectors: Sequence[_Vector] | Buffer | _NumpyArray,
        descriptions: Sequence[str] | None = None,
        importances: Sequence[_Float] | Buffer | _NumpyArray | None = None,
        tags: Sequence[str] | None = None,
        times: Sequence[_Float] | Buffer | _NumpyArray | None = None,
    ) -> None:
        """Inserts anchors with their descriptions, importances, tags and creation times, all or nothing.

        `None` gives "", 1.0 and the time of the call (seconds since the epoch) for
        every anchor. ValueError when a list's length differs from `ids` or a time is
        not finite, RuntimeError for a vector of the wrong length.
        """
    def get_anchors(self, ids: _Ids) -> list[tuple[int, str, float, str]]:
        """`(id, description, importance, tags)` of every anchor whose id is in `ids`, in store order."""
    def search_among(self, vector: _Vector, k: SupportsIndex, ids: _Ids) -> list[tuple[int, float]]:
        """`search_similar_vectors`, over only the anchors whose id is in `ids`."""
    def batch_search_among(
        self, queries: Sequence[_Vector] | Buffer | _NumpyArray, k: SupportsIndex, ids: _Ids
    ) -> list[list[tuple[int, float]]]:
        """`batch_search_similar_vectors`, over only the anchors whose id is in `ids`."""
    def persist_index(self, path: _Path) -> None:
        """Saves the index to `path` as JSON, atomically (the whole old or new file survives).

        OSError (its errno subclass, such as PermissionError) when it cannot.
        """
    @staticmethod
    def load_index(path: _Path, dim: SupportsIndex) -> SemanticVectorIndex:
        """A new index read from `path`.

        A missing path gives an EMPTY index (check os.path.exists first); any other
        failure raises OSError, its errno subclass for an operating-system error.
        """
    def save_snapshot(self, path: _Path) -> None:
        """Saves everything the index holds to `path` as a binary snapshot, atomically.

        Far faster than persist_index; the bits are kept (no renormalising on load).
        OSError (its errno subclass) when it cannot.
        """
    @staticmethod
    def load_snapshot(path: _Path, mmap: object = False) -> SemanticVectorIndex:
        """A new index from a snapshot; it answers every call bit for bit as the saved one.

        With a true `mmap`, the vectors (and ids and id map) are read in place from a
        private read-only mapping of the file until the first change copies them.
        A missing, truncated, damaged, foreign or newer file raises OSError.
        """
    def get_anchor_times(self, ids: _Ids) -> list[tuple[int, float, float, int]]:
        """`(id, created, last_access, access_count)` of every anchor whose id is in `ids`, in store order."""
    def touch(self, ids: _Ids, now: _Float | None = None) -> int:
        """Records an access to every anchor whose id is in `ids` (once each, however often given).

        `last_access` becomes `now` (None: the time of the call) and `access_count`
        grows by one; returns how many anchors were touched. ValueError when `now`
        is not finite.
        """
    def recall(
        self,
        query: _Vector,
        k: SupportsIndex,
        *,
        now: _Float | None = None,
        relevance: _Float | None = 1.0,
        importance: _Float | None = 0.0,
        recency: _Float | None = 0.0,
        half_life: _Float | None = 86400.0,
        among: _Ids | None = None,
        tag: str | None = None,
        touch: object = False,
    ) -> list[tuple[int, float, float, float, float]]:
        """The `min(k, matching)` best `(id, score, r, importance, c)`, best first.

        `r` is the search score, `c = 2 ** (-max(0, now - last_access) / half_life)`
        (float64, rounded to float32 once), and `score` the sum of the products
        `relevance * r`, `importance * importance`, `recency * c` whose weight is not 0,
        each product and sum rounded to float32, in that order (+0.0 with every
        weight 0). Equal scores keep insertion order, NaN scores come last. `among`
        (ids) and `tag` (the tags text) restrict the anchors; with the default
        weights the ids and `r` are the search's. `touch=True` touches the anchors
        returned at `now` (the tuples show the values before). ValueError for a
        weight that is negative or not finite, a half-life that is not finite and
        positive, or a `now` that is not finite; RuntimeError for a query of the
        wrong length.
        """
    def batch_recall(
        self,
        queries: Sequence[_Vector] | Buffer | _NumpyArray,
        k: SupportsIndex,
        *,
        now: _Float | None = None,
        relevance: _Float | None = 1.0,
        importance: _Float | None = 0.0,
        recency: _Float | None = 0.0,
        half_life: _Float | None = 86400.0,
        among: _Ids | None = None,
        tag: str | None = None,
        touch: object = False,
    ) -> list[list[tuple[int, float, float, float, float]]]:
        """For each query, what `recall(query, k, ...)` returns; `touch=True` touches each anchor returned once."""
    def associative_recall(
        self,
        query: _Vector,
        k: SupportsIndex,
        graph: CognitiveGraphEngine,
        *,
        seed_count: SupportsIndex | None = 10,
        spread_steps: SupportsIndex | None = 2,
        spread_decay: _Float | None = 0.5,
        spread_threshold: _Float | None = 0.01,
        association: _Float | None = 0.5,
        now: _Float | None = None,
        relevance: _Float | None = 1.0,
        importance: _Float | None = 0.0,
        recency: _Float | None = 0.0,
        half_life: _Float | None = 86400.0,
        among: _Ids | None = None,
        tag: str | None = None,
        touch: object = False,
    ) -> list[tuple[int, float, float, float, float, float, float]]:
        """The `min(k, matching)` best `(id, final, score, r, importance, c, a)`, best first.

        The `seed_count` best anchors by `recall` (same keywords) seed
        `graph.propagate_activation({id: score}, spread_steps, spread_decay,
        spread_threshold)` (a repeated id seeds its best score); `a` is that result
        for the anchor's id (0 if not reached) and `final = float32(score +
        float32(association * a))`, ordered as `recall` orders scores. Exact over
        every matching anchor. The graph is held shared for the call. ValueError
        for an `association` that is negative or not finite, and as `recall`.
        """
    def batch_associative_recall(
        self,
        queries: Sequence[_Vector] | Buffer | _NumpyArray,
        k: SupportsIndex,
        graph: CognitiveGraphEngine,
        *,
        seed_count: SupportsIndex | None = 10,
        spread_steps: SupportsIndex | None = 2,
        spread_decay: _Float | None = 0.5,
        spread_threshold: _Float | None = 0.01,
        association: _Float | None = 0.5,
        now: _Float | None = None,
        relevance: _Float | None = 1.0,
        importance: _Float | None = 0.0,
        recency: _Float | None = 0.0,
        half_life: _Float | None = 86400.0,
        among: _Ids | None = None,
        tag: str | None = None,
        touch: object = False,
    ) -> list[list[tuple[int, float, float, float, float, float, float]]]:
        """For each query, what `associative_recall(query, k, graph, ...)` returns; `touch=True` touches each anchor returned once."""
    def size(self) -> int:
        """The number of stored anchors."""
    def capacity(self) -> int:
        """The number of anchors the index has room for (0, 4, 8, 16, ...; never shrinks)."""
    def dimension(self) -> int:
        """The length of the index's vectors: the `dim` it was created or loaded with."""
    @staticmethod
    def open(directory: _Path, dim: SupportsIndex, *, sync: object = True, read_only: object = False) -> SemanticVectorIndex:
        """An index bound to a store directory (created when missing; its parent must exist).

        Every write appends a journal record before it returns, durable with `sync=True`.
        One writer at a time (BlockingIOError for a second one, in any process); `read_only`
        opens take no lock and see the acknowledged state. OSError for damage or another dim.
        """
    def checkpoint(self) -> None:
        """Writes a checkpoint holding everything, atomically, then starts an empty journal.

        OSError (errno EBADF) on a store that is closed, read-only or not opened from a directory.
        """
    def sync(self) -> None:
        """Makes every earlier write of the opened store durable (fdatasync of the journal)."""
    def close(self) -> None:
        """Makes every write durable and releases the directory; later writes raise OSError (EBADF)."""
    def refresh(self) -> None:
        """A read-only store catches up with what its writer acknowledged since (records or a newer checkpoint)."""

@final
class CognitiveGraphEngine:
    """A weighted association graph over 64-bit node ids with deterministic spreading activation."""

    def __new__(cls) -> CognitiveGraphEngine:
        """An empty graph (max_fan_out 20)."""
    def configure(self, max_active_nodes: SupportsIndex, max_fan_out: SupportsIndex) -> None:
        """Sets the settings; only `max_fan_out` acts (the longest list `batch_add_connections` leaves)."""
    def batch_add_connections(
        self, connections: Sequence[tuple[SupportsIndex, SupportsIndex, _Float]]
    ) -> None:
        """Adds each `(a, b, weight)` both ways, then cuts every list to its `max_fan_out` strongest edges.

        Weights are clamped to [0, 1]; a bad item anywhere leaves the graph unchanged.
        """
    def add_single_edge(self, src: SupportsIndex, tgt: SupportsIndex, weight: _Float) -> None:
        """Adds one directed edge, without pruning; a repeated edge keeps the stronger weight."""
    def get_manifest(self) -> EngineManifest:
        """A read-only record describing the engine build."""
    def clear_graph(self) -> None:
        """Removes every node and edge (the settings stay)."""
    def remove_nodes(self, ids: _Ids) -> int:
        """Removes the nodes in `ids` and every edge to or from them; returns the number of edges removed."""
    def get_edges(self, ids: _Ids) -> list[tuple[int, int, float]]:
        """`(source, target, weight)` of every edge leaving each node of `ids`, in the order given."""
    # steps, decay and min_threshold must be given: the defaults that
    # inspect.signature shows for them are not applied.
    def save_snapshot(self, path: _Path) -> None:
        """Saves every node, edge (stored weight, list order) and setting to `path`, atomically.

        OSError (its errno subclass) when it cannot.
        """
    @staticmethod
    def load_snapshot(path: _Path) -> CognitiveGraphEngine:
        """A new engine from a snapshot; propagation on it gives the saved engine's bits.

        A missing, truncated, damaged, foreign or newer file raises OSError.
        """
    def propagate_activation(
        self,
        initial_scores: dict[_Node, _Score],
        steps: SupportsIndex,
        decay: _Float,
        min_threshold: _Float,
        max_active_nodes_per_layer: SupportsIndex | None = 10000,
    ) -> dict[int, float]:
        """Spreads activation from `initial_scores` for up to `steps` steps; returns `{node: score}`.

        Each step, nodes with score >= `min_threshold` (at most
        `max_active_nodes_per_layer`, None meaning 10000) send
        `score * weight * decay` along their edges; scores are capped at 2.0.
        Results are bit-identical on every run, whatever the thread count.
        """
    def personalized_pagerank(
        self,
        seeds: dict[_Node, _Score],
        damping: _Float = 0.85,
        iterations: SupportsIndex = 30,
        tolerance: _Float = 1e-10,
    ) -> dict[int, float]:
        """Personalized PageRank from `seeds` `{node: weight}`; returns `{node: score}` for every score > 0.

        Float64 power iteration `p <- (1 - damping) * s + damping * (P^T p + D * s)` from
        `p = s` (the known seeds' weights normalised to sum 1; `P` each node's stored weights
        over their sum; `D` the mass of nodes without outgoing weight), for `iterations`
        iterations or until the L1 change is below `tolerance`. Unknown seeds are ignored
        (`{}` when none is known). Bit-identical on every run and thread count. ValueError
        for weights that are negative, not finite or all 0, `damping` outside [0, 1),
        `iterations` < 1 or `tolerance` < 0.
        """
    def reinforce(self, pairs: Sequence[tuple[SupportsIndex, SupportsIndex]], amount: _Float) -> None:
        """Strengthens the edges a->b and b->a of each `(a, b)`, in order: `w + amount * (1 - w)`.

        In float32 on the stored 16-bit weights, replacing them; a missing edge is created with
        weight `amount`. Then every touched list longer than `max_fan_out` is cut to its
        strongest edges. ValueError for `amount` outside [0, 1]; a bad item changes nothing.
        """
    def decay_edges(self, factor: _Float, floor: _Float) -> int:
        """Multiplies every stored weight by `factor` and removes the edges left below `floor`.

        Returns the number of directed edges removed. ValueError for `factor` outside [0, 1]
        or `floor` < 0.
        """
    @staticmethod
    def open(directory: _Path, *, sync: object = True, read_only: object = False) -> CognitiveGraphEngine:
        """A graph bound to a store directory, with the index's guarantees: every write journaled."""
    def checkpoint(self) -> None:
        """Writes a checkpoint holding everything, atomically, then starts an empty journal.

        OSError (errno EBADF) on a store that is closed, read-only or not opened from a directory.
        """
    def sync(self) -> None:
        """Makes every earlier write of the opened store durable (fdatasync of the journal)."""
    def close(self) -> None:
        """Makes every write durable and releases the directory; later writes raise OSError (EBADF)."""
    def refresh(self) -> None:
        """A read-only store catches up with what its writer acknowledged since (records or a newer checkpoint)."""

@final
class EngineManifest:
    """Read-only diagnostic record from `CognitiveGraphEngine.get_manifest()`."""

    # Obtained from CognitiveGraphEngine.get_manifest(); calling the class
    # raises TypeError("No constructor defined").
    @property
    def version(self) -> str:
        """The module version text."""
    @property
    def fingerprint(self) -> str:
        """A fixed build fingerprint text."""
    @property
    def simd_support(self) -> str:
        """The vector instruction sets named by the build."""
    @property
    def memory_layout(self) -> str:
        """The memory layout description."""
    @property
    def optimization_level(self) -> str:
        """The optimisation description."""

@final
class TextSanitizer:
    """Strips inline base64 images from text and bounds it."""

    def __new__(cls) -> TextSanitizer:
        """A sanitizer (it holds no state)."""
    def sanitize(self, text: str) -> str:
        """`text` with every `data:image/...;base64,...` replaced by `[IMAGE_DATA]`, trimmed.

        Only the first 100,000 characters are read and at most 2,000 returned.
        """

def sanitize_text_content(text: str) -> str:
    """The same as `TextSanitizer().sanitize(text)`."""

def set_thread_count(n: SupportsIndex) -> None:
    """Sets how many threads one call may use, the calling thread included.

    It bounds large searches and propagation steps alike; results are the
    same bits for every count. `n` >= 1 is kept as given, also above the CPU
    count. ValueError for 0, OverflowError for a negative `n`.
    """

def get_thread_count() -> int:
    """The thread count: the last `set_thread_count`, else the CPUs this
    process may run on (`len(os.sched_getaffinity(0))`)."""

def set_search_pruning(enabled: object) -> None:
    """Turns search pruning on or off for the whole process (on by default).

    With pruning, an index of 65,536 anchors or more keeps a compact copy of
    its vectors (8-bit codes with proven error bounds, d + 12 bytes per
    anchor) and searches rescore exactly only the anchors that may reach the
    best k: the results are identical either way. Off frees every copy; on
    lets the next search of each index rebuild its copy. `enabled` is taken
    as a truth value.
    """

def get_search_pruning() -> bool:
    """Whether searches prune (see `set_search_pruning`)."""
