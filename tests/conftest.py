import platform
import sys

import numpy


def pytest_report_header(config):
    import volumeOps
    return "volumeOps tests on CPython {}, NumPy {}, module {}".format(
        platform.python_version(), numpy.__version__, volumeOps.__file__)


def pytest_terminal_summary(terminalreporter):
    counts = sys.modules.get("callcounts")
    if counts is not None and counts.COUNTS:
        terminalreporter.write_line(counts.summary_line())
