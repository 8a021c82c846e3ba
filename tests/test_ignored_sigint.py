"""A run of the suite started with SIGINT ignored, as a background job of a
non-interactive shell or under `nohup ... &` starts, finishes: the tests
that end a call by sending themselves Ctrl-C still get KeyboardInterrupt."""

import os
import re
import shlex
import subprocess
import sys

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.timeout(300)
def test_a_run_with_sigint_ignored_finishes():
    # Every test about Ctrl-C, wherever it is.
    pytest_command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", "ctrl_c", TESTS]
    # `trap '' INT` ignores SIGINT, which exec passes on as a shell's
    # background job would.
    out = subprocess.run(["sh", "-c", "trap '' INT; exec " + shlex.join(pytest_command)], capture_output=True,
                         text=True, timeout=240, cwd=TESTS)
    assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]
    assert re.search(r"\b([5-9]|\d\d+) passed", out.stdout) and "deselected" in out.stdout, out.stdout[-3000:]
