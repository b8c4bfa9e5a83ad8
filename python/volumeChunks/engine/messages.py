"""What the engine tells the caller about the volume it was given: an error
when no voxel can be computed, and one warning for non-finite input."""
import os
import sys
import warnings
from typing import Any, Sequence

import numpy as np

from .operation import Operation, Params

# Voxels per count of non-finite values: the boolean mask stays a few MB.
COUNT_VOXELS = 1 << 22


def no_voxel(op: Operation, params: Params, shape: Sequence[int]) -> ValueError:
    """The error of a "valid" call whose stencil is larger than the volume."""
    halo = op.halo(params)
    return ValueError(
        "volumeChunks.{}: no voxel can be computed in mode 'valid': {} gives a stencil of {} "
        "voxels (z, y, x), larger than the volume's shape {}; pass a padding mode such as "
        "mode='reflect' to compute every voxel".format(
            op.name, op.stencil(params), " x ".join(str(2 * h + 1) for h in halo),
            tuple(int(n) for n in shape)))


def non_finite(array: Any) -> int:
    """How many voxels of a NumPy volume (or block) are NaN or infinite."""
    if array.dtype.kind not in "fc" or array.size == 0:
        return 0
    planes = max(1, COUNT_VOXELS // max(1, array[0].size))
    return sum(int(np.count_nonzero(~np.isfinite(array[z:z + planes])))
               for z in range(0, array.shape[0], planes))


def warn_non_finite(op: Operation, count: int) -> None:
    """One warning per call for input that holds non-finite voxels."""
    if count:
        warnings.warn(
            "volumeChunks.{}: the input holds {} non-finite voxel{} (NaN or infinite); the "
            "results whose stencil reaches {} are not finite, and no other".format(
                op.name, count, "s" if count != 1 else "", "them" if count != 1 else "it"),
            RuntimeWarning, stacklevel=caller_level())


def caller_level() -> int:
    """The stack level of the first frame outside this package: the user's call."""
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    frame, level = sys._getframe(1), 1
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(package):
        frame, level = frame.f_back, level + 1
    return level
