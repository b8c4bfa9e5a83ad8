"""Block workers and the engine that runs them.

NumPy input is cut into slabs along z, run on a pool of threads through the
kernels, which release the interpreter lock. In "valid" mode a slab's kernel
reads a view of the input with its halo and writes into the same rows of one
preallocated output, addressed with the input slab's extents: the kernel
writes only the slab's interior, so the slabs write disjoint regions and
nothing is copied. Other modes gather each padded slab into a buffer first.

Dask input becomes a graph of one task per output block. Each task gathers
its block with its halo (or padding) straight from the source blocks, each
voxel copied once, and runs the kernel on that. The tasks are module-level
picklable objects, so every dask scheduler can ship them.

Every voxel's result is the one a single whole-volume call gives: the kernels
compute each voxel from its own window in a fixed order, whatever the
extents of the array around it.
"""
import concurrent.futures
import functools
import threading

import numpy as np

from . import _kernels

# A slab below this many voxels costs more in call overhead than it computes.
SLAB_VOXELS_MIN = 1 << 15
# Slabs this small keep the buffers per thread small and make an interrupt
# take effect soon: a slab that has started runs to its end.
MOVING_SLAB_VOXELS_MAX = 1 << 21
HESSIAN_SLAB_VOXELS_MAX = 1 << 18


# --- Padding: which source voxel each padded position reads -------------------

def source_indices(n, start, stop, mode):
    """For positions start .. stop-1 along an axis of n voxels (positions below
    0 or from n on lie in the padding), the index of the voxel each one reads
    under SciPy's meaning of mode, or -1 where mode "constant" reads cval."""
    positions = np.arange(start, stop)
    if mode == "constant":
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


def axis_pieces(indices, offsets):
    """indices (from source_indices) cut into runs that each read one slice of
    one source chunk, ascending or descending, or one position repeated (a
    one-voxel slice that the copy broadcasts along the run), or are all -1.

    offsets are the chunks' start positions followed by the axis length.
    Returns ([(destination slice, chunk or None, source slice)], chunks read),
    with chunks numbered by their place in the sorted list of chunks read.
    """
    indices = [int(i) for i in indices]
    chunk_of = [int(c) for c in np.searchsorted(offsets, indices, side="right") - 1]
    runs = []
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


def gather(buffer, pieces, blocks, counts, cval):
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


# --- Running slabs on threads --------------------------------------------------

def slab_bounds(start, stop, plane_voxels, threads, largest, thinnest=1):
    """Edges of slabs cutting start .. stop: about eight per thread, so that a
    thread slowed by other programs leaves its share to the others; none larger
    than largest voxels, none thinner than thinnest planes where that leaves
    enough of them, and none so small that call overhead dominates."""
    planes = stop - start
    if planes <= 0:
        return []
    voxels = planes * max(plane_voxels, 1)
    count = max(8 * threads if threads > 1 else 1, -(-voxels // largest))
    count = min(count, max(1, voxels // SLAB_VOXELS_MIN), max(1, planes // thinnest), planes)
    return [start + planes * k // count for k in range(count + 1)]


def run_tasks(tasks, threads):
    """Run the callables, on a pool of threads when there are several.

    On an error or an interrupt (Ctrl-C) in the waiting thread, the tasks not
    yet started are cancelled and the running ones finish their slab before
    the exception goes on: no thread is left writing into the output.
    """
    if threads <= 1 or len(tasks) <= 1:
        for task in tasks:
            task()
        return
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=min(threads, len(tasks)))
    futures = [pool.submit(task) for task in tasks]
    try:
        for future in futures:
            future.result()
    except BaseException:
        for future in futures:
            future.cancel()
        raise
    finally:
        pool.shutdown(wait=True)


def float32_view(array):
    """array itself when the kernels read it in place, else a float32 copy."""
    return np.ascontiguousarray(array, np.float32)


# --- Moving filters on NumPy volumes -------------------------------------------

def moving_numpy(operation, volume, element, mode, fill, cval, threads):
    """average or variance of a NumPy volume, computed in slabs on threads."""
    shape = volume.shape
    if volume.size == 0:
        return np.full(shape, fill, np.float32)
    if mode == "valid":
        return moving_numpy_valid(operation, volume, element, fill, threads)
    return moving_numpy_padded(operation, volume, element, mode, cval, threads)


def moving_numpy_valid(operation, volume, element, fill, threads):
    shape = volume.shape
    half = [m // 2 for m in element.shape]
    if any(n < m for n, m in zip(shape, element.shape)):
        return np.full(shape, fill, np.float32)
    nz, ny, nx = shape
    rz, ry, rx = half
    kernel = getattr(_kernels, operation)
    out = np.empty(shape, np.float32)
    out[:rz] = fill
    out[nz - rz:] = fill

    def slab(start, stop):
        # The kernel sees planes start-rz .. stop+rz of the input and of the
        # output, and writes the interior of that: planes start .. stop.
        source = float32_view(volume[start - rz:stop + rz])
        kernel(source, out[start - rz:stop + rz], element)
        rows = out[start:stop]
        rows[:, :ry] = fill
        rows[:, ny - ry:] = fill
        rows[:, ry:ny - ry, :rx] = fill
        rows[:, ry:ny - ry, nx - rx:] = fill

    edges = slab_bounds(rz, nz - rz, ny * nx, threads, MOVING_SLAB_VOXELS_MAX)
    run_tasks([functools.partial(slab, a, b) for a, b in zip(edges, edges[1:])], threads)
    return out


def moving_numpy_padded(operation, volume, element, mode, cval, threads):
    shape = volume.shape
    nz, ny, nx = shape
    rz, ry, rx = [m // 2 for m in element.shape]
    kernel = getattr(_kernels, operation)
    z_indices = source_indices(nz, -rz, nz + rz, mode)
    y_pieces, _ = axis_pieces(source_indices(ny, -ry, ny + ry, mode), [0, ny])
    x_pieces, _ = axis_pieces(source_indices(nx, -rx, nx + rx, mode), [0, nx])
    out = np.empty(shape, np.float32)
    # Slabs at least as thick as their halo, so padding copies at most twice the volume.
    edges = slab_bounds(0, nz, ny * nx, threads, MOVING_SLAB_VOXELS_MAX, thinnest=max(1, 2 * rz))
    thickest = max(b - a for a, b in zip(edges, edges[1:]))
    # Each thread reuses one padded slab and one kernel output for all its slabs.
    buffers = threading.local()

    def slab(start, stop):
        if not hasattr(buffers, "padded"):
            largest = (thickest + 2 * rz, ny + 2 * ry, nx + 2 * rx)
            buffers.padded = np.empty(largest, np.float32)
            buffers.result = np.empty(largest, np.float32)
        planes = stop - start + 2 * rz
        z_pieces, _ = axis_pieces(z_indices[start:stop + 2 * rz], [0, nz])
        padded = gather(buffers.padded[:planes], (z_pieces, y_pieces, x_pieces), [volume],
                        (1, 1, 1), cval)
        result = buffers.result[:planes]
        kernel(padded, result, element)
        out[start:stop] = result[rz:rz + stop - start, ry:ry + ny, rx:rx + nx]

    run_tasks([functools.partial(slab, a, b) for a, b in zip(edges, edges[1:])], threads)
    return out


# --- Hessian eigen-analysis on NumPy volumes -----------------------------------

def hessian_numpy(components, threads):
    """The twelve eigen-results of the six read components (hzz, hyz, hyy, hxz,
    hxy, hxx, NumPy arrays of one shape), computed in slabs on threads."""
    shape = components[0].shape
    outputs = [np.empty(shape, np.float32) for _ in range(12)]

    def slab(start, stop):
        read = [float32_view(c[start:stop]) for c in components]
        hessian_kernel(read, [o[start:stop] for o in outputs])

    edges = slab_bounds(0, shape[0], shape[1] * shape[2], threads, HESSIAN_SLAB_VOXELS_MAX)
    if components[0].size:
        run_tasks([functools.partial(slab, a, b) for a, b in zip(edges, edges[1:])], threads)
    return outputs


def hessian_kernel(read, outputs):
    hzz, hyz, hyy, hxz, hxy, hxx = read
    # hzy, hzx and hyx are never read: hzz stands in for them.
    _kernels.hessian(hzz, hzz, hzz, hyz, hyy, hzz, hxz, hxy, hxx, *outputs)


def hessian_block(hzz, hyz, hyy, hxz, hxy, hxx):
    """The twelve eigen-results of one dask block, stacked along a new first axis."""
    read = [float32_view(c) for c in (hzz, hyz, hyy, hxz, hxy, hxx)]
    out = np.empty((12,) + read[0].shape, np.float32)
    if read[0].size:
        hessian_kernel(read, list(out))
    return out


# --- Moving filters on dask volumes --------------------------------------------

class AxisPlan(object):
    """One output block along one axis: the runs of source voxels its buffer
    gathers, where the block lies in the buffer, and which of its voxels the
    kernel writes (the others hold fill)."""

    def __init__(self, n, start, stop, half, mode, offsets):
        if mode == "valid":
            low, high = max(0, start - half), min(n, stop + half)
            indices = np.arange(low, high)
            self.offset = start - low
            self.written = (max(start, low + half) - start, max(0, min(stop, high - half) - start))
        else:
            indices = source_indices(n, start - half, stop + half, mode)
            self.offset = half
            self.written = (0, stop - start)
        self.pieces, self.read = axis_pieces(indices, offsets)
        self.buffer_length = len(indices)
        self.length = stop - start


class MovingBlock(object):
    """The task computing one output block of average or variance from the
    source blocks its buffer reads (in the order of the plans' lists)."""

    def __init__(self, operation, element, fill, cval, plans):
        self.operation = operation
        self.element = element
        self.fill = fill
        self.cval = cval
        self.plans = plans

    def __call__(self, blocks):
        plans = self.plans
        shape = tuple(p.buffer_length for p in plans)
        out = np.empty(shape, np.float32)
        if all(p.written[0] < p.written[1] for p in plans):
            source = gather(np.empty(shape, np.float32), [p.pieces for p in plans], blocks,
                            [len(p.read) for p in plans], self.cval)
            getattr(_kernels, self.operation)(source, out, self.element)
        block = out[tuple(slice(p.offset, p.offset + p.length) for p in plans)]
        for axis, plan in enumerate(plans):
            first, end = plan.written
            for border in (slice(0, first), slice(max(first, end), plan.length)):
                index = [slice(None)] * 3
                index[axis] = border
                block[tuple(index)] = self.fill
        return block


def moving_dask(operation, volume, element, mode, fill, cval, rechunk):
    """average or variance of a dask volume: a lazy dask array, one task per block."""
    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    half = tuple(m // 2 for m in element.shape)
    if volume.size == 0 or (mode == "valid" and
                            any(n < m for n, m in zip(volume.shape, element.shape))):
        # Nothing to read: a whole-volume call writes nothing, padding has no source.
        return da.full(volume.shape, fill, dtype=np.float32, chunks=volume.chunks)
    if rechunk:
        from ._arguments import halo_chunks
        volume = halo_chunks(volume, half)

    name = "{}-{}".format(operation, tokenize(volume, element, mode, fill, cval))
    offsets = [np.concatenate([[0], np.cumsum(c)]) for c in volume.chunks]
    axis_plans = [[AxisPlan(n, int(o[b]), int(o[b + 1]), h, mode, o) for b in range(len(c))]
                  for n, c, o, h in zip(volume.shape, volume.chunks, offsets, half)]
    source_keys = volume.__dask_keys__()
    layer = {}
    for i, pz in enumerate(axis_plans[0]):
        for j, py in enumerate(axis_plans[1]):
            for k, px in enumerate(axis_plans[2]):
                keys = [source_keys[a][b][c] for a in pz.read for b in py.read for c in px.read]
                task = MovingBlock(operation, element, fill, cval, (pz, py, px))
                layer[(name, i, j, k)] = (task, keys)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[volume])
    return da.Array(graph, name, volume.chunks, dtype=np.float32,
                    meta=np.empty((0, 0, 0), np.float32))


def hessian_dask(components):
    """The twelve eigen-results of dask components of one shape, rechunked to
    the chunks of the first, stacked along a new first axis."""
    import dask.array as da

    chunks = components[0].chunks
    read = [components[0]] + [c.rechunk(chunks) for c in components[1:]]
    stacked = da.map_blocks(hessian_block, *read, new_axis=0, chunks=((12,),) + chunks,
                            dtype=np.float32, meta=np.empty((0, 0, 0, 0), np.float32))
    return [stacked[o] for o in range(12)]
