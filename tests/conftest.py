"""Shared fixtures: a per-test random generator and float32 data spanning many powers of two."""
import platform
import sys
import zlib

import numpy
import pytest

from reference import spread_floats


def pytest_report_header(config):
    import volumeOps
    return "volumeOps tests on CPython {}, NumPy {}, module {}".format(
        platform.python_version(), numpy.__version__, volumeOps.__file__)


@pytest.fixture
def rng(request):
    """A generator seeded from the test's id: every run and both interpreters see the same data."""
    return numpy.random.default_rng(zlib.crc32(request.node.nodeid.encode()))


@pytest.fixture
def spread(rng):
    """spread(shape, low=-12, high=12): see reference.spread_floats."""
    return lambda shape, low=-12, high=12: spread_floats(rng, shape, low, high)


def pytest_terminal_summary(terminalreporter):
    counts = sys.modules.get("callcounts")
    if counts is not None and counts.COUNTS:
        terminalreporter.write_line(counts.summary_line())
