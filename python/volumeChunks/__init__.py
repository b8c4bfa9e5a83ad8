"""volumeOps on dask arrays: volumes cut into chunks, results equal bit for bit
to one whole-volume call.

Every block is computed by volumeOps itself. The moving filters see each block
with a halo of half the element from its neighbours, and voxels around which
the element does not fit inside the whole volume hold ``fill``, just as in an
output filled with ``fill`` before a whole-volume call.
"""
import functools

import numpy as np

import dask.array as da

from . import _arguments
from ._blocks import hessian_block, moving_block
from ._hessian_eigen import hessian_eigen
from ._npyfile import NpyFile
from ._results import HessianEigenvalues, HessianResult, VesselnessResult
from ._vesselness import vesselness

__all__ = ["average", "variance", "hessian", "HessianResult", "NpyFile",
           "hessian_eigen", "HessianEigenvalues", "vesselness", "VesselnessResult"]


def _moving(operation, volume, element, fill, dtype, rechunk):
    function = "volumeChunks." + operation
    _arguments.check_dtype(function, dtype)
    volume = _arguments.dask_volume(function, "volume", volume)
    element = _arguments.element_array(function, element)
    fill = _arguments.fill_value(function, fill)

    if any(n < m for n, m in zip(volume.shape, element.shape)):
        # The element fits nowhere: a whole-volume call writes nothing.
        return da.full(volume.shape, fill, dtype=np.float32, chunks=volume.chunks)

    depth = tuple(m // 2 for m in element.shape)
    volume = _arguments.halo_chunks(function, volume, depth, rechunk)
    block = functools.partial(moving_block, element=element, operation=operation, fill=fill)
    return volume.map_overlap(block, depth=dict(enumerate(depth)), boundary="none",
                              trim=True, dtype=np.float32,
                              meta=np.empty((0, 0, 0), np.float32))


def average(volume, element, fill=0.0, dtype=np.float32, rechunk=True):
    """Moving weighted mean of a 3-D volume over a structuring element.

    volume: a 3-D dask array, or anything dask.array.asarray takes.
    element: the weights, a 3-D array with odd extents (NumPy, or anything
    numpy.asarray takes); it travels with every block, so keep it small.
    fill: the value of voxels around which the element does not fit.
    dtype: the result's dtype, float32 only.
    rechunk: merge blocks thinner than half the element with their neighbours;
    when False, such chunks raise ValueError.

    Returns a float32 dask array of the volume's shape, chunked like the
    volume after any merging.
    """
    return _moving("average", volume, element, fill, dtype, rechunk)


def variance(volume, element, fill=0.0, dtype=np.float32, rechunk=True):
    """Moving weighted variance of a 3-D volume over a structuring element.

    Arguments and result as for average.
    """
    return _moving("variance", volume, element, fill, dtype, rechunk)


def hessian(hzz, hzy, hzx, hyz, hyy, hyx, hxz, hxy, hxx, dtype=np.float32):
    """Eigenvalues and unit eigenvectors of a field of symmetric 3x3 matrices.

    The nine components are 3-D dask arrays (or array-likes); hyz, hyy, hxz,
    hxy and hxx must have the shape of hzz and are rechunked to its chunks.
    hzy, hzx and hyx are never read, as in volumeOps.hessian.

    Returns a HessianResult of twelve float32 dask arrays, in the order of
    volumeOps.hessian's outputs: valA, valB, valC (largest to smallest), then
    the z, y and x components of the eigenvectors of A, B and C.
    """
    function = "volumeChunks.hessian"
    _arguments.check_dtype(function, dtype)
    hzz = _arguments.dask_volume(function, "hzz", hzz)
    read = [hzz]
    for name, component in (("hyz", hyz), ("hyy", hyy), ("hxz", hxz), ("hxy", hxy),
                            ("hxx", hxx)):
        component = _arguments.dask_volume(function, name, component)
        if component.shape != hzz.shape:
            raise ValueError("{}: {} must have the shape of hzz {}, got {}".format(
                function, name, hzz.shape, component.shape))
        read.append(component.rechunk(hzz.chunks))
    stacked = da.map_blocks(hessian_block, *read, new_axis=0,
                            chunks=((12,),) + hzz.chunks, dtype=np.float32,
                            meta=np.empty((0, 0, 0, 0), np.float32))
    return HessianResult(*(stacked[o] for o in range(12)))
