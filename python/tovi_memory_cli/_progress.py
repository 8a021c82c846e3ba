"""A progress bar on standard error for long reads: shown only for inputs
over 100 MB and only when standard error is a terminal (never in a log or a
pipe)."""

from __future__ import annotations

import sys
import time
from typing import TextIO

THRESHOLD_BYTES = 100_000_000
REDRAW_SECONDS = 0.1
WIDTH = 30


class Progress:
    def __init__(self, label: str, total: int, stream: TextIO | None = None) -> None:
        self.stream = sys.stderr if stream is None else stream
        self.label = label
        self.total = max(total, 1)
        self.done = 0
        self.shown = total > THRESHOLD_BYTES and self.stream.isatty()
        self.drawn_at = 0.0

    def advance(self, n: int) -> None:
        self.done += n
        if self.shown and time.monotonic() - self.drawn_at >= REDRAW_SECONDS:
            self.draw()

    def draw(self) -> None:
        fraction = min(self.done / self.total, 1.0)
        filled = int(fraction * WIDTH)
        self.stream.write(f"\r{self.label} [{'#' * filled}{'.' * (WIDTH - filled)}] {fraction:4.0%} "
                          f"{self.done / 1e6:.0f}/{self.total / 1e6:.0f} MB")
        self.stream.flush()
        self.drawn_at = time.monotonic()

    def close(self) -> None:
        if self.shown:
            self.done = max(self.done, self.total)
            self.draw()
            self.stream.write("\n")
            self.stream.flush()
            self.shown = False
