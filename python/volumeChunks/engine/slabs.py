"""NumPy input: the computable box cut into slabs of whole planes (or runs of
rows, for planes larger than a block), run on a pool of threads. The kernels
release the interpreter lock, so the slabs compute in parallel; each writes
its own region of the preallocated results, in place where that region is
contiguous."""
from typing import Any, Callable, List, Optional, Sequence

import numpy as np

from . import boundaries, messages
from .blocks import BlockPool, as_volumes, inner_slices
from .operation import Operation, Params, Stage
from .plan import Plan, fill_outside

# A slab below this many voxels costs more in call overhead than it computes.
SLAB_VOXELS_MIN = 1 << 15


def slab_bounds(start: int, stop: int, plane_voxels: int, threads: int, largest: int,
                thinnest: int = 1) -> List[int]:
    """Edges of slabs cutting start .. stop: about eight per thread, so that a
    thread slowed by other programs leaves its share to the others; none larger
    than largest voxels, none thinner than thinnest planes where that leaves
    enough of them, and none so small that call overhead dominates. More slabs
    than threads come in a multiple of the threads, so that none waits on the
    last slab alone."""
    planes = stop - start
    if planes <= 0:
        return []
    voxels = planes * max(plane_voxels, 1)
    count = max(8 * threads if threads > 1 else 1, -(-voxels // largest))
    count = min(count, max(1, voxels // SLAB_VOXELS_MIN), max(1, planes // thinnest), planes)
    if count > threads > 1:
        count -= count % threads
    return [start + planes * k // count for k in range(count + 1)]


def tiles(box: boundaries.Box, halo: Sequence[int], threads: int,
          largest: int) -> List[boundaries.Box]:
    """The box cut into tiles of whole x rows: slabs of whole planes when a
    plane is at most largest voxels (slabs at least two halos thick where that
    keeps them within largest, so that halos do not dominate), else runs of
    rows within one plane."""
    (z0, z1), (y0, y1), (x0, x1) = box
    plane = (y1 - y0) * (x1 - x0)
    if plane <= largest:
        thinnest = max(1, min(2 * halo[0], largest // max(1, plane)))
        edges = slab_bounds(z0, z1, plane, threads, largest, thinnest)
        return [((a, b), (y0, y1), (x0, x1)) for a, b in zip(edges, edges[1:])]
    rows = max(1, largest // max(1, x1 - x0))
    return [((z, z + 1), (y, min(y + rows, y1)), (x0, x1))
            for z in range(z0, z1) for y in range(y0, y1, rows)]


def run_numpy(op: Operation, params: Params, volume: Any, mode: str, cval: Any, fill: Any,
              threads: int, progress: Optional[Callable[[str, int, int], None]] = None,
              cancelled: Optional[Callable[[], bool]] = None, hold: int = 0,
              tile_voxels: Optional[int] = None) -> List[np.ndarray]:
    """op's results for a NumPy volume (or a sequence of them, of one shape),
    computed in slabs on threads; progress(stage, done, total) after each
    slab, stage "reduce" for an operation's first pass, then "compute" (an
    operation of several stages: one count, "compute", over all its passes).
    cancelled() is asked before each slab starts: once it is true, the run
    stops after the running slabs with `Cancelled`. hold: the bytes the run
    may hold between passes; tile_voxels: the largest slab, if smaller than
    the operation's."""
    volumes = [np.asarray(v) for v in as_volumes(volume)]
    shape = volumes[0].shape
    plan = Plan(op, params)
    halo = plan.halo
    outputs = [np.empty(shape, np.float32) for _ in plan.outputs]
    box = boundaries.computable(shape, halo, mode)
    if volumes[0].size == 0:
        return outputs
    if boundaries.is_empty(box):
        raise messages.no_voxel(op, params, shape)
    messages.warn_non_finite(op, sum(messages.non_finite(v) for v in volumes))
    fill_outside(outputs, inner_slices(box, (0, 0, 0)), fill)
    parts = tiles(box, halo, threads, plan.largest if tile_voxels is None else
                  max(1, min(plan.largest, tile_voxels)))
    # The stages write into the outputs: no results are held between them.
    plan = plan.within(hold, parts)
    stages = plan.stages

    # Several stages over slabs of whole planes, padded, read one padded copy
    # of each volume, gathered once (a slab per tile, on the threads): each
    # tile's sources are then a view of whole planes of it, in every stage.
    padded = None  # type: Optional[List[np.ndarray]]
    whole_planes = all(y == (0, shape[1]) and x == (0, shape[2]) for _, y, x in parts)
    if len(stages) > 1 and mode in boundaries.PADDING_MODES and whole_planes:
        padded = [np.empty(tuple(n + 2 * h for n, h in zip(shape, halo)), np.float32)
                  for _ in volumes]

    def sources(tile):
        if padded is not None:
            (z0, z1), _, _ = tile
            return [p[z0:z1 + 2 * halo[0]] for p in padded]
        return [boundaries.region(v, tile, halo, mode, cval) for v in volumes]

    def pad(index):
        # Planes of the padded copies from this tile's first (the first
        # tile: from the top) to the next tile's first (the last: to the end).
        (z0, z1), y, x = parts[index]
        top = z0 if index else z0 - halo[0]
        bottom = z1 + (halo[0] if index == len(parts) - 1 else 0)
        for p, v in zip(padded, volumes):
            boundaries.region_into(p[top + halo[0]:bottom + halo[0]], v,
                                   ((top, bottom), y, x), (0, halo[1], halo[2]), mode, cval)

    # Several stages are one count of passes over tiles, named "compute":
    # their first passes and compute passes alternate. A task counts the
    # passes it ran.
    total = len(parts) * (1 if len(stages) == 1 else plan.passes())
    counts = {}  # type: Dict[str, int]
    kept = {}  # type: Dict[int, List[np.ndarray]]  # per tile, what its next compute takes
    partials = []  # type: List[Any]

    def first(stage: Stage, index: int, reuse: Sequence[np.ndarray] = ()) -> int:
        partial, keep = plan.first(stage, sources(parts[index]), reuse)
        partials.append(partial)
        if keep is not None:
            kept[index] = keep
        return 1

    def counter(stage: str) -> Callable[[int], None]:
        name = stage if len(stages) == 1 else "compute"

        def done(steps: int) -> None:
            counts[name] = counts.get(name, 0) + steps
            if progress is not None:
                progress(name, counts[name], total)
        return done

    with BlockPool(min(threads, len(parts)), cancelled) as pool:
        if padded is not None:
            pool.run(pad, range(len(parts)))
        if stages[0].reduces:
            pool.run(lambda index: first(stages[0], index), range(len(parts)), counter("reduce"))
        for number, stage in enumerate(stages):
            params = plan.combined(stage, partials)
            # A first pass reads the volume alone: the next stage's runs on
            # each tile right after this stage's compute pass, handed the
            # sources that compute let go of.
            following = stages[number + 1] if number + 1 < len(stages) else None
            if following is not None and not following.reduces:
                following = None
            partials[:] = []

            def work(index: int, params: Params = params, following: Any = following) -> int:
                tile = parts[index]
                taken = kept.pop(index, None)
                plan.compute(params, sources(tile) if taken is None else taken,
                             [output[inner_slices(tile, (0, 0, 0))] for output in outputs])
                return 1 if following is None else 1 + first(following, index, taken or ())

            pool.run(work, range(len(parts)), counter("compute"))
    return outputs
