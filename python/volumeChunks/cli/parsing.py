"""The command line's words: option types, the element text and the parser
built from the command table."""
import argparse
import math
import re

import numpy as np

from .. import elements
from .errors import PROGRAM, UsageError, one_line

UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        command = self.prog[len(PROGRAM):].strip()
        raise UsageError("{}: {}".format(command, message) if command else message)


def memory_size(text):
    """Bytes in '2G', '512M', '1.5GiB', '4000000' (powers of 1024)."""
    match = re.match(r"^\s*(\d+(?:\.\d*)?)\s*([KMGT]?)(?:i?B)?\s*$", text, re.IGNORECASE)
    if not match:
        raise argparse.ArgumentTypeError("expected a size such as 512M or 2G, got {!r}".format(text))
    size = int(float(match.group(1)) * UNITS[match.group(2).upper()])
    if size < (1 << 20):
        raise argparse.ArgumentTypeError("must be at least 1M, got {!r}".format(text))
    return size


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError("expected a whole number of at least 1, got {!r}".format(text))
    return value


def positive_float(text):
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not value > 0 or math.isinf(value):
        raise argparse.ArgumentTypeError("expected a number above 0, got {!r}".format(text))
    return value


def element_text(text):
    """'ball:R', 'box:R', 'box:RZ,RY,RX' or a .npy file; checked here, built later."""
    kind, colon, size = text.partition(":")
    if not colon:
        if text.lower().endswith(".npy"):
            return text
        raise argparse.ArgumentTypeError(
            "expected ball:R, box:R, box:RZ,RY,RX or a .npy file, got {!r}".format(text))
    try:
        if kind == "ball":
            radius = float(size)
            ok = 0 <= radius < elements.LARGEST_RADIUS
        elif kind == "box":
            radii = [int(part) for part in size.split(",")]
            ok = len(radii) in (1, 3) and all(0 <= r < elements.LARGEST_RADIUS for r in radii)
        else:
            ok = False
    except ValueError:
        ok = False
    if not ok:
        raise argparse.ArgumentTypeError("expected {} or a .npy file, got {!r}".format(
            elements.TEXT_FORMS, text))
    return text


def element_reach(text):
    """(rz, ry, rx), the half extents of an --element value checked by
    element_text, known before any array is built; None for a file."""
    kind, colon, size = text.partition(":")
    if not colon:
        return None
    if kind == "box":
        radii = [int(part) for part in size.split(",")]
        return tuple(radii * 3 if len(radii) == 1 else radii)
    return (int(math.floor(float(size))),) * 3


def make_element(text):
    """The element array for an --element value checked by element_text."""
    kind, colon, size = text.partition(":")
    if not colon:
        try:
            element = np.load(text, mmap_mode="r", allow_pickle=False)
            if element.ndim == 3 and element.size > (1 << 24):
                raise ValueError("{} weights are too many for an element".format(element.size))
            element = np.array(element)
        except (OSError, ValueError, EOFError, AttributeError) as error:
            raise UsageError("--element {}: cannot be read as .npy: {}".format(text, one_line(error)))
        if element.ndim != 3 or element.dtype.kind not in "biuf" or \
                any(extent % 2 == 0 for extent in element.shape):
            raise UsageError("--element {}: expected a 3-D array of real weights with odd extents, "
                             "got {} of shape {}".format(text, element.dtype, element.shape))
        return element
    return elements.parse(text)


def version():
    try:
        from importlib import metadata
        return metadata.version("volumeOps")
    except Exception:  # a source tree that was never installed
        return "unknown (not installed)"


def build_parser():
    """The argparse parser of volumeops: one subcommand per row of the command
    table, with the options every computing command shares, and verify."""
    from .commands import COMMANDS
    parser = _Parser(prog=PROGRAM, description=(
        "Moving mean and variance, Hessian eigen-analysis and vesselness of 3-D volumes in files, "
        "computed block by block within a memory budget, with a manifest of hashes."))
    parser.add_argument("--version", action="version",
                        version="{} {}".format(PROGRAM, version()))
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True
    for command in COMMANDS.values():
        sub = commands.add_parser(command.name, help=command.help, description=command.help)
        sub.add_argument("input", metavar="IN",
                         help="input volume: .nii, .nii.gz, .tif, .tiff, .npy, a zarr array or "
                              "an OME-Zarr image")
        sub.add_argument("output", metavar="OUT",
                         help="output: .zarr, .ome.zarr, .npy, .nii, .nii.gz, .tif or .tiff")
        command.options(sub)
        shared_options(sub)

    sub = commands.add_parser("verify", help="recompute the output hashes of OUT.manifest.json",
                              description="Recompute each output's SHA-256 and compare it with "
                                          "the manifest's; exit 0 if all match, 1 otherwise.")
    sub.add_argument("output", metavar="OUT", help="the output path given to the computing command, "
                                                   "or its .manifest.json")
    sub.add_argument("--quiet", action="store_true", help="only the exit status")
    return parser


def shared_options(sub):
    sub.add_argument("--series", type=int, default=None, metavar="N",
                     help="the series of a TIFF input that holds several (counted from 0)")
    sub.add_argument("--level", type=int, default=None, metavar="N",
                     help="the level of an OME-Zarr input (default 0, full resolution)")
    sub.add_argument("--pyramid", type=int, nargs="?", const=0, default=None, metavar="N",
                     help="with an .ome.zarr output, add N levels of 2x2x2 means (default: until "
                          "the largest axis is at most 64 voxels)")
    sub.add_argument("--memory", type=memory_size, default=None, metavar="SIZE",
                     help="memory budget for the blocks in flight, e.g. 512M or 2G (default: a "
                          "quarter of the physical memory)")
    sub.add_argument("--workers", type=positive_int, default=None, metavar="N",
                     help="worker threads (default: all cores)")
    sub.add_argument("--scheduler", metavar="ADDRESS",
                     help="run on an existing dask.distributed cluster at ADDRESS")
    sub.add_argument("--overwrite", action="store_true", help="replace existing outputs")
    sub.add_argument("--max-ratio", type=positive_float, default=None, metavar="R",
                     help="the most data a compressed input may claim per byte of its files "
                          "(default 1000)")
    sub.add_argument("--quiet", action="store_true", help="no progress output and no warnings")
