"""Gaussian smoothing, second derivatives and the eigen-analysis of the Hessian,
tile by tile.

Every output voxel depends only on the input values inside its stencil (the
Gaussian's radius plus one voxel for the differences) and on a fixed sequence
of float32 operations: three moving averages with 1-D Gaussian elements, then
central differences, then the module's eigen-solver. So the results have the
same bits for any tiling, dask chunking and number of threads.
"""
import functools
import math
from typing import Any, Callable, List, Optional, Sequence, Tuple, Union

import numpy as np

import dask.array as da

from . import _arguments, _blocks
from ._results import HessianEigenvalues, HessianResult
from . import _kernels

# The Gaussian element reaches TRUNCATE standard deviations, as in scipy.ndimage.
TRUNCATE = 4.0
# Output voxels per tile: small enough that a tile's working arrays stay a few
# MB, large enough that the halo planes do not dominate.
TILE_VOXELS = 1 << 17
# Threads for NumPy input; None means one per available core.
THREADS = None  # type: Optional[int]

Box = Sequence[Tuple[int, int]]     # (start, stop) along z, y and x


class Plan(object):
    """What every tile needs: the three 1-D Gaussian elements, the halo, the
    divisors of the differences and the fill value. Built once per call, after
    the arguments are checked; it travels to dask workers with the blocks."""

    def __init__(self, function: str, sigma: Any, spacing: Any, fill: Any, vectors: bool) -> None:
        self.spacing = _arguments.per_axis(function, "spacing", spacing)
        sigma = _arguments.per_axis(function, "sigma", sigma)
        self.sigma = sigma
        self.sigma_voxels = tuple(s / d for s, d in zip(sigma, self.spacing))
        self.radius = tuple(int(TRUNCATE * s + 0.5) for s in self.sigma_voxels)
        self.halo = tuple(r + 1 for r in self.radius)
        self.elements = tuple(gaussian_element(s, r, axis) for axis, (s, r)
                              in enumerate(zip(self.sigma_voxels, self.radius)))
        dz, dy, dx = self.spacing
        self.second = tuple(np.float32(d * d) for d in (dz, dy, dx))
        self.mixed = tuple(np.float32(4.0 * a * b) for a, b in ((dz, dy), (dz, dx), (dy, dx)))
        self.fill = _arguments.real_number(function, "fill", fill)
        self.vectors = bool(vectors)


def gaussian_element(sigma: float, radius: int, axis: int) -> np.ndarray:
    """A 1-D Gaussian of standard deviation sigma voxels along one axis, as a
    3-D element; the moving average divides by its own weight sum."""
    offsets = np.arange(-radius, radius + 1, dtype=np.float64)
    weights = np.exp(-0.5 * (offsets / sigma) ** 2).astype(np.float32)
    shape = [1, 1, 1]
    shape[axis] = 2 * radius + 1
    return weights.reshape(shape)


def thread_count() -> int:
    return THREADS if THREADS is not None else _arguments.thread_count("volumeChunks", None)


def run_all(work: Callable[[Any], None], items: Sequence[Any], threads: int) -> None:
    """work(item) for every item, on up to threads threads (see _blocks.run_tasks)."""
    _blocks.run_tasks([functools.partial(work, item) for item in items], threads)


# --- boundary modes -------------------------------------------------------

def source_block(volume: Any, ranges: Sequence[Tuple[int, int]], mode: str) -> np.ndarray:
    """volume[ranges] as a float32 C-contiguous array, positions outside the
    volume taken by the boundary mode. Inside the volume no copy is made when
    the volume already is float32 and the block contiguous; outside, the block
    is assembled from slices of the volume (a few per axis)."""
    if all(0 <= a and b <= n for (a, b), n in zip(ranges, volume.shape)):
        block = volume[tuple(slice(a, b) for a, b in ranges)]
        return np.ascontiguousarray(block, dtype=np.float32)
    pieces = [_blocks.axis_pieces(_blocks.source_indices(n, a, b, mode), [0, n])[0]
              for (a, b), n in zip(ranges, volume.shape)]
    block = np.empty(tuple(b - a for a, b in ranges), np.float32)
    return _blocks.gather(block, pieces, [volume], (1, 1, 1), 0.0)


def padded(volume: da.Array, halo: Sequence[int], mode: str) -> da.Array:
    """A dask volume extended by halo voxels on each side along each axis,
    by the boundary mode."""
    for axis, h in enumerate(halo):
        n = volume.shape[axis]
        pieces = []
        for start, stop in ((-h, 0), (n, n + h)):
            if mode == "constant":
                shape = list(volume.shape)
                shape[axis] = h
                pieces.append(da.zeros(shape, dtype=volume.dtype, chunks=-1))
            else:
                take = [slice(None)] * 3  # type: List[Any]
                take[axis] = _blocks.source_indices(n, start, stop, mode)
                pieces.append(volume[tuple(take)])
        volume = da.concatenate([pieces[0], volume, pieces[1]], axis=axis)
    return volume


# --- one tile -------------------------------------------------------------

def smoothed(source: np.ndarray, plan: Plan) -> np.ndarray:
    """The Gaussian-smoothed source, separably along z, y and x; returns the
    view where all three passes are defined (the source less the radius on
    each side)."""
    rz, ry, rx = plan.radius
    first = np.empty_like(source)
    _kernels.average(source, first, plan.elements[0])
    first = first[rz:source.shape[0] - rz]        # whole planes: still contiguous
    second = np.empty_like(first)
    _kernels.average(first, second, plan.elements[1])
    _kernels.average(second, first, plan.elements[2])
    return first[:, ry:first.shape[1] - ry, rx:first.shape[2] - rx]


def second_derivatives(smooth: np.ndarray, plan: Plan, fields: Sequence[np.ndarray]) -> None:
    """Central second differences of smooth (one voxel of margin on each side)
    into fields hzz, hyz, hyy, hxz, hxy, hxx, in float32 and a fixed order:
    ((f[+1] - f[0]) - (f[0] - f[-1])) / d^2 and
    ((f[+a+b] - f[+a-b]) - (f[-a+b] - f[-a-b])) / (4 da db)."""
    nz, ny, nx = smooth.shape

    def shifted(step):
        dz, dy, dx = step
        return smooth[1 + dz:nz - 1 + dz, 1 + dy:ny - 1 + dy, 1 + dx:nx - 1 + dx]

    unit = ((1, 0, 0), (0, 1, 0), (0, 0, 1))
    centre = shifted((0, 0, 0))
    scratch = np.empty(centre.shape, np.float32)
    hzz, hyz, hyy, hxz, hxy, hxx = fields
    for out, axis in ((hzz, 0), (hyy, 1), (hxx, 2)):
        up = shifted(unit[axis])
        down = shifted(tuple(-s for s in unit[axis]))
        np.subtract(up, centre, out=out)
        np.subtract(centre, down, out=scratch)
        np.subtract(out, scratch, out=out)
        np.divide(out, plan.second[axis], out=out)
    for out, (a, b), divisor in ((hyz, (0, 1), plan.mixed[0]), (hxz, (0, 2), plan.mixed[1]),
                                 (hxy, (1, 2), plan.mixed[2])):
        def step(sa, sb):
            return tuple(sa * unit[a][i] + sb * unit[b][i] for i in range(3))
        np.subtract(shifted(step(1, 1)), shifted(step(1, -1)), out=out)
        np.subtract(shifted(step(-1, 1)), shifted(step(-1, -1)), out=scratch)
        np.subtract(out, scratch, out=out)
        np.divide(out, divisor, out=out)


def tile_eigen(volume: Any, mode: str, plan: Plan, offset: Sequence[int], origin: Sequence[int],
               shape: Sequence[int], computed: Box, targets: Sequence[np.ndarray]) -> None:
    """The twelve eigen-results of one tile into targets (float32, C-contiguous,
    of the tile's shape). The tile starts at origin in output coordinates;
    output voxel p reads the volume around p + offset. Voxels of the tile
    outside the box computed get the eigen-results of a zero matrix."""
    ranges = [(c0 + o - h, c1 + o + h) for (c0, c1), o, h in zip(computed, offset, plan.halo)]
    smooth = smoothed(source_block(volume, ranges, mode), plan)
    inner = box_in_tile(computed, origin)
    whole = all(c0 == t and c1 == t + n for (c0, c1), t, n in zip(computed, origin, shape))
    make = np.empty if whole else np.zeros
    fields = [make(shape, np.float32) for _ in range(6)]
    second_derivatives(smooth, plan, [field[inner] for field in fields])
    del smooth
    _blocks.hessian_kernel(fields, targets)


def fill_outside(arrays: Sequence[np.ndarray], inner: Sequence[slice], fill: Any) -> None:
    """Sets every voxel of the arrays outside the box inner to fill."""
    for axis, part in enumerate(inner):
        for side in (slice(0, part.start), slice(part.stop, None)):
            where = (slice(None),) * axis + (side,)
            for array in arrays:
                array[where] = fill


def computable(n_out: int, n_in: int, offset: int, halo: int, mode: str) -> Tuple[int, int]:
    """Output positions along one axis whose stencil is defined: all of them
    with a boundary mode, those whose stencil lies inside the volume for "valid"."""
    if mode != "valid":
        return 0, n_out
    low = max(0, halo - offset)
    high = min(n_out, n_in - halo - offset)
    return low, max(low, high)


def tiles(shape: Sequence[int], bounds: Box,
          tile_voxels: int) -> List[Tuple[Tuple[int, int, int], Tuple[int, int, int], Box]]:
    """Tiles of whole x rows over the box bounds of an output of the given
    shape, as (origin, tile shape, box computed): whole planes when a plane is
    small enough, otherwise runs of rows within the bounds."""
    nz, ny, nx = shape
    (zlo, zhi), (ylo, yhi), xrange = bounds
    if ny * nx <= tile_voxels:
        depth = max(1, tile_voxels // max(1, ny * nx))
        spans = [(z, min(z + depth, zhi), 0, ny) for z in range(zlo, zhi, depth)]
    else:
        rows = max(1, tile_voxels // max(1, nx))
        spans = [(z, z + 1, y, min(y + rows, yhi)) for z in range(zlo, zhi)
                 for y in range(ylo, yhi, rows)]
    return [((z0, y0, 0), (z1 - z0, y1 - y0, nx), ((z0, z1), (max(y0, ylo), min(y1, yhi)), xrange))
            for z0, z1, y0, y1 in spans]


def tile_slices(origin: Sequence[int], shape: Sequence[int]) -> Tuple[slice, ...]:
    return tuple(slice(o, o + n) for o, n in zip(origin, shape))


def box_in_tile(computed: Box, origin: Sequence[int]) -> Tuple[slice, ...]:
    return tuple(slice(c0 - o, c1 - o) for (c0, c1), o in zip(computed, origin))


def eigen_into(volume: Any, mode: str, plan: Plan, offset: Sequence[int],
               outputs: Sequence[np.ndarray], threads: int) -> None:
    """Fills outputs (3 eigenvalue or all 12 arrays, float32, C-contiguous,
    one shape) tile by tile: output voxel p reads the volume around p + offset,
    and voxels whose stencil is undefined get plan.fill."""
    shape = outputs[0].shape
    bounds = tuple(computable(n, m, o, h, mode) for n, m, o, h
                   in zip(shape, volume.shape, offset, plan.halo))
    if any(low == high for low, high in bounds):
        for output in outputs:
            output[...] = plan.fill
        return
    tile_list = tiles(shape, bounds, TILE_VOXELS)
    whole_planes = tile_list[0][1][1] == shape[1]
    (zlo, zhi), (ylo, yhi), _ = bounds
    for output in outputs:
        output[:zlo] = plan.fill
        output[zhi:] = plan.fill
        if not whole_planes:
            output[:, :ylo] = plan.fill
            output[:, yhi:] = plan.fill

    def work(tile):
        origin, tile_shape, computed = tile
        where = tile_slices(origin, tile_shape)
        # Whole planes of an output are contiguous: the solver writes them in place.
        targets = [output[where] if whole_planes else np.empty(tile_shape, np.float32)
                   for output in outputs]
        targets += [np.empty(tile_shape, np.float32) for _ in range(12 - len(outputs))]
        tile_eigen(volume, mode, plan, offset, origin, tile_shape, computed, targets)
        fill_outside(targets[:len(outputs)], box_in_tile(computed, origin), plan.fill)
        if not whole_planes:
            for output, target in zip(outputs, targets):
                output[where] = target

    run_all(work, tile_list, threads)


def eigen_block(block: np.ndarray, plan: Plan, count: int, block_info: Any = None) -> np.ndarray:
    """One dask block with its halo (none at the volume's faces) -> the first
    count eigen-results of its chunk, stacked along a new first axis."""
    location = block_info[0]["chunk-location"]
    shape = tuple(block_info[None]["chunk-shape"][1:])
    offset = tuple(0 if index == 0 else h for index, h in zip(location, plan.halo))
    stacked = np.empty((count,) + shape, np.float32)
    eigen_into(block, "valid", plan, offset, list(stacked), threads=1)
    return stacked


def eigen_lazy(function: str, volume: Any, mode: str, plan: Plan, count: int) -> List[da.Array]:
    """The first count eigen-results of a dask volume, as lazy arrays chunked
    like the volume (blocks thinner than the halo merged with a neighbour)."""
    volume = _arguments.dask_volume(function, "volume", volume)
    shape = volume.shape
    halo = plan.halo
    if mode == "valid" and any(n < 2 * h + 1 for n, h in zip(shape, halo)):
        return [da.full(shape, plan.fill, dtype=np.float32, chunks=volume.chunks)
                for _ in range(count)]
    if mode != "valid":
        volume = padded(volume, halo, mode)
    volume = volume.rechunk(tuple(_arguments.merged_chunks(chunks, h)
                                  for chunks, h in zip(volume.chunks, halo)))
    overlapped = da.overlap.overlap(volume, depth=dict(enumerate(halo)), boundary="none")
    stacked = da.map_blocks(eigen_block, overlapped, plan=plan, count=count, new_axis=0,
                            chunks=((count,),) + volume.chunks, dtype=np.float32,
                            meta=np.empty((0, 0, 0, 0), np.float32))
    if mode != "valid":
        stacked = stacked[(slice(None),) + tuple(slice(h, h + n) for h, n in zip(halo, shape))]
    return [stacked[i] for i in range(count)]


def hessian_eigen(volume: Any, sigma: Union[float, Sequence[float]], *,
                  spacing: Union[float, Sequence[float]] = (1, 1, 1), mode: str = "valid",
                  fill: float = math.nan, vectors: bool = True
                  ) -> Union[HessianResult, HessianEigenvalues]:
    """Eigenvalues and unit eigenvectors of the Hessian of a Gaussian-smoothed volume.

    The volume is smoothed by a Gaussian of standard deviation ``sigma`` in
    physical units (``sigma / spacing`` voxels along each axis, reaching 4
    standard deviations), separably along z, y and x by moving averages with
    1-D Gaussian elements. Its second derivatives are then taken by central
    differences, divided by the spacings, and the symmetric 3x3 matrix they
    form at each voxel is solved by the module's eigen-solver.

    Parameters
    ----------
    volume : array_like or dask.array.Array
        A 3-D volume (z, y, x) of real numbers, read as float32.
    sigma : float or sequence of 3 floats
        The Gaussian's standard deviation, in the units of ``spacing``; one
        value for all axes or one per axis.
    spacing : float or sequence of 3 floats, optional
        The voxel size along z, y and x.
    mode : {"valid", "reflect", "nearest", "mirror", "wrap", "constant"}, optional
        "valid" computes only the voxels whose whole stencil (the Gaussian's
        radius plus one voxel) lies inside the volume and sets the others to
        ``fill``. The other modes extend the volume beyond its faces with
        scipy.ndimage's meaning of each name ("constant" with zeros), so every
        voxel is computed.
    fill : float, optional
        The value of voxels not computed in the "valid" mode.
    vectors : bool, optional
        Also return the eigenvectors. When False only the three eigenvalue
        arrays are returned; the vectors exist only for one tile at a time.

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
    mode = _arguments.check_mode(function, mode)
    plan = Plan(function, sigma, spacing, fill, vectors)
    count = 12 if plan.vectors else 3
    result_type = HessianResult if plan.vectors else HessianEigenvalues
    if isinstance(volume, da.Array):
        return result_type(*eigen_lazy(function, volume, mode, plan, count))
    volume = _arguments.numpy_volume(function, "volume", volume)
    outputs = [np.empty(volume.shape, np.float32) for _ in range(count)]
    eigen_into(volume, mode, plan, (0, 0, 0), outputs, thread_count())
    return result_type(*outputs)
