"""One computing run: the input opened, the blocks planned within the memory
budget, the operation run block by block into the output's targets."""
import hashlib
import os
import time

import numpy as np

from .. import engine
from ..engine import boundaries, messages
from .commands import COMMANDS, operation
from .errors import PROGRAM, UsageError, need, one_line
from .manifest import check_claims
from .memory import check_reach, physical_memory, plan_blocks, size_text, working_set


class Job(object):
    """What a run needs, decided before anything is written."""

    def __init__(self, args, argv):
        self.args, self.argv = args, list(argv)
        self.started = time.time()
        self.client = None  # a dask.distributed Client with --scheduler
        self.workers = args.workers or os.cpu_count() or 1
        self.budget = args.memory or max(256 << 20, physical_memory() // 4)
        self.operation = operation(args.command)
        self.command = COMMANDS[args.command]
        # The outputs' names; the parameters are made once the input is open.
        self.names = list(self.command.names(args))
        self.rows_by_budget = False  # the budget cuts planes into rows (plan_blocks)

    def parameters(self, spacing, shape):
        """(the operation's params, the engine's mode, cval and fill)."""
        try:
            return self.command.params(self.args, spacing, shape)
        except (ValueError, TypeError) as error:
            # The checks name the function "volumeops COMMAND": said once.
            text = one_line(error)
            raise UsageError(text[len(PROGRAM) + 1:] if text.startswith(PROGRAM + " ") else text)


def plan(job, volume, say):
    """Fills in job for the opened volume: the parameters, the halo and the
    blocks, each checked against the volume and the budget."""
    args, source = job.args, volume.source
    job.volume, job.source = volume, source
    check_claims(source, job.budget, job.workers + 1, args.max_ratio)
    given = getattr(args, "spacing", None)
    spacing = tuple(given) if given else volume.spacing
    spacing_from = "--spacing" if given else "the input" if spacing else "default"
    job.spacing = spacing or (1.0, 1.0, 1.0)
    # The outputs' voxel size, unit and position: the input's, at the run's spacing.
    job.geometry = volume.geometry.with_spacing(job.spacing)
    with np.errstate(over="ignore"):
        stored = None if job.geometry.affine is None else job.geometry.affine.astype(np.float32)
    if stored is not None and not np.all(np.isfinite(stored)):
        # An affine rescaled to --spacing, as NIfTI stores it (float32).
        raise UsageError("--spacing {}: the input's affine rescaled to it does not fit a NIfTI "
                         "header: {}".format(" ".join("{:g}".format(s) for s in job.spacing),
                                             job.geometry.affine[:3].tolist()))
    job.params, job.options = job.parameters(job.spacing, source.shape)
    job.halo = tuple(job.operation.halo(job.params))
    if job.options["mode"] == "valid" and all(source.shape) and boundaries.is_empty(
            boundaries.computable(source.shape, job.halo, "valid")):
        # Refused before anything is written, with the functions' own message.
        raise UsageError(one_line(messages.no_voxel(job.operation, job.params, source.shape)))
    check_reach({"hessian": "--sigma", "vesselness": "--sigmas"}.get(args.command, "--element"),
                job.halo, source.shape)
    job.bytes_per_voxel = job.operation.bytes_per_voxel(job.params)
    if job.client is not None:
        job.block = worker_blocks(job)
    else:
        job.block = plan_blocks(job)
    # A volume whose blocks would all fit the budget at once is read whole and
    # computed by one in-memory call on all cores; a bigger one goes by blocks.
    job.whole = working_set(job, source.shape, 1) <= job.budget and not args.scheduler
    say("{} {} ({} x {} x {} {}, voxel size {} x {} x {}{} from {}) -> {}; blocks of {} x {} x {} "
        "voxels, {} worker{}{}".format(
            args.command, args.input, *source.shape, source.dtype,
            *("{:g}".format(step) for step in job.spacing),
            " " + job.geometry.unit if job.geometry.unit else "", spacing_from, args.output,
            *job.block, job.workers, "s" if job.workers != 1 else "",
            " on " + args.scheduler if args.scheduler else ""))
    if job.rows_by_budget and not job.whole:
        say("the budget splits planes into blocks of a few rows with halos all round: "
            "a larger --memory will be much faster")


def worker_blocks(job):
    """Blocks sized for the cluster's smallest worker (its memory limit and
    threads, as the scheduler tells) and, given, for --memory too; of whole
    input chunks where the input has chunks."""
    from . import cluster
    budget, threads, job.workers = cluster.worker_budget(job.client, job.args.scheduler)
    holder = "a worker's share of its memory limit, {},".format(size_text(budget or 0))
    if job.args.memory and (budget is None or job.args.memory < budget):
        budget, holder = job.args.memory, "--memory " + size_text(job.args.memory)
    elif budget is None:
        budget, holder = job.budget, "--memory " + size_text(job.budget)
    return plan_blocks(job, budget, threads, holder)


def store(job, targets, zarr_output, progress):
    """Computes every block and writes it into targets: on this machine's
    threads by the engine (NumPy only), or on a dask.distributed cluster.
    progress shows each pass (gamma's, then the compute) with its own ETA;
    the caller ends it."""
    if job.args.scheduler:
        store_distributed(job, targets, zarr_output, progress)
        return
    unit = "slabs" if job.whole else "blocks"

    def advance(stage, done, total):
        if progress.stage != STAGES.get(stage, stage):
            progress.begin(total, STAGES.get(stage, stage), unit)
        progress.done = done
    if job.whole:
        volume = np.ascontiguousarray(job.source[:, :, :])
        results = engine.run(job.operation, job.params, volume, threads=job.workers,
                             progress=advance, hold=held(job, job.source.shape, 1), **job.options)
        del volume
        for target, result in zip(targets, results):
            target[:, :, :] = result
    else:
        engine.run_into(job.operation, job.params, job.source, targets, job.block,
                        threads=job.workers, progress=advance,
                        hold=held(job, job.block, job.workers + 1),
                        **job.options)


def held(job, block, readers):
    """What the engine may hold between its passes: the budget beyond the
    blocks in flight."""
    return max(0, job.budget - working_set(job, block, readers))


# The engine's passes as the progress lines name them: vesselness's first
# pass takes the largest Hessian norm, from which gamma comes.
STAGES = {"reduce": "gamma pass", "compute": "compute"}


def lazy_results(job, zarr_output):
    """The operation's results as dask arrays in job.names' order, for a cluster."""
    da = need("dask.array", "--scheduler")
    # The source travels to the workers as its file's path.
    volume = da.from_array(job.source, chunks=job.block, lock=not job.source.thread_safe,
                           meta=np.empty((0, 0, 0), job.source.dtype),
                           name="read-" + token(job.args.input))
    # hold=0: the workers' memory is not the budget's; each pass reads again.
    arrays = engine.run(job.operation, job.params, volume, hold=0, **job.options)
    # Stored blocks are the zarr chunks where they split an axis.
    return [aligned(result, job.block) for result in arrays] if zarr_output else arrays


def token(path):
    return hashlib.sha256(os.path.abspath(path).encode()).hexdigest()[:16]


def aligned(result, block):
    """result with regular chunks of block's shape (the last may be shorter)."""
    wanted = tuple(regular(n, b) for n, b in zip(result.shape, block))
    return result if result.chunks == wanted else result.rechunk(wanted)


def regular(extent, size):
    full, rest = divmod(extent, size)
    return (size,) * full + ((rest,) if rest else ())


def store_distributed(job, targets, zarr_output, progress):
    from . import cluster
    cluster.store(job.client, lazy_results(job, zarr_output), targets, progress, job.args.output)
