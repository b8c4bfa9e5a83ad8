"""The pool of threads that runs blocks, and the helpers every path of the
engine shares."""
import concurrent.futures
from typing import Any, Callable, List, Optional, Sequence, Tuple


def as_volumes(volume: Any) -> List[Any]:
    """An operation's input as a list: one volume, or a sequence of volumes."""
    return list(volume) if isinstance(volume, (list, tuple)) else [volume]


class Cancelled(Exception):
    """A run stopped by its caller's cancel hook, its results incomplete."""


# The names of the engine's block threads begin with this.
THREAD_PREFIX = "volumeChunks-block"


class BlockPool(object):
    """Up to threads threads that run blocks, kept across runs (the stages of
    one call) so that each run does not start its threads again; shut down,
    after the running blocks finish, when the with-block ends."""

    def __init__(self, threads: int, cancelled: Optional[Callable[[], bool]] = None) -> None:
        self.threads = threads
        self.cancelled = cancelled
        self.pool = None  # type: Any

    def start(self) -> None:
        """Raises Cancelled once the caller's cancel hook says so."""
        if self.cancelled is not None and self.cancelled():
            raise Cancelled("the computation was cancelled")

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
        results. The cancel hook is asked before each item starts.
        """
        if self.threads <= 1 or len(items) <= 1:
            for item in items:
                self.start()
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
                self.start()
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
