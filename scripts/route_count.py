"""Counts the route of one `volumeops` run through the package's files.

    python scripts/route_count.py [--size 48] [--memory 2M] [--show]
        [-- any volumeops arguments after the input and output]

Runs `volumeops vesselness IN OUT --sigmas 1 2` (or the command given after
--) in this process on a random .npy volume, under a profile hook, and
counts, from the parse of the arguments to the exit:

- entries: calls of a function of the package whose caller is in another
  file (another of the package's files, or outside the package: NumPy,
  the standard library); calls within one file are not counted;
- changes of layer: over the sequence of the package's frames as the run
  enters and leaves them (calls and returns, the innermost package frame at
  each step), how often its layer changes, summed over the threads (the
  engine's block threads run the operations' per-block functions). The layers are the package's
  subpackages (cli, engine, ops, io, napari_plugin) and its top-level
  modules as one more ("package": checks, elements, ...).

Frames of the kernels (the C++ extension) and of other libraries are not
the package's and take no part; a call from the package into NumPy and back
is no change. The counts are of one run after a warm-up run (imports and
first-call caches out of the way).
"""
import argparse
import os
import sys
import tempfile
import threading

import numpy as np

import volumeChunks
from volumeChunks.cli import main as volumeops_main

PACKAGE = os.path.dirname(os.path.abspath(volumeChunks.__file__))


def layer_of(filename):
    """The layer of a package file, or None outside the package."""
    if not filename.startswith(PACKAGE + os.sep):
        return None
    parts = os.path.relpath(filename, PACKAGE).split(os.sep)
    return parts[0] if len(parts) > 1 else "package"


class Thread(object):
    """One thread's stack of layers and its sequence of them."""

    def __init__(self):
        self.stack = []  # the layer of each frame (None: not the package's)
        self.layers, self.where = [], []

    def current(self):
        for layer in reversed(self.stack):
            if layer is not None:
                return layer
        return None

    def step(self, frame):
        layer = self.current()
        if layer is not None and (not self.layers or self.layers[-1] != layer):
            self.layers.append(layer)
            self.where.append("{}:{}".format(layer, frame.f_code.co_name))


class Route(object):
    """The profile hook of every thread (the engine's block threads too):
    entries counted over all of them, changes of layer within each."""

    def __init__(self):
        self.entries, self.files = 0, set()
        self.threads = {}
        self.lock = threading.Lock()

    @property
    def changes(self):
        return sum(max(0, len(t.layers) - 1) for t in self.threads.values())

    def __call__(self, frame, event, arg):
        thread = self.threads.get(threading.get_ident())
        if thread is None:
            with self.lock:
                thread = self.threads.setdefault(threading.get_ident(), Thread())
        if event == "call":
            filename = frame.f_code.co_filename
            layer = layer_of(filename)
            caller = frame.f_back
            if layer is not None and (caller is None or caller.f_code.co_filename != filename):
                with self.lock:
                    self.entries += 1
                    self.files.add(os.path.relpath(filename, PACKAGE))
            thread.stack.append(layer)
            thread.step(frame)
        elif event == "return":
            if thread.stack:
                thread.stack.pop()
            thread.step(frame.f_back or frame)


def run(argv):
    try:
        return volumeops_main(argv)
    except SystemExit as end:
        return end.code


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=48, help="volume edge")
    parser.add_argument("--memory", default=None, help="volumeops --memory (default: none)")
    parser.add_argument("--show", action="store_true", help="print the files and layers")
    parser.add_argument("rest", nargs="*", help="the command and its options")
    args = parser.parse_args()
    command = args.rest or ["vesselness", "--sigmas", "1", "2"]
    with tempfile.TemporaryDirectory() as directory:
        source = os.path.join(directory, "in.npy")
        np.save(source, np.random.default_rng(0).random((args.size,) * 3, dtype=np.float32))
        argv = [command[0], source, None] + command[1:] + ["--quiet", "--overwrite"] + \
            (["--memory", args.memory] if args.memory else [])
        for attempt in ("warm-up", "counted"):
            argv[2] = os.path.join(directory, "out-{}.npy".format(attempt))
            route = Route()
            if attempt == "counted":
                threading.setprofile(route)
                sys.setprofile(route)
            try:
                status = run(list(argv))
            finally:
                sys.setprofile(None)
                threading.setprofile(None)
            if status not in (0, None):
                raise SystemExit("volumeops {} exited {}".format(" ".join(argv), status))
    print("volumeops {} ({}^3{}): {} entries into {} package files, {} changes of layer".format(
        " ".join(command), args.size, ", --memory " + args.memory if args.memory else "",
        route.entries, len(route.files), route.changes))
    if args.show:
        print("files:", " ".join(sorted(route.files)))
        for number, thread in enumerate(route.threads.values()):
            print("thread {}, layers (and the function entered or returned to): {}".format(
                number, " ".join(thread.where)))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
