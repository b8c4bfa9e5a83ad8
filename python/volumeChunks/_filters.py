"""The user functions: moving average and variance with boundary modes, and
the Hessian eigen-analysis, on NumPy arrays (computed at once on all cores)
or dask arrays (lazy)."""
from typing import Any, Optional

import numpy as np

from . import _arguments, _blocks
from ._results import HessianResult

__all__ = ["average", "variance", "hessian", "HessianResult"]


def _moving(operation, volume, element, mode, fill, cval, threads, dtype, rechunk):
    function = "volumeChunks." + operation
    _arguments.check_dtype(function, dtype)
    lazy = _arguments.is_dask(volume)
    if lazy:
        volume = _arguments.dask_volume(function, "volume", volume)
    else:
        volume = _arguments.numpy_volume(function, "volume", volume)
    element = _arguments.element_array(function, element)
    mode = _arguments.check_mode(function, mode)
    fill = _arguments.real_number(function, "fill", fill)
    cval = _arguments.real_number(function, "cval", cval)
    threads = _arguments.thread_count(function, threads)
    if lazy:
        return _blocks.moving_dask(operation, volume, element, mode, fill, cval, rechunk)
    return _blocks.moving_numpy(operation, volume, element, mode, fill, cval, threads)


def average(volume: Any, element: Any, *, mode: str = "valid", fill: float = np.nan,
            cval: float = 0.0, threads: Optional[int] = None, dtype: Any = np.float32,
            rechunk: bool = True) -> Any:
    """Moving weighted mean of a 3-D volume under a structuring element.

    Parameters
    ----------
    volume : numpy.ndarray or dask.array.Array
        3-D (z, y, x), any real dtype; read as float32.
    element : array_like
        The weights, 3-D with odd extents, applied as stored (not mirrored):
        the result at a voxel is sum(w * v) / sum(w) over the window centred
        there.
    mode : {"valid", "reflect", "nearest", "mirror", "wrap", "constant"}
        "valid" computes only the voxels around which the element fits inside
        the volume and sets the others to ``fill``. The other modes pad the
        volume by half the element as ``scipy.ndimage`` does
        ("reflect" d c b a | a b c d | d c b a, "mirror" d c b | a b c d | c b a,
        "nearest" a a a | a b c d | d d d, "wrap" b c d | a b c d | a b c,
        "constant" cval), so every voxel is computed.
    fill : float
        The value of the uncomputed voxels in "valid" mode; NaN by default.
    cval : float
        The padding value of "constant" mode.
    threads : int, optional
        Threads for NumPy input (one per core by default). Dask input runs on
        dask's scheduler instead.
    dtype : float32
        The result's dtype; only float32 is accepted.
    rechunk : bool
        For dask input: merge blocks thinner than half the element with a
        neighbour (the result then has the merged chunks), so that each block
        reads only its neighbours. With False, the volume's chunks are kept.

    Returns
    -------
    numpy.ndarray or dask.array.Array
        float32, the volume's shape. Bit for bit the result of one whole-volume
        ``volumeOps.average`` call on the (padded) volume, for any chunking and
        number of threads.

    Examples
    --------
    >>> import numpy as np, volumeChunks
    >>> volume = np.arange(5 * 6 * 7, dtype=np.float32).reshape(5, 6, 7)
    >>> mean = volumeChunks.average(volume, np.ones((3, 3, 3)), mode="nearest")
    >>> float(mean[2, 3, 3]) == float(volume[2, 3, 3])
    True
    """
    return _moving("average", volume, element, mode, fill, cval, threads, dtype, rechunk)


def variance(volume: Any, element: Any, *, mode: str = "valid", fill: float = np.nan,
             cval: float = 0.0, threads: Optional[int] = None, dtype: Any = np.float32,
             rechunk: bool = True) -> Any:
    """Moving weighted variance of a 3-D volume under a structuring element.

    The result at a voxel is (sum((w v)^2) - sum(w v)^2 / sum(w)) / sum(w) over
    the window centred there: with weights 0 and 1, the variance of the
    window's values. Arguments, modes and result as for `average`.

    Examples
    --------
    >>> import numpy as np, volumeChunks
    >>> volume = np.zeros((6, 6, 6), np.float32)
    >>> var = volumeChunks.variance(volume, np.ones((3, 3, 3)))
    >>> float(var[3, 3, 3]), bool(np.isnan(var[0, 0, 0]))
    (0.0, True)
    """
    return _moving("variance", volume, element, mode, fill, cval, threads, dtype, rechunk)


def hessian(hzz: Any, hzy: Any, hzx: Any, hyz: Any, hyy: Any, hyx: Any, hxz: Any, hxy: Any,
            hxx: Any, *, threads: Optional[int] = None, dtype: Any = np.float32) -> "HessianResult":
    """Eigenvalues and unit eigenvectors of a field of symmetric 3x3 matrices.

    Parameters
    ----------
    hzz, hzy, hzx, hyz, hyy, hyx, hxz, hxy, hxx : numpy.ndarray or dask.array.Array
        The nine components, row by row, 3-D of one shape, any real dtype
        (read as float32). The matrix is taken as symmetric from hzz, hyz,
        hyy, hxz, hxy and hxx; hzy, hzx and hyx are never read. If any read
        component is a dask array, the result is lazy, in the chunks of hzz.
    threads : int, optional
        Threads for NumPy input (one per core by default).
    dtype : float32
        The result's dtype; only float32 is accepted.

    Returns
    -------
    HessianResult
        Twelve float32 arrays of the components' shape: the eigenvalues valA
        >= valB >= valC, then the (z, y, x) components of their unit
        eigenvectors, valAz, valAy, valAx, valBz, ..., valCx. Bit for bit the
        results of one ``volumeOps.hessian`` call.

    Examples
    --------
    >>> import numpy as np, volumeChunks
    >>> one, zero = np.ones((2, 2, 2)), np.zeros((2, 2, 2))
    >>> eigen = volumeChunks.hessian(one, zero, zero, zero, 2 * one, zero, zero, zero, 3 * one)
    >>> float(eigen.valA[0, 0, 0]), float(eigen.valC[0, 0, 0])
    (3.0, 1.0)
    """
    function = "volumeChunks.hessian"
    _arguments.check_dtype(function, dtype)
    threads = _arguments.thread_count(function, threads)
    read = [("hzz", hzz), ("hyz", hyz), ("hyy", hyy), ("hxz", hxz), ("hxy", hxy), ("hxx", hxx)]
    lazy = any(_arguments.is_dask(component) for _, component in read)
    check = _arguments.dask_volume if lazy else _arguments.numpy_volume
    components = [check(function, name, component) for name, component in read]
    for (name, _), component in zip(read[1:], components[1:]):
        if component.shape != components[0].shape:
            raise ValueError("{}: {} must have the shape of hzz {}, got {}".format(
                function, name, components[0].shape, component.shape))
    if lazy:
        return HessianResult(*_blocks.hessian_dask(components))
    return HessianResult(*_blocks.hessian_numpy(components, threads))
