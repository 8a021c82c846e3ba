"""The command line of `tovi_memory_core`'s files: `python -m tovi_memory_cli`,
installed as `tovi-memory`, with the subcommands `info`, `verify`, `convert`
and `search` (see docs/cli.md). Needs numpy and google-crc32c
(`pip install ".[cli]"` from a clone)."""

from ._front import main

__all__ = ["main"]
