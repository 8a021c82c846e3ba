"""A bounded soak: a few seconds of random calls with hostile arguments, from
two threads at once. Every call returns, raises an Exception, or raises the
documented internal fault; nothing crashes, and every object stays usable."""

import array
import math
import random
import sys

import numpy as np
import pytest

import tovi_memory_core as core
from concurrently import run_together

SECONDS = 3.0
DIM = 4


class LyingLength:
    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


class RaisingLength(LyingLength):
    def __len__(self):
        raise RuntimeError("no length")


class RaisingItem(LyingLength):
    def __getitem__(self, i):
        if i == 2:
            raise ValueError("third item")
        return self.items[i]


class BadFloat:
    def __float__(self):
        raise ArithmeticError("no float")


class WrongFloat:
    def __float__(self):
        return "not a float"


class HugeIndex:
    def __index__(self):
        return 2**80


class CallsBack:
    """A number whose conversion calls back into one of the objects."""

    def __init__(self, world, rng):
        self.world, self.rng = world, rng

    def __float__(self):
        return self._call(0.5)

    def __index__(self):
        return self._call(3)

    def _call(self, value):
        try:
            self.rng.choice(self.world.reentrant_calls)()
        except Exception:
            pass
        return value


class MutatesDict:
    """A score whose conversion adds a key to the dict being converted."""

    def __init__(self, target):
        self.target = target

    def __float__(self):
        self.target[len(self.target) + 1000] = 1.0
        return 1.0


class World:
    def __init__(self, folder, seed):
        self.rng = random.Random(seed)
        self.folder = folder
        self.index = core.SemanticVectorIndex(DIM, 0)
        self.index.batch_insert_vectors([1, 2, 3], [[1.0, 0, 0, 0], [0, 1.0, 0, 0], [0.5, 0.5, 0, 0]])
        self.engine = core.CognitiveGraphEngine()
        self.engine.batch_add_connections([(1, 2, 0.5), (2, 3, 0.25), (3, 1, 1.0)])
        self.sanitizer = core.TextSanitizer()
        self.manifest = self.engine.get_manifest()
        (folder / "garbage.json").write_bytes(b'[{"id": 1, "vector": [1, 2, "x"]')
        self.reentrant_calls = [
            self.index.size,
            lambda: self.index.insert_vector(9, [1.0, 2.0, 3.0, 4.0]),
            lambda: self.index.search_similar_vectors([1.0, 0, 0, 0], 2),
            lambda: self.engine.add_single_edge(1, 5, 0.5),
            lambda: self.engine.propagate_activation({1: 1.0}, 1, 0.5, 0.01),
            self.engine.clear_graph,
            lambda: self.sanitizer.sanitize("x"),
            lambda: self.manifest.version,
        ]

    # ----------------------------------------------------------- values ---

    def integer(self):
        return self.rng.choice([0, 1, 3, -1, 2**63, 2**64 - 1, 2**64, -(2**63) - 1, 10**30, True,
                                HugeIndex(), CallsBack(self, self.rng), 1.5, "7", None])

    def number(self):
        return self.rng.choice([0.5, -0.0, math.nan, math.inf, -math.inf, 1e39, 3, 2**70, True,
                                BadFloat(), WrongFloat(), CallsBack(self, self.rng), "1", None, object()])

    def vector(self, length=DIM):
        r = self.rng
        items = [r.choice([0.25, 1.0, -2.0, math.nan, 0]) for _ in range(length)]
        choices = [
            lambda: items,
            lambda: tuple(items),
            lambda: [self.number() for _ in range(length)],
            lambda: np.asarray(items, dtype=r.choice([np.float32, np.float64, np.int8, np.float16, np.bool_])),
            lambda: np.zeros((2, length), dtype=np.float32),
            lambda: np.array(["a"] * length),
            lambda: array.array(r.choice("fdbQ"), [1] * length),
            lambda: memoryview(bytes(length)),
            lambda: bytes(r.randrange(8)),
            lambda: array.array("f"),
            lambda: LyingLength(items, r.choice([0, 1, 2**40, 2**62, sys.maxsize])),
            lambda: RaisingLength(items, 0),
            lambda: RaisingItem(items, length),
            lambda: range(length),
            lambda: "abcd",
            lambda: {1: 2.0},
            lambda: (x for x in items),
            lambda: self.integer(),
        ]
        return r.choice(choices)()

    def rows(self):
        r = self.rng
        count = r.randrange(4)
        return r.choice([
            lambda: [self.vector(r.choice([DIM, DIM, 2])) for _ in range(count)],
            lambda: np.ones((count, r.choice([DIM, 3, 0])), dtype=r.choice([np.float32, np.float64])),
            lambda: np.ones((count, DIM), dtype=np.float32)[:, ::-1],
            lambda: LyingLength([[1.0] * DIM] * count, r.choice([0, 2**62])),
            lambda: self.vector(),
        ])()

    def ids(self, count):
        r = self.rng
        return r.choice([
            lambda: list(range(count)),
            lambda: [self.integer() for _ in range(count)],
            lambda: LyingLength(list(range(count)), r.choice([0, sys.maxsize])),
            lambda: np.arange(count, dtype=np.uint64),
            lambda: self.vector(),
        ])()

    def seeds(self):
        r = self.rng
        seeds = {1: 1.0, 2: 0.5}
        kind = r.randrange(5)
        if kind == 0:
            seeds[3] = MutatesDict(seeds)
        elif kind == 1:
            seeds[self.integer()] = self.number()
        elif kind == 2:
            return r.choice([[(1, 1.0)], "1", None, 5])
        return seeds

    def connections(self):
        r = self.rng
        good = (1, 2, 0.5)
        return r.choice([
            lambda: [good, (self.integer(), self.integer(), self.number())],
            lambda: [good, (1, 2)],
            lambda: [[1, 2, 0.5]],
            lambda: LyingLength([good, good], r.choice([0, 2**62])),
            lambda: RaisingItem([good, good, good], 3),
            lambda: [(2**70, 1, 0.5)],
            lambda: self.vector(),
        ])()

    def text(self):
        r = self.rng
        return r.choice([
            "plain", "", " \u3000 padded \n", "a\udc80b", "\U0001F600" * 50,
            '<img src="data:image/png;base64,' + "A" * r.randrange(3000) + '">',
            "x" * r.randrange(120_000), 5, b"bytes", None,
        ])

    def path(self):
        r = self.rng
        return r.choice([
            str(self.folder / "index.json"), str(self.folder / "garbage.json"), str(self.folder / "missing.json"),
            str(self.folder), "", "a\0b", "/nonexistent-dir/x.json", self.folder / "index.json", 7,
        ])

    # ------------------------------------------------------------ calls ---

    def random_call(self):
        r = self.rng
        index, engine = self.index, self.engine
        calls = [
            lambda: index.insert_vector(self.integer(), self.vector()),
            lambda: index.batch_insert_vectors(self.ids(2), self.rows()),
            lambda: index.search_similar_vectors(self.vector(), self.integer()),
            lambda: index.batch_search_similar_vectors(self.rows(), self.integer()),
            lambda: index.size(),
            lambda: index.capacity(),
            lambda: index.persist_index(self.path()),
            lambda: core.SemanticVectorIndex.load_index(self.path(), r.choice([DIM, 0, 3, self.integer()])),
            lambda: core.SemanticVectorIndex(self.integer(), self.integer()),
            lambda: engine.configure(self.integer(), self.integer()),
            lambda: engine.add_single_edge(self.integer(), self.integer(), self.number()),
            lambda: engine.batch_add_connections(self.connections()),
            # Step counts stay small: with a decay and threshold that never let
            # the scores settle, every one of up to 2**64 - 1 steps runs.
            lambda: engine.propagate_activation(self.seeds(), r.choice([0, 1, 3, -1, 2**64, 1.5, None,
                                                                        CallsBack(self, r)]),
                                                r.choice([0.5, math.nan, math.inf, 2.0, self.number()]),
                                                r.choice([0.01, 0.0, math.nan, self.number()]),
                                                r.choice([None, 0, 1, 10**6, self.integer()])),
            lambda: engine.get_manifest(),
            lambda: engine.clear_graph(),
            lambda: self.sanitizer.sanitize(self.text()),
            lambda: core.sanitize_text_content(self.text()),
            lambda: (self.manifest.version, self.manifest.simd_support, repr(self.manifest)),
            # Binding errors.
            lambda: index.insert_vector(1, [1.0] * DIM, 3),
            lambda: index.search_similar_vectors(vector=[1.0] * DIM, k=1, extra=2),
            lambda: engine.propagate_activation({1: 1.0}),
            lambda: core.SemanticVectorIndex.size(engine),
        ]
        return r.choice(calls)()


def internal_fault(error):
    return type(error).__name__ == "InternalFault" and not isinstance(error, Exception)


def soak(world, findings):
    def worker(stop):
        while not stop.is_set():
            try:
                world.random_call()
            except Exception:
                pass
            except BaseException as error:  # noqa: B036 - anything else is a finding
                if not internal_fault(error) or "dictionary" not in str(error):
                    findings.append(repr(error))

    return worker


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # numpy bools taken as integers
def test_hostile_calls_leave_every_object_usable(tmp_path, capfd):
    seed = random.randrange(2**32)
    first = World(tmp_path, seed)
    second = World.__new__(World)  # the same objects, another stream of calls
    second.__dict__.update(first.__dict__, rng=random.Random(seed + 1))
    findings = []
    assert run_together(SECONDS, soak(first, findings), soak(second, findings)) == [], f"seed {seed}"
    capfd.readouterr()  # internal-fault reports and the search notice
    assert findings == [], f"seed {seed}"

    # Every object still works, and no call left its flag held.
    world = first
    size = world.index.size()
    world.index.insert_vector(42, [1.0, 2.0, 3.0, 4.0])
    assert world.index.size() == size + 1
    assert len(world.index.search_similar_vectors([1.0, 2.0, 3.0, 4.0], 3)) == 3
    world.engine.clear_graph()
    world.engine.configure(10000, 20)
    world.engine.add_single_edge(1, 2, 1.0)
    assert set(world.engine.propagate_activation({1: 1.0}, 1, 0.5, 0.01)) == {1, 2}
    assert world.sanitizer.sanitize("  ok  ") == "ok"
    assert world.manifest.version == world.engine.get_manifest().version


