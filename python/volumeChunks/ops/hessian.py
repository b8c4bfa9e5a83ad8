"""The eigen-analysis of a field of symmetric 3x3 matrices, voxel by voxel."""
from typing import Any, Dict, List, Optional, Sequence

import numpy as np

from .. import _kernels, checks, engine
from .._results import HessianResult


def solve(fields: Sequence[np.ndarray], targets: Sequence[np.ndarray], solver: str) -> None:
    """The eigen-results of fields hzz, hyz, hyy, hxz, hxy, hxx into targets:
    the twelve, or with the fast solver also the three eigenvalues alone."""
    if solver == "fast":
        _kernels.eigen_fast(list(fields), list(targets))
        return
    hzz, hyz, hyy, hxz, hxy, hxx = fields
    # hzy, hzx and hyx are never read: hzz stands in for them.
    _kernels.hessian(hzz, hzz, hzz, hyz, hyy, hzz, hxz, hxy, hxx, *targets)


def compute(params: Dict[str, Any], sources: List[np.ndarray],
            targets: List[np.ndarray]) -> None:
    """sources hzz, hyz, hyy, hxz, hxy, hxx; targets the twelve results."""
    solve(sources, targets, params["solver"])


# Six components read and twelve results written per voxel, in float32.
HESSIAN = engine.Operation("hessian", outputs=lambda params: HessianResult._fields,
                           halo=lambda params: (0, 0, 0), compute=compute,
                           bytes_per_voxel=lambda params: 72, block_voxels=1 << 18,
                           home=__name__)


def hessian(hzz: Any, hzy: Any, hzx: Any, hyz: Any, hyy: Any, hyx: Any, hxz: Any, hxy: Any,
            hxx: Any, *, threads: Optional[int] = None, dtype: Any = np.float32,
            solver: str = "exact") -> "HessianResult":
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
    solver : {"exact", "fast"}, optional
        "exact" (the default) is the module's eigen-solver: the results of
        ``volumeOps.hessian``. "fast" is the kernels'
        deterministic closed-form solver: the same bits on every CPU, each
        eigenvalue within about 1 ulp of the largest magnitude of the true
        eigenvalues (of the float32 matrix, in double precision), and
        faster; matrices with a NaN or an infinity take the exact solver.

    Returns
    -------
    HessianResult
        Twelve float32 arrays of the components' shape: the eigenvalues valA
        >= valB >= valC, then the (z, y, x) components of their unit
        eigenvectors, valAz, valAy, valAx, valBz, ..., valCx. With the exact
        solver, bit for bit the results of one ``volumeOps.hessian`` call.

    Examples
    --------
    >>> import numpy as np, volumeChunks
    >>> one, zero = np.ones((2, 2, 2)), np.zeros((2, 2, 2))
    >>> eigen = volumeChunks.hessian(one, zero, zero, zero, 2 * one, zero, zero, zero, 3 * one)
    >>> float(eigen.valA[0, 0, 0]), float(eigen.valC[0, 0, 0])
    (3.0, 1.0)
    """
    function = "volumeChunks.hessian"
    checks.check_dtype(function, dtype)
    solver = checks.check_solver(function, solver)
    threads = checks.thread_count(function, threads)
    read = [("hzz", hzz), ("hyz", hyz), ("hyy", hyy), ("hxz", hxz), ("hxy", hxy), ("hxx", hxx)]
    lazy = any(checks.is_dask(component) for _, component in read)
    check = checks.dask_volume if lazy else checks.numpy_volume
    components = [check(function, name, component) for name, component in read]
    for (name, _), component in zip(read[1:], components[1:]):
        if component.shape != components[0].shape:
            raise ValueError("{}: {} must have the shape of hzz {}, got {}".format(
                function, name, components[0].shape, component.shape))
    return HessianResult(*engine.run(HESSIAN, {"solver": solver}, components, threads=threads))
