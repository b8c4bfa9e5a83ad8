"""Volumes larger than memory, without dask: blocks read from a source with
their halo, computed on threads and written to targets, a few at a time, so
that the working memory stays within the blocks in flight."""
import threading
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple  # noqa: F401

import numpy as np

from . import boundaries, messages
from .blocks import inner_slices, run_blocks
from .operation import Operation, Params, Stage
from .plan import Plan, block_result


def block_shape(shape: Sequence[int], halo: Sequence[int], bytes_per_voxel: int, budget: int,
                workers: int) -> Tuple[int, ...]:
    """The largest block, slabs along z first, whose in-flight copies fit the budget.

    Each of workers + 1 blocks in flight (one being stored while the others
    are computed) takes bytes_per_voxel for each voxel of the block with its
    halo. There are two blocks per worker where the volume allows slabs
    three halos thick, and blocks are never thinner than their halo.
    """
    voxels = max(1, budget // (bytes_per_voxel * (workers + 1)))
    # Two slabs per worker, so that all of them have work, unless the halos
    # would then outweigh the slabs.
    slabs = max(1, min(2 * workers, shape[0] // max(1, 3 * halo[0])))
    voxels = min(voxels, -(-shape[0] * shape[1] * shape[2] // slabs))
    block = []
    for axis in range(3):
        rest = 1  # the later axes, whole, with their halos
        for later in range(axis + 1, 3):
            rest *= shape[later] + 2 * halo[later]
        least = min(shape[axis], max(1, halo[axis]))
        size = voxels // rest - 2 * halo[axis]
        if size >= least:
            block.append(min(shape[axis], size))
            block.extend(shape[axis + 1:])
            return tuple(block)
        # Too big even at its thinnest: keep that and split the next axis.
        block.append(least)
        voxels //= least + 2 * halo[axis]
    return tuple(block)


def grid(shape: Sequence[int], block: Sequence[int]) -> List[Tuple[Tuple[int, ...], Tuple[int, ...]]]:
    """(start, stop) of every block of a regular grid over shape, z-major."""
    starts = [range(0, n, b) for n, b in zip(shape, block)]
    return [((z, y, x), (min(z + block[0], shape[0]), min(y + block[1], shape[1]),
                         min(x + block[2], shape[2])))
            for z in starts[0] for y in starts[1] for x in starts[2]]


def run_into(op: Operation, params: Params, source: Any, targets: Sequence[Any],
             block: Sequence[int], mode: str = "valid", cval: Any = 0.0, fill: Any = np.nan,
             threads: int = 1, progress: Optional[Callable[[str, int, int], None]] = None,
             hold: int = 0) -> Params:
    """op's results for source, block by block, written into targets.

    source: anything with ``shape`` and ``source[zs, ys, xs] -> ndarray``
    (ascending slices), read under a lock when its ``thread_safe`` is False;
    targets: one per output, each taking ``target[zs, ys, xs] = array`` for
    the blocks of a regular grid of shape block (whole blocks, never two
    writes to one block). progress(stage, done, total) is called after each
    block, stage "reduce" for an operation's first pass, then "compute".
    hold: the bytes the run may keep in memory between its passes; the
    operation's plan keeps what its first pass finds (vesselness: a scale's
    smoothed blocks, smoothed once) when that fits, else it reads again.
    Returns the params the last compute pass used (with the first pass's
    results).
    """
    shape = tuple(int(n) for n in source.shape)
    plan = Plan(op, params)
    halo = plan.halo
    box = boundaries.computable(shape, halo, mode)
    if all(shape) and boundaries.is_empty(box):
        raise messages.no_voxel(op, params, shape)
    blocks = grid(shape, block)
    parts = [boundaries.clip(box, start, stop) for start, stop in blocks]
    plan = plan.within(hold, [p for p in parts if not boundaries.is_empty(p)],
                       int(np.prod(shape)))
    non_finite = [0]
    reader = boundaries.Ascending(source)
    lock = threading.Lock() if getattr(source, "thread_safe", True) is False else None
    stages = plan.stages

    def computed(start: Tuple[int, ...], stop: Tuple[int, ...]) -> boundaries.Box:
        return boundaries.clip(box, start, stop)

    def read(part: boundaries.Box) -> List[np.ndarray]:
        if lock is None:
            return [boundaries.region(reader, part, halo, mode, cval)]
        with lock:
            return [boundaries.region(reader, part, halo, mode, cval)]

    def own(source: np.ndarray, part: boundaries.Box, start: Sequence[int],
            stop: Sequence[int]) -> np.ndarray:
        """The voxels of source (part widened by halo) that lie in the block."""
        return source[tuple(slice(max(a, c - h) - (c - h), min(b, d + h) - (c - h))
                            for a, b, (c, d), h in zip(start, stop, part, halo))]

    def counter(stage: str, total: int) -> Callable[[Any], None]:
        state = {"done": 0}  # type: Dict[str, int]

        def done(_: Any) -> None:
            state["done"] += 1
            if progress is not None:
                progress(stage, state["done"], total)
        return done

    kept = {}  # type: Dict[int, List[np.ndarray]]  # per block, what its compute takes
    earlier = {}  # type: Dict[int, List[np.ndarray]]  # per block, the stage before's results
    # The volume's non-finite voxels are counted by the first pass that reads it.
    for number, stage in enumerate(stages):
        last = number + 1 == len(stages)
        partials = []  # type: List[Any]
        if stage.reduces:
            indices = [i for i, (a, b) in enumerate(blocks)
                       if not boundaries.is_empty(computed(a, b))]
            done = counter("reduce", len(indices))

            def first(index: int, stage: Stage = stage) -> int:
                start, stop = blocks[index]
                part = computed(start, stop)
                sources = read(part)
                partial, keep = plan.first(stage, sources)
                partials.append(partial)
                if keep is not None:
                    kept[index] = keep
                if number:
                    return 0
                return messages.non_finite(own(sources[0], part, start, stop))

            def reduced(bad: int, done: Callable[[Any], None] = done) -> None:
                non_finite[0] += bad
                done(bad)
            run_blocks(first, indices, threads, reduced)
        params = plan.combined(stage, partials)

        def work(index: int, params: Params = params, last: bool = last,
                 count: bool = number == 0 and not stage.reduces) -> int:
            """Computes one block and writes it (the last stage) or holds it;
            returns its count of non-finite voxels."""
            start, stop = blocks[index]
            part = computed(start, stop)
            empty = boundaries.is_empty(part)
            taken = kept.pop(index, None)
            sources = [] if empty else taken if taken is not None else read(part)
            bad = messages.non_finite(own(sources[0], part, start, stop)) \
                if sources and count else 0
            results = block_result(plan, params, sources, [b - a for a, b in zip(start, stop)],
                                   inner_slices(part, start), fill, earlier.pop(index, None))
            if not last:
                earlier[index] = results
                return bad
            where = tuple(slice(a, b) for a, b in zip(start, stop))
            for target, result in zip(targets, results):
                target[where] = result
            return bad

        stored = counter("compute", len(blocks))

        def finished(count: int) -> None:
            non_finite[0] += count
            stored(count)
        run_blocks(work, range(len(blocks)), threads, finished)
    messages.warn_non_finite(op, non_finite[0])
    return params
