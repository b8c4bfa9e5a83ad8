"""The memory budget: block shapes that fit it, and the refusals of runs
that cannot fit it or that a file's claims would blow up."""
import os

import numpy as np

from ..engine import block_shape
from .errors import Failure, UsageError


def physical_memory():
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError):
        return 4 << 30


def size_text(size):
    for unit, shift in (("G", 30), ("M", 20), ("K", 10)):
        if size >= 1 << shift:
            return "{:.1f}{}".format(size / (1 << shift), unit).replace(".0" + unit, unit)
    return str(size)


def check_reach(option, reach, shape):
    """Refuses an element or a Gaussian that reaches past the volume along an axis."""
    for axis, (r, n) in enumerate(zip(reach, shape)):
        if r > n:
            raise UsageError("{}: reaches {} voxels along {}, beyond the volume's {} (at most {})"
                             .format(option, r, "zyx"[axis], n, n))


def working_set(job, block, readers, workers=None):
    """Bytes in flight for blocks of shape block: each of workers + 1 blocks
    (default job.workers) with its halo at the operation's bytes per voxel,
    plus what the formats decode whole (a zarr chunk, a TIFF page) per reader."""
    workers = job.workers if workers is None else workers
    per_voxel = job.bytes_per_voxel + max(0, np.dtype(job.source.dtype).itemsize - 4) + \
        job.source.read_overhead
    if job.output_kind == "zarr":
        per_voxel += 4  # a chunk's encoded copy
    voxels = 1
    for b, h in zip(block, job.halo):
        voxels *= b + 2 * h
    return voxels * per_voxel * (workers + 1) + job.source.decode_unit * readers


def plan_blocks(job, budget=None, workers=None, holder=None):
    """The block shape for job within budget bytes (default job.budget) for
    workers threads (default job.workers); Failure if even the smallest
    cannot fit. holder: what holds the budget, as the refusal names it."""
    budget = job.budget if budget is None else budget
    workers = job.workers if workers is None else workers
    readers = workers + 1
    formats_share = job.source.decode_unit * readers
    per_voxel = job.bytes_per_voxel + max(0, np.dtype(job.source.dtype).itemsize - 4) + \
        job.source.read_overhead + (4 if job.output_kind == "zarr" else 0)
    block = block_shape(job.source.shape, job.halo, per_voxel,
                        max(1, budget - formats_share), workers)
    # Whether the budget, rather than the halos' share of small slabs, cuts
    # the planes: the blocks without a limit on memory are larger in a plane.
    free = block_shape(job.source.shape, job.halo, per_voxel, 1 << 62, workers)
    job.rows_by_budget = block[1] < job.source.shape[1] and block[1] * block[2] < free[1] * free[2]
    need = working_set(job, block, readers, workers)
    if need > budget:
        raise Failure("{}: {} cannot hold even the smallest block ({} x {} x {} voxels "
                      "with a halo of {} x {} x {}); it needs about {}".format(
                          job.args.input, holder or "--memory " + size_text(budget), *block,
                          *job.halo, size_text(need)))
    chunks = getattr(job.source, "chunks", None)
    if holder is not None and chunks is not None:
        block = chunk_aligned(job.source.shape, chunks, block,
                              lambda shape: working_set(job, shape, readers, workers) <= budget)
    return block


def chunk_aligned(shape, chunks, block, fits):
    """A block of whole input chunks (growing along x, then y, then z while it
    fits) in place of block, so that no chunk is read by two blocks; block
    itself where even one chunk does not fit."""
    aligned = [min(n, int(c)) for n, c in zip(shape, chunks)]
    if not fits(tuple(aligned)):
        return block
    for axis in (2, 1, 0):
        while aligned[axis] < shape[axis]:
            wider = list(aligned)
            wider[axis] = min(shape[axis], aligned[axis] + min(shape[axis], int(chunks[axis])))
            if not fits(tuple(wider)):
                return tuple(aligned)
            aligned = wider
    return tuple(aligned)


def check_space(directory, needed, shown):
    """Refuses (status 2, before any compute) a run whose outputs cannot fit
    the free space of their filesystem."""
    try:
        found = os.statvfs(directory)
    except OSError:
        return
    free = found.f_bavail * found.f_frsize
    if needed > free:
        raise UsageError("{}: needs {} of disk for its outputs, the filesystem has {} free".format(
            shown, size_text(needed), size_text(free)))


def check_writable(directory, shown):
    """Refuses (status 2, before anything is made) an output whose directory
    cannot be written: read-only, or without write and search permission."""
    if not os.access(directory, os.W_OK | os.X_OK):
        raise UsageError("{}: cannot be written: the directory {} is not writable".format(
            shown, directory))
