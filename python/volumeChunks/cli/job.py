"""One computing run: the input opened, the blocks planned within the memory
budget, the operation run block by block into the output's targets."""
import concurrent.futures
import hashlib
import os
import time

import numpy as np

from .commands import COMMANDS, operation
from .errors import Failure, UsageError, need, one_line
from .manifest import check_claims
from .memory import check_reach, physical_memory, plan_blocks, working_set


class Job(object):
    """What a run needs, decided before anything is written."""

    def __init__(self, args, argv):
        self.args, self.argv = args, list(argv)
        self.started = time.time()
        self.workers = args.workers or os.cpu_count() or 1
        self.budget = args.memory or max(256 << 20, physical_memory() // 4)
        self.operation = operation(args.command)
        self.command = COMMANDS[args.command]
        # The outputs' names; the parameters are made once the input is open.
        self.names = list(self.operation.outputs(self.command.params(args, None, None)))


def plan(job, volume, say):
    """Fills in job for the opened volume: the parameters, the halo and the
    blocks, each checked against the volume and the budget."""
    args, source = job.args, volume.source
    job.volume, job.source = volume, source
    check_claims(source, job.budget, job.workers + 1, args.max_ratio)
    spacing = tuple(args.spacing) if getattr(args, "spacing", None) else volume.spacing
    job.spacing = spacing or (1.0, 1.0, 1.0)
    job.params = job.command.params(args, job.spacing, source.shape)
    job.halo = tuple(job.operation.halo(job.params))
    check_reach("--sigma" if args.command == "hessian" else "--sigmas", job.halo, source.shape)
    job.bytes_per_voxel = job.operation.bytes_per_voxel(job.params)
    job.block = plan_blocks(job)
    # A volume whose blocks would all fit the budget at once is read whole and
    # computed by one in-memory call on all cores; a bigger one goes by blocks.
    job.whole = working_set(job, source.shape, 1) <= job.budget and not args.scheduler
    say("{} {} ({} x {} x {} {}) -> {}; blocks of {} x {} x {} voxels, {} worker{}{}".format(
        args.command, args.input, *source.shape, source.dtype, args.output, *job.block,
        job.workers, "s" if job.workers != 1 else "",
        " on " + args.scheduler if args.scheduler else ""))
    if job.block[1] < source.shape[1]:
        say("the budget splits planes into blocks of a few rows with halos all round: "
            "a larger --memory will be much faster")


def results(job):
    """The operation's results as float32 dask arrays in job.names' order."""
    da = need("dask.array", "volumeops on volumes larger than --memory")
    if job.whole:
        volume = np.ascontiguousarray(job.source[:, :, :])
    else:
        volume = da.from_array(job.source, chunks=job.block, lock=not job.source.thread_safe,
                               meta=np.empty((0, 0, 0), job.source.dtype),
                               name="read-" + token(job.args.input))
    try:
        found = job.operation.call(job.params, volume)
    except (ValueError, TypeError) as error:
        raise UsageError(one_line(error))
    if list(found) != job.names:
        raise Failure("{} returned arrays {}; expected {}".format(
            job.operation.name, ", ".join(found), ", ".join(job.names)))
    arrays = []
    for name in job.names:
        result = found[name]
        result = da.from_array(result, chunks=job.block) if isinstance(result, np.ndarray) \
            else da.asarray(result)
        if result.shape != job.source.shape or result.dtype != np.float32:
            raise Failure("{} gave {} of shape {} and dtype {}; expected float32 {}".format(
                job.operation.name, name, result.shape, result.dtype, job.source.shape))
        arrays.append(result)
    return arrays


def token(path):
    return hashlib.sha256(os.path.abspath(path).encode()).hexdigest()[:16]


def aligned(result, block):
    """result with regular chunks of block's shape (the last may be shorter)."""
    wanted = tuple(regular(n, b) for n, b in zip(result.shape, block))
    return result if result.chunks == wanted else result.rechunk(wanted)


def regular(extent, size):
    full, rest = divmod(extent, size)
    return (size,) * full + ((rest,) if rest else ())


def store(job, targets, zarr_output, progress):
    """Computes every block and writes it into targets."""
    arrays = results(job)
    if zarr_output:
        # Stored blocks are the zarr chunks where they split an axis.
        arrays = [aligned(result, job.block) for result in arrays]
    completed = False
    try:
        if job.args.scheduler:
            store_distributed(arrays, targets, job.args.scheduler, progress)
        else:
            store_local(arrays, targets, job.workers, progress)
        completed = True
    finally:
        progress.end(complete=completed)


def store_local(results, targets, workers, progress):
    """dask.array.store on a thread pool of its own, which an interrupt drains
    before the temporary files are removed."""
    import dask.array as da
    from dask.callbacks import Callback
    from dask.utils import key_split

    class Count(Callback):
        def _start_state(self, graph, state):
            progress.begin(sum(1 for key in graph if key_split(key).endswith("store-map")))

        def _posttask(self, key, result, graph, state, worker):
            if key_split(key).endswith("store-map"):
                progress.done += 1

    pool = concurrent.futures.ThreadPoolExecutor(workers)
    try:
        with Count():
            da.store(results, targets, lock=False, scheduler="threads", pool=pool)
    finally:
        # Blocks already running finish (their kernels cannot be stopped);
        # the queued ones are dropped.
        pool.shutdown(wait=True, cancel_futures=True)


def store_distributed(results, targets, address, progress):
    import dask.array as da
    from dask.utils import key_split
    Client = need("distributed", "--scheduler").Client

    with Client(address, timeout="20s") as client:
        stored = da.store(results, targets, lock=False, compute=False)
        graph = dict(stored.__dask_graph__())
        keys = [key for key in graph if key_split(key).endswith("store-map")]
        futures = client.get(graph, keys, sync=False)
        progress.begin(len(futures))
        try:
            while True:
                progress.done = sum(1 for future in futures if future.done())
                for future in futures:
                    if future.status == "error":
                        future.result()
                if progress.done == len(futures):
                    break
                time.sleep(0.2)
        except BaseException:
            client.cancel(futures)
            raise
