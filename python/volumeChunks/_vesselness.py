"""Multiscale vesselness: the tubularity of a volume's Hessian at several
Gaussian scales, kept as a running maximum over the scales.

Per scale the Hessian's eigenvalues come from the tiles of _hessian_eigen,
scaled by sigma^2, and are turned into the response by float32 element-wise
operations in a fixed order, so the result has the same bits for any tiling,
dask chunking and number of threads. The default gamma is a maximum over the
whole volume, which does not depend on the order of the voxels either.
"""
import math
from typing import Any, List, Optional, Sequence, Tuple, Union

import numpy as np

import dask.array as da

from . import _arguments
from ._hessian_eigen import (Plan, box_in_tile, padded, run_all, thread_count, tile_eigen,
                             tile_slices, tiles)
from . import _hessian_eigen
from ._results import VesselnessResult


class Measure(object):
    """The constants of the response, checked once per call."""

    def __init__(self, function: str, sigmas: Any, black_ridges: bool, alpha: Any, beta: Any,
                 gamma: Any, spacing: Any) -> None:
        values = np.atleast_1d(np.asarray(sigmas))
        if values.ndim != 1 or values.size == 0 or values.dtype.kind not in "iuf":
            raise TypeError("{}: sigmas must be a number or a non-empty sequence of numbers, "
                            "got {!r}".format(function, sigmas))
        self.sigmas = [float(s) for s in values]
        if not all(math.isfinite(s) and s > 0 for s in self.sigmas):
            raise ValueError("{}: sigmas must be positive and finite, got {}".format(
                function, self.sigmas))
        self.plans = [Plan(function, s, spacing, 0.0, True) for s in self.sigmas]
        self.halo = tuple(max(plan.halo[axis] for plan in self.plans) for axis in range(3))
        self.black_ridges = bool(black_ridges)
        self.plate = np.float32(2.0 * positive(function, "alpha", alpha) ** 2)
        self.blob = np.float32(2.0 * positive(function, "beta", beta) ** 2)
        self.gamma = None if gamma is None else positive(function, "gamma", gamma)


def positive(function: str, name: str, value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or np.asarray(value).dtype.kind not in "iuf" \
            or np.ndim(value) != 0:
        raise TypeError("{}: {} must be a number, got {!r}".format(function, name, value))
    value = float(value)
    if not (math.isfinite(value) and value > 0):
        raise ValueError("{}: {} must be positive and finite, got {!r}".format(
            function, name, value))
    return value


def structure_divisor(gamma: float) -> np.float32:
    """2 gamma^2, the divisor of S^2 in the structure term."""
    return np.float32(2.0 * gamma * gamma)


def default_gamma(largest_s2: float) -> float:
    """Half the largest S at one scale, from the largest S^2; 1 for a flat volume."""
    gamma = math.sqrt(float(largest_s2)) / 2.0
    return gamma if gamma > 0 else 1.0


def default_divisors(largest_s2: np.ndarray) -> np.ndarray:
    """2 gamma^2 per scale for the default gamma, from each scale's largest S^2."""
    return np.array([structure_divisor(default_gamma(v)) for v in largest_s2], np.float32)


def by_magnitude(values: Sequence[np.ndarray]
                 ) -> Tuple[List[np.ndarray], List[np.ndarray], List[np.ndarray]]:
    """The eigenvalues A >= B >= C sorted by magnitude, |l1| <= |l2| <= |l3|:
    the magnitudes, the signed l2 and l3, and which of A, B, C is l1, as the
    masks (B is l1, C is l3): l1 is B, else A where C is l3, else C.

    As B lies between A and C, l3 is A or C (C on a tie), and l1 is the smaller
    in magnitude of B and the other one (B on a tie)."""
    a, b, c = values
    magnitude_a, magnitude_b, magnitude_c = np.abs(a), np.abs(b), np.abs(c)
    c_largest = magnitude_c >= magnitude_a
    l3 = np.where(c_largest, c, a)
    other = np.where(c_largest, a, c)
    magnitude_3 = np.maximum(magnitude_a, magnitude_c)
    magnitude_other = np.minimum(magnitude_a, magnitude_c)
    b_smallest = magnitude_b <= magnitude_other
    l2 = np.where(b_smallest, other, b)
    magnitudes = [np.minimum(magnitude_b, magnitude_other),
                  np.maximum(magnitude_b, magnitude_other), magnitude_3]
    return magnitudes, [l2, l3], [b_smallest, c_largest]


def scale_terms(eigen: Sequence[np.ndarray], measure: Measure,
                sigma: float) -> Tuple[np.ndarray, np.ndarray, List[np.ndarray]]:
    """From one tile's twelve eigen-results at one scale: the product of the
    plate and blob terms (zero where l2 and l3 lack the ridges' sign), S^2 of
    the sigma^2-scaled eigenvalues, and which eigenvector belongs to l1."""
    scale = np.float32(sigma * sigma)
    values = [v * scale for v in eigen[:3]]
    (a1, a2, a3), (l2, l3), which = by_magnitude(values)
    if measure.black_ridges:         # dark tubes: the intensity rises across them
        sign = (l2 > 0) & (l3 > 0)
    else:
        sign = (l2 < 0) & (l3 < 0)
    with np.errstate(divide="ignore", invalid="ignore"):
        ra = a2 / a3
        rb = a1 / np.sqrt(a2 * a3)
    terms = np.float32(1.0) - np.exp(-(ra * ra) / measure.plate)
    terms *= np.exp(-(rb * rb) / measure.blob)
    terms[~sign] = 0.0
    s2 = values[0] * values[0]
    s2 += values[1] * values[1]
    s2 += values[2] * values[2]
    return terms, s2, which


def response(terms: np.ndarray, s2: np.ndarray, divisor: np.float32) -> np.ndarray:
    """terms * (1 - exp(-S^2 / 2 gamma^2))."""
    structure = np.float32(1.0) - np.exp(-s2 / divisor)
    return terms * structure


def l1_vector(eigen: Sequence[np.ndarray], which: Sequence[np.ndarray]) -> List[np.ndarray]:
    """The (z, y, x) components of l1's unit eigenvector, from by_magnitude's masks."""
    b_smallest, c_largest = which
    return [np.where(b_smallest, eigen[6 + axis], np.where(c_largest, eigen[3 + axis],
                                                          eigen[9 + axis]))
            for axis in range(3)]


class Running(object):
    """The running maximum over scales, with the winning scale and direction."""

    def __init__(self, shape: Sequence[int], directions: bool) -> None:
        self.best = np.zeros(shape, np.float32)
        self.extra = [np.zeros(shape, np.float32) for _ in range(4 if directions else 0)]

    def update(self, where: Tuple[slice, ...], first: bool, value: np.ndarray, sigma: float,
               vector: Optional[Sequence[np.ndarray]]) -> None:
        """Voxels in where take this scale's value when it is larger than the
        best so far (the first scale always); ties keep the earlier scale."""
        best = self.best[where]
        mask = None if first else value > best
        np.copyto(best, value, where=True if mask is None else mask)
        if self.extra:
            parts = [np.float32(sigma)] + list(vector or [])  # type: List[Any]
            for target, part in zip(self.extra, parts):
                np.copyto(target[where], part, where=True if mask is None else mask)

    def result(self, directions: bool) -> Union[np.ndarray, VesselnessResult]:
        return VesselnessResult(self.best, *self.extra) if directions else self.best


def vesselness_numpy(volume: np.ndarray, mode: str, measure: Measure, directions: bool,
                     threads: int) -> Union[np.ndarray, VesselnessResult]:
    shape = volume.shape
    tile_list = tiles(shape, tuple((0, n) for n in shape), _hessian_eigen.TILE_VOXELS)
    running = Running(shape, directions)

    def eigen_of(plan, tile):
        origin, tile_shape, computed = tile
        eigen = [np.empty(tile_shape, np.float32) for _ in range(12)]
        tile_eigen(volume, mode, plan, (0, 0, 0), origin, tile_shape, computed, eigen)
        return eigen

    for index, (sigma, plan) in enumerate(zip(measure.sigmas, measure.plans)):
        first = index == 0
        if measure.gamma is not None:
            divisor = structure_divisor(measure.gamma)

            def one_pass(tile):
                eigen = eigen_of(plan, tile)
                terms, s2, which = scale_terms(eigen, measure, sigma)
                vector = l1_vector(eigen, which) if directions else None
                running.update(tile_slices(*tile[:2]), first, response(terms, s2, divisor),
                               sigma, vector)
            run_all(one_pass, tile_list, threads)
            continue
        # gamma from the largest S of this scale: keep the terms, S^2 and the
        # direction of every voxel until the whole volume has been seen.
        kept = [np.empty(shape, np.float32) for _ in range(2)]
        kept += [np.empty(shape, np.float32) for _ in range(3 if directions else 0)]

        def first_pass(tile):
            eigen = eigen_of(plan, tile)
            terms, s2, which = scale_terms(eigen, measure, sigma)
            parts = [terms, s2] + (l1_vector(eigen, which) if directions else [])
            where = tile_slices(*tile[:2])
            for target, part in zip(kept, parts):
                target[where] = part
        run_all(first_pass, tile_list, threads)
        divisor = structure_divisor(default_gamma(kept[1].max()))

        def second_pass(tile):
            where = tile_slices(*tile[:2])
            value = response(kept[0][where], kept[1][where], divisor)
            running.update(where, first, value, sigma, [k[where] for k in kept[2:]])
        run_all(second_pass, tile_list, threads)
        del kept
    return running.result(directions)


def block_scales(block: np.ndarray, measure: Measure, mode: str, shape: Sequence[int], layout: Any,
                 divisors: Any, count: int, block_info: Any = None) -> np.ndarray:
    """One dask block of the padded volume (chunks layout) with its halo -> per scale the
    largest S^2 of its voxels (divisors None), or the response stacked with
    the best sigma and direction (count arrays)."""
    location = block_info[0]["chunk-location"]
    start = [sum(sizes[:index]) for sizes, index in zip(layout, location)]
    chunk = tuple(sizes[index] for sizes, index in zip(layout, location))
    offset = tuple(0 if index == 0 else h for index, h in zip(location, measure.halo))
    # Only voxels of the volume itself are computed, not those of its padding.
    computed = tuple((min(max(h - a, 0), n), min(max(h + size - a, 0), n))
                     for a, h, size, n in zip(start, measure.halo, shape, chunk))
    if divisors is None:
        out = np.zeros((len(measure.sigmas), 1, 1, 1), np.float32)
    else:
        out = np.zeros((count,) + chunk, np.float32)
    if any(low == high for low, high in computed):
        return out
    origin = tuple(low for low, _ in computed)
    tile_shape = tuple(high - low for low, high in computed)
    where = tile_slices(origin, tile_shape)
    running = Running(tile_shape, count > 1)
    for index, (sigma, plan) in enumerate(zip(measure.sigmas, measure.plans)):
        eigen = [np.empty(tile_shape, np.float32) for _ in range(12)]
        tile_eigen(block, mode, plan, offset, origin, tile_shape, computed, eigen)
        terms, s2, which = scale_terms(eigen, measure, sigma)
        if divisors is None:
            out[index] = s2.max()
            continue
        running.update((slice(None),) * 3, index == 0, response(terms, s2, divisors[index]),
                       sigma, l1_vector(eigen, which) if count > 1 else None)
    if divisors is not None:
        for target, part in zip(out, [running.best] + running.extra):
            target[where] = part
    return out


def vesselness_lazy(function: str, volume: Any, mode: str, measure: Measure,
                    directions: bool) -> Union[da.Array, VesselnessResult]:
    volume = _arguments.dask_volume(function, "volume", volume)
    shape = volume.shape
    halo = measure.halo
    extended = padded(volume, halo, mode)
    extended = extended.rechunk(tuple(_arguments.merged_chunks(chunks, h)
                                      for chunks, h in zip(extended.chunks, halo)))
    overlapped = da.overlap.overlap(extended, depth=dict(enumerate(halo)), boundary="none")
    count = 5 if directions else 1
    common = dict(measure=measure, mode="valid", shape=shape, layout=extended.chunks,
                  count=count, dtype=np.float32,
                  new_axis=0, meta=np.empty((0, 0, 0, 0), np.float32))
    if measure.gamma is None:
        # The largest S^2 per scale over the volume: each block's, then their maximum.
        maxima = da.map_blocks(block_scales, overlapped, divisors=None,
                               chunks=((len(measure.sigmas),),)
                               + tuple((1,) * len(c) for c in extended.chunks), **common)
        divisors = maxima.max(axis=(1, 2, 3)).map_blocks(default_divisors, dtype=np.float32)
    else:
        divisors = np.full(len(measure.sigmas), structure_divisor(measure.gamma), np.float32)
    stacked = da.map_blocks(block_scales, overlapped, divisors=divisors,
                            chunks=((count,),) + extended.chunks, **common)
    stacked = stacked[(slice(None),) + tuple(slice(h, h + n) for h, n in zip(halo, shape))]
    if directions:
        return VesselnessResult(*(stacked[i] for i in range(count)))
    return stacked[0]


def vesselness(volume: Any, sigmas: Sequence[float], *, black_ridges: bool = True,
               alpha: float = 0.5, beta: float = 0.5, gamma: Optional[float] = None,
               spacing: Union[float, Sequence[float]] = (1, 1, 1), mode: str = "reflect",
               directions: bool = False) -> Union[np.ndarray, da.Array, VesselnessResult]:
    """Multiscale vesselness (tubularity) of a 3-D volume.

    At each scale sigma the Hessian of the volume smoothed by a Gaussian of
    standard deviation sigma (as in `hessian_eigen`) is multiplied by sigma^2,
    so that responses at different scales compare, and its eigenvalues are
    sorted by magnitude, ``|l1| <= |l2| <= |l3|``. The response is zero unless
    l2 and l3 have the sign of the ridges sought; otherwise, with
    ``Ra = |l2| / |l3|``, ``Rb = |l1| / sqrt(|l2 l3|)`` and
    ``S = sqrt(l1^2 + l2^2 + l3^2)``, it is ``(1 - exp(-Ra^2 / 2 alpha^2))
    exp(-Rb^2 / 2 beta^2) (1 - exp(-S^2 / 2 gamma^2))``. The result is the
    maximum over the scales.

    Parameters
    ----------
    volume : array_like or dask.array.Array
        A 3-D volume (z, y, x) of real numbers, read as float32.
    sigmas : sequence of floats
        The scales: Gaussian standard deviations in the units of ``spacing``,
        about the radii of the vessels sought.
    black_ridges : bool, optional
        True finds dark vessels on a bright background (l2, l3 > 0), False
        bright vessels on a dark background (l2, l3 < 0).
    alpha, beta : float, optional
        The sensitivity to Ra (plate against line) and to Rb (blob against line).
    gamma : float, optional
        The sensitivity to S (structure against noise). None takes, at each
        scale, half the largest S over the whole volume.
    spacing : float or sequence of 3 floats, optional
        The voxel size along z, y and x.
    mode : {"reflect", "nearest", "mirror", "wrap", "constant"}, optional
        How the volume extends beyond its faces, with scipy.ndimage's meaning
        of each name ("constant" with zeros).
    directions : bool, optional
        Also return, per voxel, the scale whose response was largest and the
        unit direction of the vessel there (the eigenvector of l1).

    Returns
    -------
    numpy.ndarray, dask.array.Array or VesselnessResult
        The float32 response, in [0, 1), of the volume's shape; with
        ``directions`` a VesselnessResult ``(vesselness, sigma, dz, dy, dx)``,
        the direction's sign arbitrary. NumPy input gives NumPy arrays,
        computed on all cores; dask input gives lazy dask arrays. The bits do
        not depend on the chunks or the threads. With ``gamma=None`` dask input
        computes each scale twice (first for gamma), so that its memory stays
        bounded by blocks.

    Examples
    --------
    >>> import numpy as np, volumeChunks
    >>> z, y, x = np.mgrid[:32, :32, :32]
    >>> tube = np.exp(-((y - 16.0) ** 2 + (x - 16.0) ** 2) / 8.0)   # bright, along z
    >>> found = volumeChunks.vesselness(tube, [1, 2, 3], black_ridges=False, directions=True)
    >>> round(float(found.vesselness[16, 16, 16]), 2), float(found.sigma[16, 16, 16])
    (0.75, 1.0)
    >>> [round(abs(float(d[16, 16, 16])), 3) for d in found[2:]]
    [1.0, 0.0, 0.0]
    """
    function = "volumeChunks.vesselness"
    mode = _arguments.check_mode(function, mode, _arguments.PADDING_MODES)
    measure = Measure(function, sigmas, black_ridges, alpha, beta, gamma, spacing)
    directions = bool(directions)
    if isinstance(volume, da.Array):
        return vesselness_lazy(function, volume, mode, measure, directions)
    volume = _arguments.numpy_volume(function, "volume", volume)
    return vesselness_numpy(volume, mode, measure, directions, thread_count())
