"""The moving weighted variance of a volume under a structuring element."""
from typing import Any, Optional

import numpy as np

from .. import checks
from . import moving

VARIANCE = moving.operation("variance", __name__)

# The formulas by name, and the kernel that computes each.
FORMULAS = {"centred": "variance_centred", "module": "variance"}


def kernel_of(function: str, formula: Any) -> str:
    """The kernel of a formula's name; a ValueError names the others."""
    if not isinstance(formula, str) or formula not in FORMULAS:
        raise ValueError("{}: formula must be one of {}, got {!r}".format(
            function, ", ".join(repr(name) for name in FORMULAS), formula))
    return FORMULAS[formula]


def variance(volume: Any, element: Any, *, mode: str = "reflect", fill: float = np.nan,
             cval: float = 0.0, threads: Optional[int] = None, dtype: Any = np.float32,
             rechunk: bool = True, formula: str = "centred") -> Any:
    """Moving weighted variance of a 3-D volume under a structuring element.

    With ``formula="centred"`` (the default), the result at a voxel is

        sum(w (v - m)^2) / sum(w),   m = sum(w v) / sum(w),

    over the window centred there and its positive weights: with weights 0
    and 1, the population variance of the values under the ones. It is
    computed in double on the window shifted by its own value under the
    largest weight (the centre's when it has it), so its error is relative to
    the window's spread, not to its mean: within about 1e-7 of the variance
    (float32 rounding) for elements of up to some thousand weights, even on
    intensities of 30,000 with a spread of 1; never negative; exactly 0 where
    the values under the positive weights are all equal. Values under a zero
    weight are not read. A box element (every weight the same) is summed
    axis by axis instead, each row and then each plane around its own centre
    value, joined by the exact shift identity: the same guarantees, bits of
    its own, nx + ny + nz steps a voxel. A NaN or infinity under a positive
    weight gives NaN, and a variance beyond float32's range (values near 1e30
    that differ) gives inf. The weights must be finite and >= 0 with a positive sum; a
    ValueError names the first that is not.

    ``formula="module"`` gives ``volumeOps.variance``'s bits instead:
    (sum((w v)^2) - sum(w v)^2 / sum(w)) / sum(w) in float32, which takes any
    weights but cancels badly when the mean is large against the spread
    (negative values, errors of hundreds on 16-bit data around 30,000).

    Other arguments, modes and result as for `average`; the result's bits are
    the same for any chunking and number of threads with either formula.

    Examples
    --------
    >>> import numpy as np, volumeChunks
    >>> volume = np.full((6, 6, 6), 30000, np.float32)
    >>> volume[3, 3, 3] = 30003
    >>> var = volumeChunks.variance(volume, np.ones((3, 3, 3)), mode="valid")
    >>> float(var[3, 3, 3]), float(var[1, 1, 1]), bool(np.isnan(var[0, 0, 0]))
    (0.32098764181137085, 0.0, True)
    >>> module = volumeChunks.variance(volume, np.ones((3, 3, 3)), mode="valid", formula="module")
    >>> float(module[3, 3, 3])
    -227.55555725097656
    """
    kernel = kernel_of("volumeChunks.variance", formula)
    return moving.call(VARIANCE, volume, element, mode, fill, cval, threads, dtype, rechunk,
                       checks.variance_weights if formula == "centred" else None, kernel)
