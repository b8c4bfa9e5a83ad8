"""One call of an operation as the executors carry it out: the halo, the
outputs and the stages, each a pass over every tile with, before its
compute, an optional first pass over the whole volume whose partials combine
into the compute's params. A stage's first pass may keep, per tile, the
arrays its compute then takes in place of the volume (vesselness keeps a
scale's smoothed box, so that each scale is smoothed once).

The three executors (threads over NumPy in slabs.py, the dask graph in
graph.py, blocks between files in outofcore.py) build one `Plan` and call
its `first` and `compute` (or `block_result`, a block's results with fill
beyond its computed box); none of them knows what an operation keeps."""
import copy
import os
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from .operation import Operation, Params, Stage


def room() -> int:
    """The bytes an in-memory run may hold between its passes: half the
    memory the system has free now."""
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_AVPHYS_PAGES") // 2
    except (ValueError, OSError):
        return 1 << 30


class Plan(object):
    """op's call with params: halo, outputs, the largest tile of the
    in-memory path and the stages, asked of the operation once. keep:
    whether the executor can hold what first passes keep (else the
    operation plans its call without keeping)."""

    def __init__(self, op: Operation, params: Params, keep: bool = True) -> None:
        self.op, self.params = op, params
        self.halo = tuple(op.halo(params))  # type: Tuple[int, ...]
        self.outputs = tuple(op.outputs(params))  # type: Tuple[str, ...]
        self.largest = op.largest_block(params)
        self.stages = list(op.stages(params, keep))  # type: List[Stage]
        if not keep and any(s.keeps for s in self.stages):
            raise AssertionError("{}: a stage keeps in a plan without keeping".format(op.name))

    def within(self, hold: int, boxes: Sequence[Sequence[Tuple[int, int]]],
               results: int = 0) -> "Plan":
        """This plan, or the operation's plan without keeping if what this one
        holds over tiles with computed boxes (see held) is above hold bytes."""
        if (self.keeps or len(self.stages) > 1) and self.held(boxes, results) > hold:
            plan = copy.copy(self)
            plan.stages = list(self.op.stages(self.params, False))
            if any(s.keeps for s in plan.stages):
                raise AssertionError("{}: a stage keeps in a plan without keeping".format(
                    self.op.name))
            return plan
        return self

    @property
    def keeps(self) -> int:
        """The float32 values per voxel that the most keeping stage holds."""
        return max(s.keeps for s in self.stages)

    def first(self, stage: Stage, sources: List[np.ndarray],
              reuse: Sequence[np.ndarray] = ()) -> Tuple[Any, Optional[List[np.ndarray]]]:
        """A tile's first pass of stage: (its partial, what it keeps for the
        compute or None). reuse: arrays this tile kept before and is done
        with, which the operation may fill again rather than take new pages."""
        if stage.keeps:
            partial, kept = self.op.reduce(stage.params, sources, list(reuse))
            return partial, list(kept)
        return self.op.reduce(stage.params, sources), None

    def combined(self, stage: Stage, partials: Sequence[Any]) -> Params:
        """The stage's compute params, given its first pass's partials."""
        if not stage.reduces:
            return stage.params
        params = dict(stage.params)
        params.update(self.op.combine(stage.params, partials))
        return params

    def compute(self, params: Params, sources: List[np.ndarray],
                targets: Sequence[np.ndarray]) -> None:
        """The stage's block function writing into targets (views of one box
        of the results): in place where a view is C-contiguous, else through
        a copy (a later stage reads what an earlier one wrote)."""
        direct = [t if t.flags.c_contiguous else np.ascontiguousarray(t) for t in targets]
        self.op.compute(params, sources, direct)
        for target, written in zip(targets, direct):
            if written is not target:
                target[...] = written

    def held(self, boxes: Sequence[Sequence[Tuple[int, int]]], results: int = 0) -> int:
        """The bytes a run of this plan holds between its passes: each tile's
        kept arrays (boxes: the tiles' computed boxes, kept with 1 voxel on
        each side), and with several stages results voxels of the stage
        before's results, when the executor holds those."""
        kept = sum(int(np.prod([b - a + 2 for a, b in box])) for box in boxes)
        earlier = results if len(self.stages) > 1 else 0
        return 4 * (self.keeps * kept + len(self.outputs) * earlier)

    def passes(self) -> int:
        """Passes over every tile, first passes included."""
        return sum(1 + s.reduces for s in self.stages)


def fill_outside(arrays: Sequence[np.ndarray], inner: Sequence[slice], fill: Any) -> None:
    """Sets every voxel of the arrays outside the box inner to fill."""
    for axis, part in enumerate(inner):
        for side in (slice(0, part.start), slice(part.stop, None)):
            where = (slice(None),) * axis + (side,)
            for array in arrays:
                array[where] = fill


def block_result(plan: "Plan", params: Params, sources: List[np.ndarray], shape: Sequence[int],
                 inner: Sequence[slice], fill: Any, earlier: Any = None) -> List[np.ndarray]:
    """The result arrays of one block of the given shape whose box inner is
    computed from sources by a stage with params (empty when inner is: all
    fill). earlier: the block's results of the stage before, which this one
    folds into (copied)."""
    count = len(plan.outputs)
    outputs = [np.empty(tuple(shape), np.float32) for _ in range(count)] if earlier is None \
        else [np.array(array, np.float32) for array in earlier]
    if all(part.start < part.stop for part in inner):
        plan.compute(params, sources, [output[tuple(inner)] for output in outputs])
    else:
        inner = [slice(0, 0)] * 3
    fill_outside(outputs, inner, fill)
    return outputs
