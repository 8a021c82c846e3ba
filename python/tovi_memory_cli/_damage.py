"""What `verify` reports: the first damage found in a file and where."""

from __future__ import annotations


class Damage(Exception):
    """A file that a load would refuse (or, for the id map, would not trust):
    what is wrong, and the byte offset where the damage lies (the start of
    the field or section that does not check)."""

    def __init__(self, what: str, offset: int) -> None:
        super().__init__(what, offset)
        self.what = what
        self.offset = offset

    def __str__(self) -> str:
        return f"{self.what} (at byte offset {self.offset})"


class UsageError(Exception):
    """Arguments the command cannot work with: exit status 2."""
