"""A run of the suite started with SIGINT ignored, as a background job of a
non-interactive shell or under `nohup ... &` starts, finishes: the tests
that end a call by sending themselves Ctrl-C still get KeyboardInterrupt."""

import os
import shlex
import subprocess
import sys

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.timeout(300)
def test_ctrl_c_tests_finish_with_sigint_ignored():
    pytest_command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", "ctrl_c",
                      os.path.join(TESTS, "test_interpreter_lock.py"), os.path.join(TESTS, "test_threads.py")]
    # `trap '' INT` ignores SIGINT, which exec passes on as a shell's
    # background job would.
    out = subprocess.run(["sh", "-c", "trap '' INT; exec " + shlex.join(pytest_command)], capture_output=True,
                         text=True, timeout=240, cwd=TESTS)
    assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]
    assert " passed" in out.stdout and "deselected" in out.stdout, out.stdout[-3000:]
