import platform

import numpy


def pytest_report_header(config):
    return "volumeOps tests on CPython {}, NumPy {}".format(
        platform.python_version(), numpy.__version__)
