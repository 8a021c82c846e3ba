"""Shared test set-up: reports which build of the module is under test."""

import os

import tovi_memory_core


def pytest_report_header(config):
    return f"tovi_memory_core: {tovi_memory_core.__file__}"


def pytest_sessionstart(session):
    # The sanitizer run must not fall back silently to the release build.
    if os.environ.get("TOVI_EXPECT_SANITIZED"):
        assert os.sep + "asan" + os.sep in tovi_memory_core.__file__, tovi_memory_core.__file__
