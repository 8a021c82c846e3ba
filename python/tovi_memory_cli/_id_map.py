"""The id-to-rows map of an index snapshot: built for a snapshot the command
line writes, and checked in one that it reads.

The map is an open-addressing table with linear probing over a keyed hash of
the id: one slot (id, latest row + 1, bit 63 set when earlier rows hold the
id) per distinct id, a power-of-two slot count of at least 16 and at most
half full, and per row a link to the previous row of the same id (+ 1, the
same bit 63 for "and earlier still"; 0 for none). Given the ids, everything
but where each slot sits is fixed; a slot may sit anywhere a look-up of its
id reaches by probing past occupied slots only.
"""

from __future__ import annotations

import os

import numpy as np
import numpy.typing as npt

REPEATED = np.uint64(1 << 63)
MIN_SLOTS = 16
U64 = npt.NDArray[np.uint64]


def keyed_hash(ids: npt.NDArray[np.generic], seed0: int, seed1: int) -> U64:
    """The splitmix64 finaliser of the id keyed by two seeds, as the index
    hashes its ids (wrapping 64-bit arithmetic)."""
    x = np.asarray(ids, dtype=np.int64).view(np.uint64) ^ np.uint64(seed0)
    x = x ^ (x >> np.uint64(30))
    x = x * np.uint64(0xBF58476D1CE4E5B9)
    x = x ^ (x >> np.uint64(27))
    x = x * np.uint64(0x94D049BB133111EB)
    x = x ^ (x >> np.uint64(31))
    return x + np.uint64(seed1)


def slot_count_for(distinct: int) -> int:
    """The table size the index grows to for this many distinct ids."""
    if distinct == 0:
        return 0
    count = MIN_SLOTS
    while 2 * distinct > count:
        count *= 2
    return count


def canonical_rows(ids: npt.NDArray[np.generic]) -> tuple[npt.NDArray[np.int64], U64, U64]:
    """For the ids of rows 0, 1, ...: the distinct ids (sorted), each one's
    `latest` word, and every row's link."""
    id64: npt.NDArray[np.int64] = np.asarray(ids, dtype=np.int64)
    n = len(id64)
    order = np.argsort(id64, kind="stable")
    sorted_ids = id64[order]
    same_as_previous = np.zeros(n, dtype=bool)
    same_as_previous[1:] = sorted_ids[1:] == sorted_ids[:-1]
    # In sorted order: the previous row of the same id, and whether that one
    # has an earlier row too.
    previous_row = np.where(same_as_previous, np.roll(order, 1), -1)
    has_earlier = np.zeros(n, dtype=bool)
    has_earlier[1:] = same_as_previous[1:] & same_as_previous[:-1]
    links = np.zeros(n, dtype=np.uint64)
    link_values = (previous_row + 1).astype(np.uint64) | np.where(has_earlier, REPEATED, np.uint64(0))
    links[order] = np.where(same_as_previous, link_values, np.uint64(0))
    last_of_group = np.ones(n, dtype=bool)
    last_of_group[:-1] = ~same_as_previous[1:]
    distinct = sorted_ids[last_of_group]
    latest = (order[last_of_group] + 1).astype(np.uint64) | np.where(
        same_as_previous[last_of_group], REPEATED, np.uint64(0))
    return (np.asarray(distinct, dtype=np.int64), np.asarray(latest, dtype=np.uint64),
            np.asarray(links, dtype=np.uint64))


def random_seeds() -> tuple[int, int]:
    """Two fresh secret seeds, as every new index draws them."""
    return int.from_bytes(os.urandom(8), "little"), int.from_bytes(os.urandom(8), "little")


def build_id_map(ids: npt.NDArray[np.generic]) -> tuple[int, int, bytes, bytes]:
    """Fresh random seeds and the map of these ids: (seed0, seed1, slots
    bytes, links bytes)."""
    seed0, seed1 = random_seeds()
    distinct, latest, links = canonical_rows(ids)
    size = slot_count_for(len(distinct))
    slots = np.zeros((size, 2), dtype=np.uint64)
    if size:
        home = (keyed_hash(distinct, seed0, seed1) & np.uint64(size - 1)).astype(np.int64)
        order = np.argsort(home, kind="stable")
        home = home[order]
        # Linear probing in the order of the home slots: each takes its home
        # or the slot after the one before it, whichever is later.
        steps = np.arange(len(home), dtype=np.int64)
        position = np.maximum.accumulate(home - steps) + steps
        slots[position[position < size], 0] = distinct[order][position < size].view(np.uint64)
        slots[position[position < size], 1] = latest[order][position < size]
        # Those that ran past the end wrap to the first free slots.
        free = 0
        for i in np.flatnonzero(position >= size):
            while slots[free, 1] != 0:
                free += 1
            slots[free, 0] = np.int64(distinct[order][i]).view(np.uint64)
            slots[free, 1] = latest[order][i]
    return seed0, seed1, slots.astype("<u8").tobytes(), links.astype("<u8").tobytes()


def check_id_map(ids: npt.NDArray[np.generic], slots: npt.NDArray[np.generic], links: npt.NDArray[np.generic],
                 seed0: int, seed1: int) -> tuple[str, int, int] | None:
    """None when the stored map is exactly the one the ids give (what a read
    load asks before it takes the map); otherwise what is wrong, the section
    (7 slots, 8 links) and the index of the first wrong entry."""
    ids = np.asarray(ids, dtype=np.int64)
    slots = np.asarray(slots, dtype=np.uint64).reshape(-1, 2)
    links = np.asarray(links, dtype=np.uint64)
    size = len(slots)
    if size == 0 if len(ids) == 0 else (size < MIN_SLOTS or size & (size - 1)):
        return (f"{size} slots for {len(ids)} rows", 7, 0)
    distinct, latest, expected_links = canonical_rows(ids)
    wrong_links = np.flatnonzero(links != expected_links)
    if len(wrong_links):
        return (f"the link of row {int(wrong_links[0])} is wrong", 8, int(wrong_links[0]))
    occupied = np.flatnonzero(slots[:, 1] != 0)
    if 2 * len(occupied) > size:
        return (f"{len(occupied)} of {size} slots used (at most half may be)", 7, 0)
    slot_ids = slots[occupied, 0].view(np.int64)
    order = np.argsort(slot_ids, kind="stable")
    if len(occupied) != len(distinct) or not np.array_equal(slot_ids[order], distinct):
        return (f"the slots do not hold the {len(distinct)} distinct ids once each", 7, 0)
    wrong_latest = np.flatnonzero(slots[occupied[order], 1] != latest)
    if len(wrong_latest):
        slot = int(occupied[order][int(wrong_latest[0])])
        return (f"slot {slot} names the wrong latest row", 7, slot)
    # Each slot lies where a look-up of its id gets to: every slot from its
    # home up to it is occupied; the probes, summed, within the bound the
    # reader allows.
    mask = size - 1
    home = (keyed_hash(slot_ids, seed0, seed1) & np.uint64(mask)).astype(np.int64)
    distance = (occupied - home) & mask
    filled = np.concatenate([slots[:, 1] != 0] * 2)
    index = np.arange(2 * size)
    last_empty = np.maximum.accumulate(np.where(filled, -1, index))
    run_before = (index - last_empty)[occupied + size - 1]
    unreachable = np.flatnonzero(distance > run_before)
    if len(unreachable):
        slot = int(occupied[int(unreachable[0])])
        return (f"slot {slot} cannot be reached from its id's home slot", 7, slot)
    if int(distance.sum()) > 8 * size + 64:
        return ("probe chains longer than a load accepts", 7, 0)
    return None
