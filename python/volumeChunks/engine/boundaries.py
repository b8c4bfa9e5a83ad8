"""Boundary modes: which voxels an operation can compute, and the source
region each block reads, its halo taken from the volume or from the padding
that the mode defines.

Every path of the engine (slabs on threads, the dask graph, blocks read from
files) reads through `axis_pieces` and `gather`, so a mode means the same
voxels everywhere.
"""
from typing import Any, List, Sequence, Tuple

import numpy as np

MODES = ("valid", "reflect", "nearest", "mirror", "wrap", "constant")
# The modes that extend the volume beyond its faces.
PADDING_MODES = MODES[1:]

Box = Tuple[Tuple[int, int], ...]      # (start, stop) along z, y and x


def computable(shape: Sequence[int], halo: Sequence[int], mode: str) -> Box:
    """The box of output voxels an operation computes: all of them with a
    padding mode; in "valid" those whose stencil (halo voxels on each side)
    lies inside the volume. Empty along an axis the stencil does not fit."""
    if mode != "valid":
        return tuple((0, n) for n in shape)
    return tuple((min(h, n), max(min(h, n), n - h)) for n, h in zip(shape, halo))


def is_empty(box: Box) -> bool:
    return any(low >= high for low, high in box)


def clip(box: Box, start: Sequence[int], stop: Sequence[int]) -> Box:
    """The part of box inside start .. stop."""
    return tuple((max(low, a), max(max(low, a), min(high, b)))
                 for (low, high), a, b in zip(box, start, stop))


def source_indices(n: int, start: int, stop: int, mode: str) -> np.ndarray:
    """For positions start .. stop-1 along an axis of n voxels (positions below
    0 or from n on lie in the padding), the index of the voxel each one reads
    under SciPy's meaning of mode, or -1 where mode "constant" reads cval."""
    positions = np.arange(start, stop)
    if mode in ("valid", "constant"):
        return np.where((positions >= 0) & (positions < n), positions, -1)
    if mode == "nearest":
        return np.clip(positions, 0, n - 1)
    if mode == "wrap":
        return positions % n
    if mode == "reflect":                 # d c b a | a b c d | d c b a
        period = 2 * n
        folded = positions % period
        return np.where(folded < n, folded, period - 1 - folded)
    if mode == "mirror":                  # d c b | a b c d | c b a
        if n == 1:
            return np.zeros_like(positions)
        period = 2 * n - 2
        folded = positions % period
        return np.where(folded < n, folded, period - folded)
    raise ValueError("no padding for mode {!r}".format(mode))


def axis_pieces(indices: Any, offsets: Sequence[int]) -> Tuple[List[Any], List[int]]:
    """indices (from source_indices) cut into runs that each read one slice of
    one source chunk, ascending or descending, or one position repeated (a
    one-voxel slice that the copy broadcasts along the run), or are all -1.

    offsets are the chunks' start positions followed by the axis length.
    Returns ([(destination slice, chunk or None, source slice)], chunks read),
    with chunks numbered by their place in the sorted list of chunks read.
    """
    indices = [int(i) for i in indices]
    chunk_of = [int(c) for c in np.searchsorted(offsets, indices, side="right") - 1]
    runs = []  # type: List[Any]
    i, length = 0, len(indices)
    while i < length:
        j = i + 1
        if indices[i] < 0:
            while j < length and indices[j] < 0:
                j += 1
            runs.append((slice(i, j), None, None))
            i = j
            continue
        chunk = chunk_of[i]
        step = indices[j] - indices[i] if j < length else 1
        if j < length and step in (1, 0, -1) and chunk_of[j] == chunk and indices[j] >= 0:
            while (j < length and indices[j] >= 0 and chunk_of[j] == chunk
                   and indices[j] - indices[j - 1] == step):
                j += 1
        else:
            step = 1
        first = indices[i] - int(offsets[chunk])
        if step == 0:  # "nearest" beyond an edge: one plane, repeated
            source = slice(first, first + 1)
        else:
            end = first + step * (j - i)
            source = slice(first, end if end >= 0 else None, step)
        runs.append((slice(i, j), chunk, source))
        i = j
    read = sorted(set(chunk for _, chunk, _ in runs if chunk is not None))
    place = {chunk: k for k, chunk in enumerate(read)}
    pieces = [(d, None if c is None else place[c], s) for d, c, s in runs]
    return pieces, read


def gather(buffer: np.ndarray, pieces: Sequence[Any], blocks: Sequence[Any],
           counts: Sequence[int], cval: Any) -> np.ndarray:
    """Fill buffer from the source blocks, and return it.

    pieces: per axis, the runs of axis_pieces; blocks: the source blocks
    read, z-major over the per-axis lists of chunks read, whose lengths are
    counts. Runs of -1 along any axis hold cval.
    """
    ny, nx = counts[1], counts[2]
    for dz, cz, sz in pieces[0]:
        for dy, cy, sy in pieces[1]:
            for dx, cx, sx in pieces[2]:
                if cz is None or cy is None or cx is None:
                    buffer[dz, dy, dx] = cval
                else:
                    buffer[dz, dy, dx] = blocks[(cz * ny + cy) * nx + cx][sz, sy, sx]
    return buffer


class Ascending(object):
    """A source read only with ascending slices (a file's reader): a slice of
    negative step is read ascending and reversed here."""

    def __init__(self, source: Any) -> None:
        self.source = source
        self.shape = tuple(int(n) for n in source.shape)

    def __getitem__(self, index: Tuple[slice, slice, slice]) -> np.ndarray:
        read, flip = [], []
        for part in index:
            if part.step is not None and part.step < 0:
                # first, first - 1, ..., down to stop + 1 (stop None: to 0)
                low = -1 if part.stop is None else part.stop
                read.append(slice(low + 1, part.start + 1))
                flip.append(slice(None, None, -1))
            else:
                read.append(part)
                flip.append(slice(None))
        return np.asarray(self.source[tuple(read)])[tuple(flip)]


def region(volume: Any, box: Box, halo: Sequence[int], mode: str, cval: Any) -> np.ndarray:
    """The source an operation reads for the output voxels of box: the box
    widened by halo on each side, as a float32 C-contiguous array. Inside
    the volume a float32 source is read without a copy where its layout
    allows; beyond the faces the mode's padding is gathered."""
    ranges = [(a - h, b + h) for (a, b), h in zip(box, halo)]
    if all(0 <= a and b <= n for (a, b), n in zip(ranges, volume.shape)):
        return np.ascontiguousarray(volume[tuple(slice(a, b) for a, b in ranges)], np.float32)
    return region_into(np.empty(tuple(b - a for a, b in ranges), np.float32), volume, box, halo,
                       mode, cval)


def region_into(buffer: np.ndarray, volume: Any, box: Box, halo: Sequence[int], mode: str,
                cval: Any) -> np.ndarray:
    """region's values gathered into buffer (float32, of its shape)."""
    pieces = [axis_pieces(source_indices(n, a - h, b + h, mode), [0, n])[0]
              for (a, b), h, n in zip(box, halo, volume.shape)]
    return gather(buffer, pieces, [volume], (1, 1, 1), cval)
