"""The command line's option types and the element text."""
import argparse
import math
import re

import numpy as np

from .. import checks, elements
from .errors import UsageError, one_line

UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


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


def natural(text):
    """A count from 0: a volume or a channel."""
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError("expected a whole number from 0, got {!r}".format(text))
    return value


def positive_float(text):
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not value > 0 or math.isinf(value):
        raise argparse.ArgumentTypeError("expected a number above 0, got {!r}".format(text))
    return value


def voxel_size(text):
    """A voxel size along one axis: a number from checks.SMALLEST_STEP to LARGEST_STEP."""
    value = positive_float(text)
    if not checks.SMALLEST_STEP <= value <= checks.LARGEST_STEP:
        raise argparse.ArgumentTypeError("expected a voxel size from {:g} to {:g}, got {!r}".format(
            checks.SMALLEST_STEP, checks.LARGEST_STEP, text))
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
