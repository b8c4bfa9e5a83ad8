"""dask input: one graph with one task per output block. Each task gathers
its block's sources with their halo (or padding) straight from the source
blocks, each voxel copied once, and computes the block. The tasks are
module-level picklable objects, so every dask scheduler (a dask.distributed
cluster included) can ship them. dask is imported here only."""
import operator
import sys
import threading
from typing import Any, Dict, List, Optional, Sequence, Tuple  # noqa: F401

import numpy as np

from . import boundaries, messages
from .blocks import as_volumes
from .operation import Operation, Params
from .plan import Plan, block_result


def is_dask(array: Any) -> bool:
    """True for a dask array. dask is optional: if it was never imported, no
    argument can be one of its arrays."""
    dask_array = sys.modules.get("dask.array")
    return dask_array is not None and isinstance(array, dask_array.Array)


def merged_chunks(chunks: Sequence[int], minimum: int) -> Tuple[int, ...]:
    """Chunks along one axis, neighbours merged until each holds at least minimum."""
    merged = []  # type: List[int]
    pending = 0
    for chunk in chunks:
        pending += chunk
        if pending >= minimum:
            merged.append(pending)
            pending = 0
    if pending:
        if merged:
            merged[-1] += pending
        else:
            merged.append(pending)
    return tuple(merged)


def halo_chunks(volume: Any, halo: Sequence[int]) -> Any:
    """volume with blocks thinner than their halo merged with a neighbour.

    Any block can gather its halo from as many neighbours as it takes; merging
    keeps that to the adjacent ones, so each task depends on at most 27 blocks.
    """
    chunks = tuple(merged_chunks(axis, h) if h else axis for axis, h in zip(volume.chunks, halo))
    return volume if chunks == volume.chunks else volume.rechunk(chunks)


class AxisPlan(object):
    """One output block along one axis: where its computed voxels lie in it
    and the runs of source voxels that their sources gather."""

    def __init__(self, n: int, start: int, stop: int, halo: int, span: Tuple[int, int],
                 mode: str, offsets: Sequence[int]) -> None:
        low, high = max(start, span[0]), min(stop, span[1])
        self.length = stop - start
        self.inner = slice(low - start, max(low, high) - start)
        self.pieces, self.read = [], []  # type: Tuple[List[Any], List[int]]
        # The block's own voxels in the gathered source (which starts at
        # low - halo): those its non-finite count covers.
        self.own = slice(0, 0)
        if low < high:
            indices = boundaries.source_indices(n, low - halo, high + halo, mode)
            self.pieces, self.read = boundaries.axis_pieces(indices, offsets)
            origin = low - halo
            self.own = slice(max(start, origin) - origin, min(stop, high + halo) - origin)
        self.buffer_length = max(0, high - low) + 2 * halo


class NonFinite(object):
    """The non-finite voxels the blocks of one compute met, warned once the
    last block is in: the same one warning as NumPy input, with no second pass
    over the graph. Counted by block, so that a block computed again (the
    outputs computed one at a time) is not counted twice; each complete
    compute warns once. A copy shipped to another process (a cluster's worker)
    counts nothing: its blocks' counts could not meet there."""

    def __init__(self, op: Operation, blocks: int) -> None:
        self.op, self.blocks = op, blocks
        self.counts = {}  # type: Dict[Any, int]
        self.lock = threading.Lock()  # type: Any
        self.local = True

    def __getstate__(self) -> Dict[str, Any]:
        return {"op": self.op, "blocks": self.blocks}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state, counts={}, lock=threading.Lock(), local=False)

    def add(self, block: Any, count: int) -> None:
        if not self.local:
            return
        with self.lock:
            self.counts[block] = count
            if len(self.counts) < self.blocks:
                return
            total = sum(self.counts.values())
            self.counts = {}
        messages.warn_non_finite(self.op, total)


class BlockTask(object):
    """One block of one stage of a plan, from the source blocks its axis plans
    read (one list per input volume): the stage's first pass (partial, kept
    arrays, non-finite count) or its compute (the block's results, folded
    into the stage before's when there is one)."""

    def __init__(self, plan: Plan, stage: int, plans: Sequence[AxisPlan], cval: Any,
                 fill: Any, reducing: bool = False, tally: Any = None,
                 block: Any = None) -> None:
        self.plan, self.stage, self.plans = plan, stage, plans
        self.cval, self.fill, self.reducing = cval, fill, reducing
        self.tally, self.block = tally, block

    def sources(self, blocks: Sequence[Sequence[np.ndarray]]) -> List[np.ndarray]:
        plans = self.plans
        shape = tuple(p.buffer_length for p in plans)
        return [boundaries.gather(np.empty(shape, np.float32), [p.pieces for p in plans], read,
                                  [len(p.read) for p in plans], self.cval) for read in blocks]

    def own(self, sources: List[np.ndarray]) -> int:
        return messages.non_finite(sources[0][tuple(p.own for p in self.plans)]) if sources else 0

    def __call__(self, blocks: Any, partials: Any = None, earlier: Any = None) -> Any:
        """blocks: the source blocks, or the block's first-pass result when
        its stage keeps."""
        stage = self.plan.stages[self.stage]
        if self.reducing:
            sources = self.sources(blocks)
            partial, kept = self.plan.first(stage, sources)
            return partial, kept, self.own(sources) if self.stage == 0 else 0
        params = self.plan.combined(stage, partials or [])
        inner = [p.inner for p in self.plans]
        computed = all(part.start < part.stop for part in inner)
        if stage.keeps:
            sources, bad = (blocks[1], blocks[2]) if computed else ([], 0)
        else:
            sources = self.sources(blocks) if computed else []
            bad = self.own(sources)
        if self.tally is not None:
            self.tally.add(self.block, bad)
        results = block_result(self.plan, params, sources, [p.length for p in self.plans],
                               inner, self.fill, earlier)
        last = self.stage + 1 == len(self.plan.stages)
        return results[0] if last and len(results) == 1 else results


def partials_of(results: Sequence[Any]) -> List[Any]:
    """The first pass's partials, from its blocks' results."""
    return [result[0] for result in results]


def run_dask(op: Operation, params: Params, volume: Any, mode: str, cval: Any,
             fill: Any, rechunk: bool = True, hold: int = 0) -> List[Any]:
    """op's results for a dask volume (or a sequence of volumes of one shape,
    some dask arrays): lazy dask arrays in the chunks of the first volume
    (with blocks thinner than the halo merged with a neighbour, unless
    rechunk is False). Each stage of the plan is a layer of blocks (after
    its first pass's, when it has one), each block taking its first pass's
    kept arrays and the stage before's block. hold: the bytes the graph may
    hold between passes (the plan keeps what its first passes find when
    that fits)."""
    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    plan = Plan(op, params)
    volumes = [v if is_dask(v) else da.asarray(v) for v in as_volumes(volume)]
    halo = plan.halo
    names = plan.outputs
    first = halo_chunks(volumes[0], halo) if rechunk and volumes[0].size else volumes[0]
    volumes = [first] + [v.rechunk(first.chunks) for v in volumes[1:]]
    shape, chunks = first.shape, first.chunks
    box = boundaries.computable(shape, halo, mode)
    if first.size == 0:
        return [da.full(shape, fill, dtype=np.float32, chunks=chunks) for _ in names]
    if boundaries.is_empty(box):
        raise messages.no_voxel(op, params, shape)
    blocks = [boundaries.clip(box, (int(o[i]), int(p[j]), int(q[k])),
                              (int(o[i + 1]), int(p[j + 1]), int(q[k + 1])))
              for o, p, q in [[np.concatenate([[0], np.cumsum(c)]) for c in chunks]]
              for i in range(len(chunks[0])) for j in range(len(chunks[1]))
              for k in range(len(chunks[2]))]
    plan = plan.within(hold, [b for b in blocks if not boundaries.is_empty(b)],
                       int(np.prod(shape)))
    token = tokenize(op.name, params, mode, cval, fill, *volumes, len(plan.stages))
    offsets = [np.concatenate([[0], np.cumsum(c)]) for c in chunks]
    axis_plans = [[AxisPlan(n, int(o[b]), int(o[b + 1]), h, span, mode, o) for b in range(len(c))]
                  for n, c, o, h, span in zip(shape, chunks, offsets, halo, box)]
    keys = [v.__dask_keys__() for v in volumes]
    grid = [(i, j, k, (pz, py, px)) for i, pz in enumerate(axis_plans[0])
            for j, py in enumerate(axis_plans[1]) for k, px in enumerate(axis_plans[2])]

    def reads(plans):
        return [[source[a][b][c] for a in plans[0].read for b in plans[1].read
                 for c in plans[2].read] for source in keys]

    unique = list({v.name: v for v in volumes}.values())
    layers, dependencies = {}, {}  # type: Dict[str, Any], Dict[str, Any]
    for v in unique:
        layers.update(v.__dask_graph__().layers)
        dependencies.update(v.__dask_graph__().dependencies)
    sources = {v.name for v in unique}

    def add(layer_name, layer, needs):
        layers[layer_name] = layer
        dependencies[layer_name] = set(needs)

    tally = NonFinite(op, len(grid))
    earlier = None  # type: Optional[str]
    name = "{}-{}".format(op.name, token)
    for number, stage in enumerate(plan.stages):
        needs = set(sources) | ({earlier} if earlier else set())
        reduced = partials_key = None
        if stage.reduces:
            reduced = "{}-reduce{}-{}".format(op.name, number, token)
            layer = {(reduced, i, j, k): (BlockTask(plan, number, plans, cval, fill, True),
                                          reads(plans))
                     for i, j, k, plans in grid if all(p.read for p in plans)}
            partials_key = "{}-partials{}-{}".format(op.name, number, token)
            layer[partials_key] = (partials_of, list(layer))
            add(reduced, layer, sources)
            needs.add(reduced)
        computed = name if number + 1 == len(plan.stages) else "{}-stage{}-{}".format(
            op.name, number, token)
        layer = {}
        for i, j, k, plans in grid:
            task = BlockTask(plan, number, plans, cval, fill,
                             tally=tally if number == 0 else None, block=(i, j, k))
            given = (reduced, i, j, k) if stage.keeps and all(p.read for p in plans) \
                else None if stage.keeps else reads(plans)
            layer[(computed, i, j, k)] = (task, given, partials_key,
                                          None if earlier is None else (earlier, i, j, k))
        add(computed, layer, needs)
        earlier = computed
    graph = HighLevelGraph(layers, dependencies)
    meta = np.empty((0, 0, 0), np.float32)
    result = da.Array(graph, name, chunks, dtype=np.float32, meta=meta)
    if len(names) == 1:
        return [result]
    results = []
    for index, output in enumerate(names):
        picked = "{}-{}-{}".format(op.name, output, token)
        layer = {(picked, i, j, k): (operator.getitem, (name, i, j, k), index)
                 for i, j, k, _ in grid}
        graph = HighLevelGraph.from_collections(picked, layer, dependencies=[result])
        results.append(da.Array(graph, picked, chunks, dtype=np.float32, meta=meta))
    return results
