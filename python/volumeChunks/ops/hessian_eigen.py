"""The eigenvalues and eigenvectors of the Hessian of a Gaussian-smoothed volume."""
import math
from typing import Any, Dict, List, Optional, Sequence, Union

import numpy as np

from .. import checks, engine
from .._results import HessianEigenvalues, HessianResult
from . import gaussian


def compute(params: Dict[str, Any], sources: List[np.ndarray],
            targets: List[np.ndarray]) -> None:
    gaussian.eigen(sources[0], params["plan"], targets, params["solver"])


def outputs(params: Dict[str, Any]) -> Sequence[str]:
    return names(params["plan"].vectors)


def names(vectors: bool) -> Sequence[str]:
    """The outputs' names, with or without the eigenvectors."""
    return HessianResult._fields if vectors else HessianEigenvalues._fields


def bytes_per_voxel(params: Dict[str, Any]) -> int:
    """Per voxel of a block with its halo: the source and the results (the
    fused kernel works in a few planes)."""
    return 4 * (1 + (12 if params["plan"].vectors else 3))


HESSIAN_EIGEN = engine.Operation(
    "hessian_eigen", outputs=outputs, halo=lambda params: params["plan"].halo, compute=compute,
    bytes_per_voxel=bytes_per_voxel,
    # The fused kernel's blocks can be large: fewer halos to gather and to
    # smooth (it works in a few planes whatever the block).
    block_voxels=lambda params: 1 << 21,
    stencil=lambda params: params["plan"].describe(), home=__name__)


def hessian_eigen(volume: Any, sigma: Union[float, Sequence[float]], *,
                  spacing: Union[float, Sequence[float]] = (1, 1, 1), mode: str = "reflect",
                  fill: float = math.nan, vectors: bool = True, threads: Optional[int] = None,
                  solver: str = "exact") -> Union[HessianResult, HessianEigenvalues]:
    """Eigenvalues and unit eigenvectors of the Hessian of a Gaussian-smoothed volume.

    The volume is smoothed by a Gaussian of standard deviation ``sigma`` in
    physical units (``sigma / spacing`` voxels along each axis, reaching 4
    standard deviations), separably along z, y and x by moving averages with
    1-D Gaussian elements. Its second derivatives are then taken by central
    differences, divided by the spacings, and the symmetric 3x3 matrix they
    form at each voxel is solved by the chosen eigen-solver.

    Parameters
    ----------
    volume : array_like or dask.array.Array
        A 3-D volume (z, y, x) of real numbers, read as float32.
    sigma : float or sequence of 3 floats
        The Gaussian's standard deviation, in the units of ``spacing``; one
        value for all axes or one per axis.
    spacing : float or sequence of 3 floats, optional
        The voxel size along z, y and x.
    mode : {"reflect", "nearest", "mirror", "wrap", "constant", "valid"}, optional
        The padding modes (the default "reflect") extend the volume beyond its
        faces with scipy.ndimage's meaning of each name ("constant" with
        zeros), so every voxel is computed. "valid" computes only the voxels
        whose whole stencil (the Gaussian's radius plus one voxel) lies inside
        the volume and sets the others to ``fill``; a ValueError names sigma,
        the stencil and the shape when it fits nowhere.
    fill : float, optional
        The value of voxels not computed in the "valid" mode.
    vectors : bool, optional
        Also return the eigenvectors. When False only the three eigenvalue
        arrays are returned; the vectors exist only for one block at a time.
    threads : int, optional
        Threads for NumPy input (one per core by default). Dask input runs on
        dask's scheduler instead.
    solver : {"exact", "fast"}, optional
        "exact" (the default) is the module's eigen-solver, with the results
        of ``volumeOps.hessian``. "fast" is the
        kernels' deterministic closed-form solver: the same bits on every
        CPU, each eigenvalue within about 1 ulp of the largest magnitude of
        the true eigenvalues (of the float32 Hessian, in double precision),
        and faster, most of all with ``vectors=False``. Voxels whose Hessian
        holds a NaN or an infinity take the exact solver.

    Returns
    -------
    HessianResult or HessianEigenvalues
        float32 arrays of the volume's shape: the eigenvalues ``valA >= valB
        >= valC``, then the (z, y, x) components of their unit eigenvectors,
        ``valAz, valAy, valAx, valBz, ..., valCx`` (signs arbitrary). NumPy
        input gives NumPy arrays, computed on all cores; dask input gives lazy
        dask arrays. The bits do not depend on the chunks or the threads.

    Examples
    --------
    >>> import numpy as np, volumeChunks
    >>> z, y, x = np.mgrid[-8:9, -8:9, -8:9].astype(np.float32)
    >>> eigen = volumeChunks.hessian_eigen(x * x + 2 * y * y, 1.0, mode="nearest")
    >>> [round(float(v[8, 8, 8]), 3) for v in eigen[:3]]       # eigenvalues at the centre
    [4.0, 2.0, 0.0]
    >>> [float(v[8, 8, 8]) for v in eigen[3:6]]               # A's vector: along y
    [0.0, 1.0, 0.0]
    """
    function = "volumeChunks.hessian_eigen"
    mode = checks.check_mode(function, mode)
    solver = checks.check_solver(function, solver)
    plan = gaussian.Plan(function, sigma, spacing, fill, vectors)
    threads = checks.thread_count(function, threads)
    lazy = checks.is_dask(volume)
    volume = (checks.dask_volume if lazy else checks.numpy_volume)(function, "volume", volume)
    result_type = HessianResult if plan.vectors else HessianEigenvalues
    params = {"plan": plan, "solver": solver}
    return result_type(*engine.run(HESSIAN_EIGEN, params, volume, mode=mode, cval=0.0,
                                   fill=plan.fill, threads=threads))
