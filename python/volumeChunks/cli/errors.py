"""The command line's failures: each ends the run with one line and its exit status.

Light on purpose: the signal handlers import it before anything heavy."""
import sys

PROGRAM = "volumeops"
# Exit status after an interrupt, by signal: 128 + the signal's number.
INTERRUPTED = {"SIGINT": 130, "SIGTERM": 143, "SIGHUP": 129}


class UsageError(Exception):
    """The command line cannot run as written (exit status 2)."""


class Failure(Exception):
    """A file or the computation failed (exit status 1)."""


class Interrupted(KeyboardInterrupt):
    """SIGTERM or SIGHUP, raised in the main thread like Ctrl-C's KeyboardInterrupt."""

    def __init__(self, name="SIGTERM"):
        super().__init__(name)
        self.name = name


def one_line(error):
    lines = str(error).strip().splitlines()
    return lines[0] if lines else type(error).__name__


def __getattr__(name):
    # MissingPackage and need live with the file formats, imported on first use.
    if name in ("MissingPackage", "need"):
        from ..io import base
        return getattr(base, name)
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))


if sys.version_info < (3, 7):  # pragma: no cover - no module __getattr__ before 3.7
    from ..io.base import MissingPackage, need  # noqa: F401
