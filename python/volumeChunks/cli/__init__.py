"""The command line ``volumeops``: files in, files out, out of core.

Each computing command opens its input lazily, cuts it into blocks sized by
the memory budget, runs its operation block by block into files written
under temporary names, hashes them, commits them and writes the manifest
last. Exit status: 0 done, 1 a file could not be read or written or the
computation failed, 2 the command line is wrong, 130/143 interrupted by
SIGINT/SIGTERM.
"""
import os
import sys

# Only the handlers and the errors here: signal and threading, no NumPy. The
# rest (the package, NumPy, the formats) is imported once they are installed.
from . import signals
from .errors import INTERRUPTED, PROGRAM

__all__ = ["build_parser", "main", "run"]


def main(argv=None, stdout=None, stderr=None):
    """Runs volumeops with argv (default sys.argv[1:]); returns the exit status."""
    previous = signals.install()
    try:
        try:
            from . import entry
        except BaseException as error:
            # An interrupt during the imports: nothing was started. An
            # extension module interrupted in its import fails with an
            # ImportError: still the interrupt.
            name = signals.raised() or (isinstance(error, KeyboardInterrupt) and "SIGINT")
            if not name:
                raise
            signals.ignore()
            (stderr or sys.stderr).write("{}: interrupted by {}; no output was written\n".format(
                PROGRAM, name))
            return INTERRUPTED[name]
        return entry.main(argv, stdout, stderr)
    finally:
        signals.restore(previous)


def run():
    """Entry point of the volumeops console script."""
    # First: the handlers, so that an interrupt at any later moment (the
    # imports included) ends in one line and its status.
    signals.install()
    status = main()
    # The run is over: a signal now would only turn its status into a death.
    signals.ignore()
    if status in INTERRUPTED.values():
        # The interrupt is handled and the partial output removed. CPython
        # 3.11 marks a KeyboardInterrupt that passed through exec() (as during
        # an import) as unhandled even once caught, and would end the process
        # by SIGINT instead of this status, so leave without its shutdown.
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
    sys.exit(status)


def __getattr__(name):
    if name == "build_parser":
        from .parsing import build_parser
        return build_parser
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
