"""How the tests read stored anchors back. The index has no accessor for its
vectors, so it is saved and the file parsed with Python's json module: the
file holds each float32's shortest round-trip digits, so rounding the parsed
double to float32 restores the stored bits (NaN and the infinities are saved
as null and come back as NaN)."""

import json
import os
import tempfile

import numpy as np


def stored_anchors(index):
    """Every stored anchor in order: (id, vector), the id unsigned as it was
    inserted, the vector a float32 array."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "index.json")
        index.persist_index(path)
        with open(path, encoding="utf-8") as f:
            anchors = json.load(f)
    return [(a["id"] % 2**64, np.array([np.nan if x is None else x for x in a["vector"]], dtype=np.float32))
            for a in anchors]


def stored_vectors(index):
    """Every stored vector in order, as float32 arrays."""
    return [vector for _, vector in stored_anchors(index)]


def stored_bits(index):
    """Every stored anchor as (id, bit patterns of its vector): two indexes
    give equal lists exactly when they hold the same ids and vector bits."""
    return [(anchor_id, vector.view(np.uint32).tolist()) for anchor_id, vector in stored_anchors(index)]
