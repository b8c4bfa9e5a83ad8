"""One block of an operation's result, shared by every path of the engine:
the operation computes the block's computable voxels from their sources, and
the others hold fill. Also the pool of threads that runs blocks."""
import concurrent.futures
from typing import Any, Callable, List, Sequence, Tuple

import numpy as np

from .operation import Operation, Params


def as_volumes(volume: Any) -> List[Any]:
    """An operation's input as a list: one volume, or a sequence of volumes."""
    return list(volume) if isinstance(volume, (list, tuple)) else [volume]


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
    results): in place where a view is C-contiguous, else through a copy (a
    later stage reads what an earlier one wrote)."""
    direct = [t if t.flags.c_contiguous else np.ascontiguousarray(t) for t in targets]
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


# The names of the engine's block threads begin with this.
THREAD_PREFIX = "volumeChunks-block"


class BlockPool(object):
    """Up to threads threads that run blocks, kept across runs (the stages of
    one call) so that each run does not start its threads again; shut down,
    after the running blocks finish, when the with-block ends."""

    def __init__(self, threads: int) -> None:
        self.threads = threads
        self.pool = None  # type: Any

    def __enter__(self) -> "BlockPool":
        return self

    def __exit__(self, *exception: Any) -> None:
        if self.pool is not None:
            self.pool.shutdown(wait=True)

    def run(self, work: Callable[[Any], Any], items: Sequence[Any],
            done: Callable[[Any], None] = lambda result: None) -> None:
        """work(item) for every item, with at most threads items in flight (so
        that the memory in use stays a few blocks); done(result) in the
        calling thread as each finishes.

        On an error or an interrupt (Ctrl-C) in the calling thread, the items
        not yet started are dropped and the running ones finish their block
        before the exception goes on: no thread is left writing into the
        results.
        """
        if self.threads <= 1 or len(items) <= 1:
            for item in items:
                done(work(item))
            return
        if self.pool is None:
            self.pool = concurrent.futures.ThreadPoolExecutor(
                max_workers=self.threads, thread_name_prefix=THREAD_PREFIX)
        pending = set()  # type: set
        try:
            for item in items:
                if len(pending) >= self.threads:
                    finished, pending = concurrent.futures.wait(
                        pending, return_when=concurrent.futures.FIRST_COMPLETED)
                    for future in finished:
                        done(future.result())
                pending.add(self.pool.submit(work, item))
            for future in concurrent.futures.as_completed(pending):
                done(future.result())
        except BaseException:
            for future in pending:
                future.cancel()
            concurrent.futures.wait(pending)
            raise


def run_blocks(work: Callable[[Any], Any], items: Sequence[Any], threads: int,
               done: Callable[[Any], None] = lambda result: None) -> None:
    """work(item) for every item on a pool of its own (BlockPool.run)."""
    with BlockPool(min(threads, len(items))) as pool:
        pool.run(work, items, done)


def inner_slices(box: Sequence[Tuple[int, int]], start: Sequence[int]) -> Tuple[slice, ...]:
    """box, in the coordinates of a block starting at start."""
    return tuple(slice(a - s, b - s) for (a, b), s in zip(box, start))
