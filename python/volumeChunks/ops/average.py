"""The moving weighted mean of a volume under a structuring element."""
from typing import Any, Optional

import numpy as np

from . import moving

AVERAGE = moving.operation("average")


def average(volume: Any, element: Any, *, mode: str = "reflect", fill: float = np.nan,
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
    mode : {"reflect", "nearest", "mirror", "wrap", "constant", "valid"}
        The padding modes (the default "reflect") pad the volume by half the
        element as ``scipy.ndimage`` does ("reflect" d c b a | a b c d | d c b a,
        "mirror" d c b | a b c d | c b a, "nearest" a a a | a b c d | d d d,
        "wrap" b c d | a b c d | a b c, "constant" cval), so every voxel is
        computed. "valid" computes only the voxels around which the element
        fits inside the volume and sets the others to ``fill``; a ValueError
        names the element and the shape when it fits nowhere.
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
    return moving.call(AVERAGE, volume, element, mode, fill, cval, threads, dtype, rechunk)
