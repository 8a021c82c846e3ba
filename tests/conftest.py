"""Shared test set-up: reports which build of the module is under test, and
the fixture for tests that send themselves Ctrl-C."""

import os
import signal

import pytest

import tovi_memory_core


def pytest_report_header(config):
    return f"tovi_memory_core: {tovi_memory_core.__file__}"


def pytest_sessionstart(session):
    # The sanitizer run must not fall back silently to the release build.
    if os.environ.get("TOVI_EXPECT_SANITIZED"):
        assert os.sep + "asan" + os.sep in tovi_memory_core.__file__, tovi_memory_core.__file__


@pytest.fixture
def ctrl_c():
    """SIGINT raising KeyboardInterrupt during the test. A run started with
    SIGINT ignored (`nohup ... &`, a background job of a shell script) has no
    handler, so a test that ends a call by sending itself SIGINT would wait
    forever. Children started meanwhile get the default action back on exec,
    and Python's handler with it; forked ones keep this handler."""
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, before)
