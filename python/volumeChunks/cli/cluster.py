"""A run's blocks on a dask.distributed cluster: one write task per block
(every output of the block at once), each returning a receipt, and the run
complete only when every block's receipt is back at the client. A future
cancelled, lost or errored (the scheduler gone, a worker lost for good) ends
the run with one line, and nothing is committed."""
import time

import numpy as np

from .errors import Failure, one_line


def write_block(*blocks, targets=None, block_info=None):
    """Writes one block of every output into its target; returns the block's
    receipt: its index in the grid of blocks, which the client checks."""
    location = block_info[0]["array-location"]
    where = tuple(slice(start, stop) for start, stop in location)
    for target, block in zip(targets, blocks):
        target[where] = block
    for target in targets:
        # A file written with plain writes is made durable by the worker
        # that wrote it: the client's own handle sees another machine's cache.
        getattr(target, "flush", lambda: None)()
    receipt = np.empty((1, 1, 1), dtype=object)
    receipt[0, 0, 0] = tuple(block_info[0]["chunk-location"])
    return receipt


def write_tasks(arrays, targets):
    """A dask array of receipts, one element per block of arrays (all of one
    chunking): a blockwise layer, never a dict of tasks on the client."""
    da = __import__("dask.array", fromlist=["map_blocks"])
    first = arrays[0]
    chunks = tuple((1,) * len(axis) for axis in first.chunks)
    return da.map_blocks(write_block, *arrays, targets=list(targets), dtype=object,
                         chunks=chunks, meta=np.empty((0, 0, 0), dtype=object),
                         name="volumeops-write-" + first.name)


# The states of a future that end a run: its block will never be written. A
# "lost" one (its worker died with the receipt) is computed again.
LOST = ("error", "cancelled")


def confirm(client, futures, blocks, progress, shown):
    """Waits for every write future; returns when each block's receipt is in.
    Failure, one line, as soon as one is errored, cancelled or lost, or the
    scheduler is gone."""
    progress.begin(len(futures), "compute")
    while True:
        states = [future.status for future in futures]
        progress.done = states.count("finished")
        failed = [(state, future) for state, future in zip(states, futures) if state in LOST]
        if failed:
            raise Failure(lost_text(client, failed, shown))
        if client.status not in ("running", "connecting"):
            raise Failure("{}: the scheduler is gone ({}); nothing was written".format(
                shown, client.status))
        if progress.done == len(futures):
            break
        time.sleep(0.2)
    try:
        receipts = client.gather(futures, errors="raise")
    except Exception as error:
        raise Failure("{}: the cluster lost the blocks' receipts ({}); nothing was "
                      "written".format(shown, one_line(error)))
    found = set()
    for receipt in receipts:
        found.update(receipt.ravel().tolist())
    if found != blocks:
        raise Failure("{}: {} of {} blocks were confirmed; nothing was written".format(
            shown, len(found & blocks), len(blocks)))


def lost_text(client, failed, shown):
    state, future = failed[0]
    if state == "error":
        try:
            reason = one_line(future.exception(timeout=5))
        except Exception as error:
            reason = one_line(error)
        return "{}: a block failed on the cluster: {}; nothing was written".format(shown, reason)
    return "{}: {} block{} {} on the cluster ({}); nothing was written".format(
        shown, len(failed), "s" if len(failed) != 1 else "", state,
        "the scheduler is gone" if client.status != "running"
        else "a worker lost for good, or the scheduler restarted")


def store(client, arrays, targets, progress, shown):
    """Writes arrays (dask arrays of one chunking) into targets on the
    cluster of client, confirming every block."""
    from distributed import futures_of
    receipts = write_tasks(arrays, targets)
    blocks = set(np.ndindex(*receipts.numblocks))
    persisted = client.persist(receipts, optimize_graph=False)
    futures = futures_of(persisted)
    try:
        confirm(client, futures, blocks, progress, shown)
    except BaseException:
        try:
            client.cancel(futures)
        except Exception:
            pass
        raise


def connect(address):
    """A Client of the scheduler at address; Failure, one line, if none answers."""
    import logging
    import warnings
    from .errors import need
    need("dask.array", "--scheduler")  # dask first: distributed needs it
    Client = need("distributed", "--scheduler").Client
    # The run's failures are its own one line: none of the library's log,
    # which a lost scheduler fills with tracebacks, also after the run.
    logging.disable(logging.CRITICAL)
    warnings.filterwarnings("ignore", module=r"distributed(\.|$)")
    try:
        return Client(address, timeout="20s", set_as_default=False)
    except (OSError, ValueError, TypeError) as error:
        raise Failure("--scheduler {}: cannot connect: {}".format(address, one_line(error)))


def _visible(input_path, directory):
    """On a worker: what it cannot see of a run's files, or None."""
    import os
    if not os.path.exists(input_path):
        return "cannot see the input {}".format(input_path)
    if not os.path.isdir(directory):
        return "cannot see the output directory {}".format(directory)
    if not os.access(directory, os.W_OK | os.X_OK):
        return "cannot write into the output directory {}".format(directory)
    return None


def workers(client, address):
    """{worker address: its scheduler_info entry}; Failure if there are none."""
    found = client.scheduler_info().get("workers", {})
    if not found:
        try:
            client.wait_for_workers(1, timeout=20)
        except Exception:
            raise Failure("--scheduler {}: the cluster has no workers".format(address))
        found = client.scheduler_info().get("workers", {})
    return found


def check_paths(client, address, input_path, directory):
    """Refuses, before any work, a run whose input or output directory (both
    absolute) a worker cannot see: the workers must share the file system."""
    try:
        seen = client.run(_visible, input_path, directory)
    except Exception as error:
        raise Failure("--scheduler {}: the workers did not answer: {}".format(
            address, one_line(error)))
    for worker, problem in sorted(seen.items()):
        if problem:
            raise Failure("--scheduler {}: worker {} {}; the workers must see the same file "
                          "system".format(address, worker, problem))


# The share of a worker's memory limit its blocks in flight may take: dask
# spills at 60% and pauses at 80%, and the worker itself takes some.
WORKER_SHARE = 0.5


def worker_budget(client, address):
    """(bytes for the blocks in flight, threads, the cluster's threads) of
    the smallest worker per thread: the blocks are sized for it. bytes is
    None where no worker has a memory limit."""
    found = workers(client, address)
    total = sum(max(1, int(info.get("nthreads") or 1)) for info in found.values())
    least = None
    for info in found.values():
        threads = max(1, int(info.get("nthreads") or 1))
        limit = info.get("memory_limit") or 0
        if limit:
            per_thread = limit / threads
            if least is None or per_thread < least[0]:
                least = (per_thread, int(limit * WORKER_SHARE), threads)
    if least is None:
        return None, max(max(1, int(info.get("nthreads") or 1)) for info in found.values()), total
    return least[1], least[2], total
