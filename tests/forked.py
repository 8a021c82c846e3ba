"""Running a piece of a test in a forked child of the test process."""

import os
import signal


def in_forked_child(fn, timeout=60):
    """Forks; the child runs `fn()`, which returns a str, writes it to a pipe
    and exits (an alarm kills a child still running after `timeout` seconds,
    so a deadlock cannot hang the test). Checks that the child exited
    cleanly and returns what it wrote."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            signal.alarm(timeout)
            with os.fdopen(write_end, "w") as out:
                out.write(fn())
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        received = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, f"the forked child failed; it wrote {received!r}"
    return received
