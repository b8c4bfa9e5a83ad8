"""Gaussian smoothing and second differences, the Hessian of a volume that
hessian_eigen and vesselness share.

Every output voxel depends only on the input values inside its stencil (the
Gaussian's radius plus one voxel for the differences) and on a fixed sequence
of float32 operations, all in the kernels' fused tile: three moving averages
with 1-D Gaussian elements, then central differences, then an eigen-solver.
So the results have the same bits for any blocks, dask chunking and number of
threads.
"""
import math
from typing import Any, List, Optional, Sequence

import numpy as np

from .. import _kernels, checks

# The Gaussian element reaches TRUNCATE standard deviations, as in scipy.ndimage.
TRUNCATE = 4.0
# The farthest a Gaussian may reach, in voxels along an axis: checked before
# its weights are built (a reach of 4e7 voxels took 4 GB of them).
LARGEST_REACH = 1 << 14


class Plan(object):
    """What every tile needs: the three 1-D Gaussian elements, the halo, the
    divisors of the differences and the fill value. Built once per call, after
    the arguments are checked; it travels to dask workers with the blocks."""

    def __init__(self, function: str, sigma: Any, spacing: Any, fill: Any, vectors: bool) -> None:
        self.spacing, sigma, self.fill = checks.gaussian_arguments(
            function, sigma, spacing, fill, TRUNCATE, LARGEST_REACH)
        self.sigma = sigma
        self.sigma_voxels = tuple(s / d for s, d in zip(sigma, self.spacing))
        self.radius = tuple(int(TRUNCATE * s + 0.5) for s in self.sigma_voxels)
        self.halo = self.halo_of(sigma, self.spacing)
        self.elements = tuple(gaussian_element(s, r, axis) for axis, (s, r)
                              in enumerate(zip(self.sigma_voxels, self.radius)))
        dz, dy, dx = self.spacing
        self.second = tuple(np.float32(d * d) for d in (dz, dy, dx))
        self.mixed = tuple(np.float32(4.0 * a * b) for a, b in ((dz, dy), (dz, dx), (dy, dx)))
        # The same weights and divisors, flat, for the fused kernel.
        self.weights = tuple(np.ascontiguousarray(e.ravel()) for e in self.elements)
        self.divisors = tuple(float(d) for d in self.second + self.mixed)
        self.vectors = bool(vectors)

    @staticmethod
    def halo_of(sigma: Any, spacing: Sequence[float]) -> tuple:
        """The voxels (z, y, x) a Gaussian of sigma with spacing and the
        differences read on each side, without building anything."""
        sigmas = sigma if isinstance(sigma, (tuple, list)) else (sigma,) * 3
        return tuple(int(TRUNCATE * s / d + 0.5) + 1 for s, d in zip(sigmas, spacing))

    def describe(self) -> str:
        """sigma and spacing, for messages."""
        def axes(values):
            return values[0] if len(set(values)) == 1 else values
        text = "sigma {}".format(axes(self.sigma))
        if self.spacing != (1.0, 1.0, 1.0):
            text += " with spacing {}".format(axes(self.spacing))
        return text


def gaussian_element(sigma: float, radius: int, axis: int) -> np.ndarray:
    """A 1-D Gaussian of standard deviation sigma voxels along one axis, as a
    3-D element; the moving average divides by its own weight sum."""
    # The C library's exp, one value at a time: NumPy's vectorised exp picks
    # its code by the CPU, and the weights must be the same everywhere.
    weights = np.array([math.exp(-0.5 * (offset / sigma) ** 2)
                        for offset in range(-radius, radius + 1)], np.float32)
    shape = [1, 1, 1]
    shape[axis] = 2 * radius + 1
    return weights.reshape(shape)


def eigen(source: np.ndarray, plan: Plan, targets: Sequence[np.ndarray],
          solver: str = "exact") -> None:
    """The eigen-results of the Hessian of source's interior (source less
    plan.halo on each side) into targets (float32, C-contiguous, of the
    interior's shape): the three eigenvalues or all twelve. solver "exact" is
    the module's eigen-solver, "fast" the kernels' own."""
    tile(source, (0, 0, 0), plan, targets, solver=solver)


def tile(source: np.ndarray, cut: Sequence[int], plan: Plan, targets: Sequence[np.ndarray],
         *ridge: Any, largest_only: bool = False, keep: Optional[np.ndarray] = None,
         solver: str = "fast") -> Any:
    """The fused kernel on source less cut on each side (its box, read with
    plan.halo): the smoothing (average along z, y and x), the float32 second
    differences and then the solver's eigen-results into targets, or with
    ridge (measure, black_ridges, parameters, scale, sigma, first) one scale
    of that ridge measure. keep (from kept_box): where the smoothed box is
    also written."""
    return _kernels.hessian_tile(np.ascontiguousarray(source, np.float32), tuple(cut),
                                 plan.weights, plan.divisors, list(targets), *ridge,
                                 largest_only=largest_only, keep=keep, solver=solver)


def kept_box(source_shape: Sequence[int], cut: Sequence[int], plan: Plan,
             reuse: List[np.ndarray]) -> np.ndarray:
    """An array for tile's keep: the smoothed box, the outputs and 1 on each
    side. reuse: boxes done with; one of this shape is taken from it if there
    is one (its pages are already the process's: none to fault in)."""
    shape = tuple(n - 2 * (c + h) + 2 for n, c, h in zip(source_shape, cut, plan.halo))
    for index, box in enumerate(reuse):
        if box.shape == shape:
            return reuse.pop(index)
    return np.empty(shape, np.float32)


def from_kept(kept: np.ndarray, plan: Plan, targets: Sequence[np.ndarray], *ridge: Any,
              largest_only: bool = False, solver: str = "fast") -> Any:
    """tile from the smoothed box it kept: the differences and the row kernel
    alone, with the same bits."""
    return _kernels.hessian_kept(kept, plan.divisors, list(targets), *ridge,
                                 largest_only=largest_only, solver=solver)


def trimmed(source: np.ndarray, halo: Sequence[int], plan: Plan) -> np.ndarray:
    """source, read with halo voxels on each side, cut to plan's halo."""
    cut = [h - p for h, p in zip(halo, plan.halo)]
    if not any(cut):
        return source
    view = source[tuple(slice(c, n - c) for c, n in zip(cut, source.shape))]
    return np.ascontiguousarray(view)
