"""The one engine that runs every operation of the package.

An operation (`Operation`, one per module of ``volumeChunks.ops``) says its
halo, its per-block function and its outputs; the engine owns the rest: the
boundary modes ("valid" with its fill, and the padding modes), the call's
`Plan` (its stages and first passes, what a tile keeps between them),
slabs on threads for NumPy input, one dask graph for dask input, and blocks read from
and written to files for volumes larger than memory (`run_into`).

Every voxel's result is the one a single whole-volume call gives, whatever
the blocks: the per-block functions compute each voxel from its own stencil
in a fixed order.
"""
import contextlib
import threading
from typing import Any, Callable, Iterator, List, Optional

import numpy as np

from .blocks import THREAD_PREFIX, Cancelled, as_volumes
from .boundaries import MODES, PADDING_MODES
from .graph import is_dask, run_dask
from .operation import Operation, Params, Stage
from .outofcore import block_shape, run_into
from .plan import Plan, room
from .slabs import run_numpy

__all__ = ["Operation", "Stage", "Plan", "Cancelled", "watched", "run", "run_into",
           "block_shape", "MODES", "PADDING_MODES", "THREAD_PREFIX"]


# This thread's progress and cancel hooks, set by watched.
HOOKS = threading.local()


@contextlib.contextmanager
def watched(progress: Optional[Callable[[str, int, int], None]] = None,
            cancelled: Optional[Callable[[], bool]] = None,
            tile_voxels: Optional[int] = None) -> Iterator[None]:
    """Within the block, every engine run on NumPy input in this thread (the
    package's functions called on NumPy arrays) reports progress(stage, done,
    total) after each slab and asks cancelled() before each: once it is true,
    the call raises `Cancelled` after the running slabs end. tile_voxels:
    the largest slab, for a caller that wants to hear and stop more often."""
    previous = getattr(HOOKS, "hooks", None)
    HOOKS.hooks = (progress, cancelled, tile_voxels)
    try:
        yield
    finally:
        HOOKS.hooks = previous


def run(op: Operation, params: Params, volume: Any, mode: str = "valid", cval: Any = 0.0,
        fill: Any = np.nan, threads: int = 1, rechunk: bool = True,
        progress: Optional[Callable[[str, int, int], None]] = None,
        cancelled: Optional[Callable[[], bool]] = None, hold: Optional[int] = None) -> List[Any]:
    """op's results, one array per name of ``op.outputs(params)``.

    volume: one volume, or a sequence of volumes of one shape (one per input),
    checked by the caller. NumPy input gives NumPy arrays, computed in slabs
    on threads; if any volume is a dask array, the results are lazy dask
    arrays, one task per block (threads then unused: dask's scheduler runs
    the tasks). progress(stage, done, total), for NumPy input, is called
    after each slab as in run_into; cancelled(), asked before each slab,
    stops the run with `Cancelled` once it is true. hold: the bytes the
    run may hold between its passes (the plan keeps what its first passes
    find when that fits; by default half the free memory).
    """
    hold = room() if hold is None else hold
    tile_voxels = None
    if progress is None and cancelled is None:
        progress, cancelled, tile_voxels = getattr(HOOKS, "hooks", None) or (None, None, None)
    if any(is_dask(v) for v in as_volumes(volume)):
        return run_dask(op, params, volume, mode, cval, fill, rechunk, hold)
    return run_numpy(op, params, volume, mode, cval, fill, threads, progress, cancelled, hold,
                     tile_voxels)
