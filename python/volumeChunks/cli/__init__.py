"""The command line ``volumeops``: files in, files out, out of core.

Each computing command opens its input lazily, cuts it into blocks sized by
the memory budget, runs its operation block by block into files written
under temporary names, hashes them, commits them and writes the manifest
last. Exit status: 0 done, 1 a file could not be read or written or the
computation failed, 2 the command line is wrong, 130/143 interrupted by
SIGINT/SIGTERM.
"""
from .entry import main, run
from .parsing import build_parser

__all__ = ["build_parser", "main", "run"]
