"""What the engine needs to know of an operation: its outputs, its halo, its
per-block function and the working memory a block takes. Each operation of
the package is one `Operation`, in its own module of `volumeChunks.ops`."""
import importlib
from typing import Any, Callable, Dict, List, NamedTuple, Sequence, Tuple

import numpy as np

Params = Dict[str, Any]

# Every operation made in this process, by name.
REGISTERED: Dict[str, "Operation"] = {}


class Stage(NamedTuple):
    """One pass over every tile, as an operation's ``stages`` gives it.

    params: the compute's params (the first pass's combine is added to them);
    reduces: whether a first pass over the whole volume comes first;
    keeps: how many float32 values per voxel of a tile its first pass keeps
    for its compute (0: the compute reads the volume).
    """
    params: Params
    reduces: bool = False
    keeps: int = 0


class Operation(object):
    """One operation, described once.

    name : str
        The operation's name (the key of ``volumeChunks.ops.OPERATIONS``).
    outputs : params -> tuple of str
        The names of the result arrays, in order.
    halo : params -> (hz, hy, hx)
        The voxels on each side of an output voxel that its value reads.
    compute : (params, sources, targets) -> None
        The per-block function. sources: one float32 C-contiguous array per
        input, each the block widened by the halo (for a stage that keeps:
        what the block's first pass kept); targets: one float32 C-contiguous
        array per output, of the block's shape, to fill.
    bytes_per_voxel : params -> int
        The working memory of a block per voxel of the block with its halo,
        its outputs included.
    block_voxels : int or params -> int
        The largest block the in-memory path gives one task: small enough that
        a block's working arrays stay in a few MB, large enough that calls and
        halos do not dominate.
    reduce : optional (params, sources) -> partial
        A first pass over the whole volume, for operations with a global
        constant: each block's partial result (over the block's computed
        voxels). For a stage that keeps: (params, sources, reuse) ->
        (partial, kept arrays), reuse being arrays the tile kept before and
        is done with ...
    combine : optional (params, [partial]) -> dict
        ... and the parameters they give, added to params for `compute`.
    stages : (params, keep) -> sequence of Stage
        The call as passes over the whole volume in order, all writing into
        the same outputs with the call's halo, each with or without a first
        pass and what that keeps per tile for its compute (keep: whether the
        executor can hold that). By default one stage, params itself, with a
        first pass when there is a reduce.
    stencil : params -> str
        What sets the stencil, for messages ("sigma 2.0", "the element").
    home : str
        The module that makes the operation at import (its ``__name__``):
        another process imports it to find the operation by name.
    """

    def __init__(self, name: str, outputs: Callable[[Params], Sequence[str]],
                 halo: Callable[[Params], Tuple[int, int, int]],
                 compute: Callable[[Params, List[np.ndarray], List[np.ndarray]], None],
                 bytes_per_voxel: Callable[[Params], int],
                 block_voxels: Any = 1 << 17,
                 reduce: Any = None, combine: Any = None, stages: Any = None,
                 stencil: Callable[[Params], str] = lambda params: "the operation",
                 home: str = "") -> None:
        self.name = name
        self.outputs = outputs
        self.halo = halo
        self.compute = compute
        self.bytes_per_voxel = bytes_per_voxel
        self.block_voxels = block_voxels
        self.reduce = reduce
        self.combine = combine
        self.stages = stages or (lambda params, keep: [Stage(params, reduce is not None)])
        self.stencil = stencil
        self.home = home
        REGISTERED[name] = self

    def largest_block(self, params: Params) -> int:
        """block_voxels for a call with params."""
        return int(self.block_voxels(params) if callable(self.block_voxels)
                   else self.block_voxels)

    def __reduce__(self) -> Any:
        # Tasks shipped to other processes name their operation and the module
        # that defines it: importing that module there registers the
        # operation, whose functions are then the receiving package's own.
        return (by_name, (self.home, self.name))

    def __repr__(self) -> str:
        return "Operation({!r})".format(self.name)


def by_name(home: str, name: str) -> Operation:
    importlib.import_module(home)
    return REGISTERED[name]
