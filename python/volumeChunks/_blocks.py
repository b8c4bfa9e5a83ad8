"""Work done on one block: the functions that dask runs on its workers.

They live at module level and take only picklable arguments, so every dask
scheduler (threads, processes, distributed) can ship them.
"""
import numpy as np

import volumeOps


def moving_block(block, element, operation, fill):
    """One overlapped block through volumeOps.average or volumeOps.variance.

    The output starts as fill, so voxels whose window leaves the block keep
    it, exactly as a whole-volume call leaves them.
    """
    out = np.full(block.shape, fill, np.float32)
    getattr(volumeOps, operation)(np.ascontiguousarray(block), out, element)
    return out


def hessian_block(hzz, hyz, hyy, hxz, hxy, hxx):
    """The twelve eigen-results of one block, stacked along a new first axis."""
    c = np.ascontiguousarray
    hzz = c(hzz)
    out = np.empty((12,) + hzz.shape, np.float32)
    # hzy, hzx and hyx are never read: hzz stands in for them.
    volumeOps.hessian(hzz, hzz, hzz, c(hyz), c(hyy), hzz, c(hxz), c(hxy), c(hxx), *out)
    return out
