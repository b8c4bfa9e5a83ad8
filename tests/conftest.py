"""Shared fixtures: a per-test random generator and float32 data that spans
many powers of two, so that any change in rounding order shows in the bits."""
import platform
import zlib

import numpy
import pytest


def pytest_report_header(config):
    return "volumeOps tests on CPython {}, NumPy {}".format(
        platform.python_version(), numpy.__version__)


@pytest.fixture
def rng(request):
    """A generator seeded from the test's id: every run and both interpreters see the same data."""
    return numpy.random.default_rng(zlib.crc32(request.node.nodeid.encode()))


@pytest.fixture
def spread(rng):
    """spread(shape, low=-12, high=12): float32 values +-m * 2**e, m in [1, 2), e in [low, high]."""
    def make(shape, low=-12, high=12):
        mantissa = rng.uniform(1.0, 2.0, shape)
        sign = rng.choice([-1.0, 1.0], shape)
        return (sign * mantissa * 2.0 ** rng.integers(low, high + 1, shape)).astype(numpy.float32)
    return make
