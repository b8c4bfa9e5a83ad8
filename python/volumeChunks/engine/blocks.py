"""One block of an operation's result, shared by every path of the engine:
the operation computes the block's computable voxels from their sources, and
the others hold fill. Also the pool of threads that runs blocks."""
import concurrent.futures
from typing import Any, Callable, List, Sequence, Tuple

import numpy as np

from .operation import Operation, Params


def fill_outside(arrays: Sequence[np.ndarray], inner: Sequence[slice], fill: Any) -> None:
    """Sets every voxel of the arrays outside the box inner to fill."""
    for axis, part in enumerate(inner):
        for side in (slice(0, part.start), slice(part.stop, None)):
            where = (slice(None),) * axis + (side,)
            for array in arrays:
                array[where] = fill


def compute_into(op: Operation, params: Params, sources: List[np.ndarray],
                 targets: Sequence[np.ndarray]) -> None:
    """op's block function writing into targets (views of one box of the
    results): in place where a view is C-contiguous, else through a buffer."""
    direct = [t if t.flags.c_contiguous else np.empty(t.shape, np.float32) for t in targets]
    op.compute(params, sources, direct)
    for target, written in zip(targets, direct):
        if written is not target:
            target[...] = written


def block_result(op: Operation, params: Params, sources: List[np.ndarray], shape: Sequence[int],
                 inner: Sequence[slice], fill: Any, count: int) -> List[np.ndarray]:
    """The count result arrays of one block of the given shape whose box inner
    is computed from sources (empty when inner is: all fill)."""
    outputs = [np.empty(tuple(shape), np.float32) for _ in range(count)]
    if all(part.start < part.stop for part in inner):
        compute_into(op, params, sources, [output[tuple(inner)] for output in outputs])
    else:
        inner = [slice(0, 0)] * 3
    fill_outside(outputs, inner, fill)
    return outputs


def run_tasks(tasks: Sequence[Callable[[], Any]], threads: int) -> List[Any]:
    """Runs the callables, on a pool of threads when there are several, and
    returns their results in order.

    On an error or an interrupt (Ctrl-C) in the waiting thread, the tasks not
    yet started are cancelled and the running ones finish their block before
    the exception goes on: no thread is left writing into the output.
    """
    if threads <= 1 or len(tasks) <= 1:
        return [task() for task in tasks]
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=min(threads, len(tasks)))
    futures = [pool.submit(task) for task in tasks]
    try:
        return [future.result() for future in futures]
    except BaseException:
        for future in futures:
            future.cancel()
        raise
    finally:
        pool.shutdown(wait=True)


def inner_slices(box: Sequence[Tuple[int, int]], start: Sequence[int]) -> Tuple[slice, ...]:
    """box, in the coordinates of a block starting at start."""
    return tuple(slice(a - s, b - s) for (a, b), s in zip(box, start))
