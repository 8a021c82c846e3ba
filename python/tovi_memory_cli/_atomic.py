"""Replacing a file crash-safely, as the module's saves do: the bytes go to a
temporary file in the target's directory, which is synced, renamed over the
target, and the directory synced. A failure or a kill leaves the old file
whole (at worst a hidden `.NAME.PID.tmp` of a killed run stays behind)."""

from __future__ import annotations

import contextlib
import os
from typing import BinaryIO, Iterator


@contextlib.contextmanager
def replaced_file(path: str) -> Iterator[BinaryIO]:
    """A file to write the new contents into; on a clean exit it replaces
    `path`, on an exception it is removed and `path` is untouched."""
    target = os.path.realpath(path)  # a link is followed: its target is replaced
    folder, name = os.path.split(target)
    temporary = os.path.join(folder, f".{name}.{os.getpid()}.tmp")
    mode = None
    with contextlib.suppress(FileNotFoundError):
        mode = os.stat(target).st_mode & 0o7777
    f = open(temporary, "wb")
    try:
        yield f
        f.flush()
        if mode is not None:
            os.fchmod(f.fileno(), mode)
        os.fsync(f.fileno())
        f.close()
        os.replace(temporary, target)
    except BaseException:
        f.close()
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    directory = os.open(folder or ".", os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)
