import platform
import sys

import numpy


def pytest_report_header(config):
    return "volumeOps tests on CPython {}, NumPy {}".format(
        platform.python_version(), numpy.__version__)


def pytest_terminal_summary(terminalreporter):
    counts = sys.modules.get("callcounts")
    if counts is not None and counts.COUNTS:
        terminalreporter.write_line(counts.summary_line())
