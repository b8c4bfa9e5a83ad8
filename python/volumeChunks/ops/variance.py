"""The moving weighted variance of a volume under a structuring element."""
from typing import Any, Optional

import numpy as np

from . import moving

VARIANCE = moving.operation("variance")


def variance(volume: Any, element: Any, *, mode: str = "reflect", fill: float = np.nan,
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
    >>> var = volumeChunks.variance(volume, np.ones((3, 3, 3)), mode="valid")
    >>> float(var[3, 3, 3]), bool(np.isnan(var[0, 0, 0]))
    (0.0, True)
    """
    return moving.call(VARIANCE, volume, element, mode, fill, cval, threads, dtype, rechunk)
