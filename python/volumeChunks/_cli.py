"""The command line ``volumeops``: files in, files out, out of core.

Each compute subcommand opens its input as a dask array cut into slabs sized
by the memory budget, makes one call of the package's functions, and stores
the lazy result block by block into files written under temporary names.
When every block is written it hashes the results, renames the files into
place and writes the manifest last. Exit status: 0 done, 1 a file could not
be read or written or the computation failed, 2 the command line is wrong,
130/143 interrupted by SIGINT/SIGTERM.
"""
import argparse
import concurrent.futures
import hashlib
import json
import math
import os
import platform
import re
import resource
import signal
import sys
import threading
import time

import numpy as np

from . import _formats
from .checks import MODES, PADDING_MODES

PROGRAM = "volumeops"
UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
# Memory taken per voxel of a block with its halo while it is computed, by
# command: the input block, its float32 copy and the results. Measured peaks,
# doubled for hessian and vesselness (their Gaussians and eigen-analysis);
# tests/test_cli.py checks the moving filters against the budget.
BYTES_PER_VOXEL = {"average": 10, "variance": 10, "hessian": 64, "vesselness": 64}
DEPENDENCIES = ("numpy", "dask", "distributed", "zarr", "numcodecs", "nibabel", "tifffile", "scipy")


class UsageError(Exception):
    """The command line cannot run as written (exit status 2)."""


class Failure(Exception):
    """A file or the computation failed (exit status 1)."""


class Interrupted(KeyboardInterrupt):
    """SIGTERM, raised in the main thread like Ctrl-C's KeyboardInterrupt."""


# Exit status after an interrupt, by signal: 128 + the signal's number.
INTERRUPTED = {"SIGINT": 130, "SIGTERM": 143}


# --- parsing -----------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    def error(self, message):
        command = self.prog[len(PROGRAM):].strip()
        raise UsageError("{}: {}".format(command, message) if command else message)


def memory_size(text):
    """Bytes in '2G', '512M', '1.5GiB', '4000000' (powers of 1024)."""
    match = re.match(r"^\s*(\d+(?:\.\d*)?)\s*([KMGT]?)(?:i?B)?\s*$", text, re.IGNORECASE)
    if not match:
        raise argparse.ArgumentTypeError("expected a size such as 512M or 2G, got {!r}".format(text))
    size = int(float(match.group(1)) * UNITS[match.group(2).upper()])
    if size < (1 << 20):
        raise argparse.ArgumentTypeError("must be at least 1M, got {!r}".format(text))
    return size


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError("expected a whole number of at least 1, got {!r}".format(text))
    return value


def positive_float(text):
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not value > 0 or math.isinf(value):
        raise argparse.ArgumentTypeError("expected a number above 0, got {!r}".format(text))
    return value


def element_text(text):
    """'ball:R', 'box:R', 'box:RZ,RY,RX' or a .npy file; checked here, built later."""
    kind, colon, size = text.partition(":")
    if not colon:
        if text.lower().endswith(".npy"):
            return text
        raise argparse.ArgumentTypeError(
            "expected ball:R, box:R, box:RZ,RY,RX or a .npy file, got {!r}".format(text))
    try:
        if kind == "ball":
            radius = float(size)
            ok = 0 <= radius < 1000
        elif kind == "box":
            radii = [int(part) for part in size.split(",")]
            ok = len(radii) in (1, 3) and all(0 <= r < 1000 for r in radii)
        else:
            ok = False
    except ValueError:
        ok = False
    if not ok:
        raise argparse.ArgumentTypeError(
            "expected ball:R (R >= 0), box:R or box:RZ,RY,RX (whole numbers >= 0) or a .npy file, "
            "got {!r}".format(text))
    return text


def make_element(text):
    """The element array for an --element value checked by element_text."""
    kind, colon, size = text.partition(":")
    if not colon:
        try:
            element = np.load(text, allow_pickle=False)
        except (OSError, ValueError) as error:
            raise UsageError("--element {}: cannot be read as .npy: {}".format(text, one_line(error)))
        if element.ndim != 3 or element.dtype.kind not in "biuf" or \
                any(extent % 2 == 0 for extent in element.shape):
            raise UsageError("--element {}: expected a 3-D array of real weights with odd extents, "
                             "got {} of shape {}".format(text, element.dtype, element.shape))
        return element
    if kind == "box":
        radii = [int(part) for part in size.split(",")]
        radii = radii * 3 if len(radii) == 1 else radii
        return np.ones(tuple(2 * r + 1 for r in radii), np.float32)
    radius = float(size)
    reach = int(math.floor(radius))
    axis = np.arange(-reach, reach + 1, dtype=np.float64)
    z, y, x = np.meshgrid(axis, axis, axis, indexing="ij")
    return (z * z + y * y + x * x <= radius * radius).astype(np.float32)


def build_parser():
    parser = _Parser(prog=PROGRAM, description=(
        "Moving mean and variance, Hessian eigen-analysis and vesselness of 3-D volumes in files, "
        "computed block by block within a memory budget, with a manifest of hashes."))
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    def compute(name, help_text):
        sub = commands.add_parser(name, help=help_text, description=help_text)
        sub.add_argument("input", metavar="IN",
                         help="input volume: .nii, .nii.gz, .tif, .tiff, .npy or a zarr array")
        sub.add_argument("output", metavar="OUT",
                         help="output: .zarr, .npy, .nii, .nii.gz, .tif or .tiff")
        return sub

    def moving_options(sub):
        sub.add_argument("--element", required=True, type=element_text, metavar="ELEMENT",
                         help="structuring element: ball:R (weights 1 within radius R), box:R or "
                              "box:RZ,RY,RX (all ones, extents 2R+1), or a .npy file of weights")
        sub.add_argument("--mode", choices=MODES, default="valid",
                         help="border handling, as in SciPy; valid leaves --fill where the element "
                              "does not fit (default valid)")
        sub.add_argument("--fill", type=float, default=float("nan"),
                         help="value where the element does not fit, mode valid (default nan)")
        sub.add_argument("--cval", type=float, default=0.0,
                         help="value outside the volume, mode constant (default 0)")

    def spacing_option(sub):
        sub.add_argument("--spacing", nargs=3, type=positive_float, metavar=("Z", "Y", "X"),
                         help="voxel size along z, y, x (default: a NIfTI input's voxel size, "
                              "else 1 1 1)")

    moving_options(compute("average", "moving weighted mean under a structuring element"))
    moving_options(compute("variance", "moving weighted variance under a structuring element"))

    sub = compute("hessian", "eigenvalues and eigenvectors of the Hessian of the volume "
                             "smoothed by a Gaussian")
    sub.add_argument("--sigma", required=True, type=positive_float,
                     help="standard deviation of the Gaussian, in units of --spacing")
    spacing_option(sub)
    sub.add_argument("--mode", choices=MODES, default="valid", help="border handling (default valid)")
    sub.add_argument("--fill", type=float, default=float("nan"),
                     help="value where the Gaussian does not fit, mode valid (default nan)")
    sub.add_argument("--no-vectors", dest="vectors", action="store_false",
                     help="eigenvalues only (valA, valB, valC)")

    sub = compute("vesselness", "multi-scale vesselness (tubular structure) measure")
    sub.add_argument("--sigmas", required=True, nargs="+", type=positive_float, metavar="SIGMA",
                     help="Gaussian scales, in units of --spacing")
    ridges = sub.add_mutually_exclusive_group()
    ridges.add_argument("--black-ridges", dest="black_ridges", action="store_true", default=True,
                        help="dark vessels on a bright background (default)")
    ridges.add_argument("--bright-ridges", dest="black_ridges", action="store_false",
                        help="bright vessels on a dark background")
    sub.add_argument("--alpha", type=float, default=0.5, help="plate sensitivity (default 0.5)")
    sub.add_argument("--beta", type=float, default=0.5, help="blob sensitivity (default 0.5)")
    sub.add_argument("--gamma", type=float, default=None,
                     help="structure sensitivity (default: half the largest Hessian norm)")
    spacing_option(sub)
    sub.add_argument("--mode", choices=PADDING_MODES, default="reflect",
                     help="border handling (default reflect)")
    sub.add_argument("--directions", action="store_true",
                     help="also write the best sigma and the vessel direction (dz, dy, dx)")

    for name in ("average", "variance", "hessian", "vesselness"):
        sub = commands.choices[name]
        sub.add_argument("--memory", type=memory_size, default=None, metavar="SIZE",
                         help="memory budget for the blocks in flight, e.g. 512M or 2G (default: a "
                              "quarter of the physical memory)")
        sub.add_argument("--workers", type=positive_int, default=None, metavar="N",
                         help="worker threads (default: all cores)")
        sub.add_argument("--scheduler", metavar="ADDRESS",
                         help="run on an existing dask.distributed cluster at ADDRESS")
        sub.add_argument("--overwrite", action="store_true", help="replace existing outputs")
        sub.add_argument("--quiet", action="store_true", help="no progress output")

    sub = commands.add_parser("verify", help="recompute the output hashes of OUT.manifest.json",
                              description="Recompute each output's SHA-256 and compare it with "
                                          "the manifest's; exit 0 if all match, 1 otherwise.")
    sub.add_argument("output", metavar="OUT", help="the output path given to the computing command, "
                                                   "or its .manifest.json")
    sub.add_argument("--quiet", action="store_true", help="only the exit status")
    return parser


def one_line(error):
    lines = str(error).strip().splitlines()
    return lines[0] if lines else type(error).__name__


# --- blocks ----------------------------------------------------------------

def physical_memory():
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError):
        return 4 << 30


def block_shape(shape, halo, bytes_per_voxel, budget, workers):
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
        rest = 1
        for later in range(axis + 1, 3):
            rest *= shape[later]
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


def halo_of(args, element):
    if element is not None:
        return tuple(extent // 2 for extent in element.shape)
    sigma = args.sigma if args.command == "hessian" else max(args.sigmas)
    spacing = args.spacing or (1.0, 1.0, 1.0)
    return tuple(int(math.ceil(4 * sigma / step)) + 1 for step in spacing)


# --- the call ------------------------------------------------------------------

def call_function(args, volume, element, spacing):
    """One call of the package's function; returns {name: lazy result}."""
    import volumeChunks
    if args.command in ("average", "variance"):
        function = getattr(volumeChunks, args.command)
        result = function(volume, element, mode=args.mode, fill=args.fill, cval=args.cval)
    elif args.command == "hessian":
        function = volumeChunks.hessian_eigen
        result = function(volume, args.sigma, spacing=spacing, mode=args.mode, fill=args.fill,
                          vectors=args.vectors)
    else:
        function = volumeChunks.vesselness
        result = function(volume, tuple(args.sigmas), black_ridges=args.black_ridges,
                          alpha=args.alpha, beta=args.beta, gamma=args.gamma, spacing=spacing,
                          mode=args.mode, directions=args.directions)
    if hasattr(result, "_asdict"):
        return dict(result._asdict())
    return {args.command: result}


def output_names(args):
    """The names of the arrays the call returns, as the fixed signatures give them."""
    if args.command == "hessian":
        if args.vectors:
            return ["valA", "valB", "valC", "valAz", "valAy", "valAx", "valBz", "valBy", "valBx",
                    "valCz", "valCy", "valCx"]
        return ["valA", "valB", "valC"]
    if args.command == "vesselness" and args.directions:
        return ["vesselness", "sigma", "dz", "dy", "dx"]
    return [args.command]


def checked_call(args, volume, element, spacing, names, shape, block):
    """call_function's results as float32 dask arrays in names' order, chunked
    in blocks where they are NumPy arrays."""
    import dask.array as da
    try:
        results = call_function(args, volume, element, spacing)
    except (ValueError, TypeError) as error:
        raise UsageError(one_line(error))
    if list(results) != names:
        raise Failure("volumeChunks.{} returned arrays {}; expected {}".format(
            args.command, ", ".join(results), ", ".join(names)))
    arrays = []
    for name in names:
        result = results[name]
        result = da.from_array(result, chunks=block) if isinstance(result, np.ndarray) \
            else da.asarray(result)
        if result.shape != shape or result.dtype != np.float32:
            raise Failure("volumeChunks.{} gave {} of shape {} and dtype {}; expected float32 {}".format(
                args.command, name, result.shape, result.dtype, shape))
        arrays.append(result)
    return arrays


# --- progress and memory ---------------------------------------------------------

def rss_anon(pid="self"):
    """A process's anonymous resident memory in bytes (not file pages), by
    default this one's; None where the system does not say."""
    try:
        with open("/proc/{}/status".format(pid)) as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


class MemoryWatch(threading.Thread):
    """Samples RssAnon every few milliseconds and keeps the largest."""

    def __init__(self, interval=0.02):
        super().__init__(daemon=True)
        self.interval = interval
        self.peak = rss_anon()
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(self.interval):
            now = rss_anon()
            if now is not None and (self.peak is None or now > self.peak):
                self.peak = now

    def stop(self):
        self.done.set()
        self.join()
        return self.peak


def clock(seconds):
    seconds = int(seconds)
    if seconds >= 3600:
        return "{}:{:02d}:{:02d}".format(seconds // 3600, seconds // 60 % 60, seconds % 60)
    return "{}:{:02d}".format(seconds // 60, seconds % 60)


class Progress(object):
    """Blocks stored out of all, shown on stderr: a bar with the elapsed time
    and an ETA on a terminal, a plain line at every tenth otherwise."""

    def __init__(self, stream, label, enabled=True):
        self.stream, self.label, self.enabled = stream, label, enabled
        self.terminal = enabled and hasattr(stream, "isatty") and stream.isatty()
        self.total = 0
        self.done = 0
        self.start = time.time()
        self._shown = -1
        self._stop = threading.Event()
        self._thread = None

    def begin(self, total):
        self.total = total
        self.start = time.time()
        if self.enabled:
            self._thread = threading.Thread(target=self._loop, daemon=True)
            self._thread.start()

    def _loop(self):
        while not self._stop.wait(0.2 if self.terminal else 1.0):
            self.show()

    def line(self):
        elapsed = time.time() - self.start
        fraction = self.done / self.total if self.total else 0.0
        eta = clock(elapsed * (1 - fraction) / fraction) if fraction > 0 else "?"
        return fraction, "{:3.0f}% {}/{} blocks, {} elapsed, ETA {}".format(
            100 * fraction, self.done, self.total, clock(elapsed), eta)

    def show(self, final=False):
        fraction, text = self.line()
        if self.terminal:
            width = 30
            filled = int(round(width * fraction))
            self.stream.write("\r{} [{}{}] {}\033[K".format(
                self.label, "#" * filled, "." * (width - filled), text) + ("\n" if final else ""))
            self.stream.flush()
        else:
            tenth = int(10 * fraction)
            if tenth > self._shown or final and self._shown < 10:
                self._shown = tenth
                self.stream.write("{}: {}\n".format(self.label, text))
                self.stream.flush()

    def end(self, complete=True):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
            if complete:
                self.show(final=True)
            elif self.terminal:
                self.stream.write("\n")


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
    from distributed import Client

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


# --- manifest ----------------------------------------------------------------------

def versions():
    try:
        from importlib import metadata
    except ImportError:  # CPython 3.7
        metadata = None
    found = {"python": platform.python_version()}
    for name in ("volumeOps",) + DEPENDENCIES:
        try:
            found[name] = metadata.version(name) if metadata else None
        except Exception:
            module = sys.modules.get(name)
            found[name] = getattr(module, "__version__", None)
    return found


def kernel_target():
    try:
        from . import _kernels
        return _kernels.kernel_target()
    except Exception as error:
        return "unknown ({})".format(one_line(error))


def json_value(value):
    """Arguments as JSON: non-finite floats as strings, tuples as lists."""
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)
    if isinstance(value, (list, tuple)):
        return [json_value(item) for item in value]
    return value


def write_json(path, document):
    temporary = os.path.join(os.path.dirname(path) or ".", ".{}.partial-{}".format(
        os.path.basename(path), os.getpid()))
    try:
        with open(temporary, "w") as handle:
            json.dump(document, handle, indent=2, sort_keys=False)
            handle.write("\n")
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


# --- the commands ------------------------------------------------------------------

def run_compute(args, argv, stderr):
    scratch = []
    try:
        return compute_files(args, argv, stderr, scratch)
    finally:
        for path in scratch:
            _formats.remove(path)


def compute_files(args, argv, stderr, scratch):
    """run_compute's work; scratch collects temporary files to remove at the end."""
    started = time.time()
    watch = MemoryWatch()
    watch.start()
    quiet = args.quiet
    workers = args.workers or os.cpu_count() or 1
    budget = args.memory or max(256 << 20, physical_memory() // 4)

    def say(text):
        if not quiet:
            stderr.write("{}: {}\n".format(PROGRAM, text))
            stderr.flush()

    if _formats.split_suffix(args.output)[2] is None:
        raise UsageError("{}: unknown output type; expected .zarr, .npy, .nii, .nii.gz, .tif "
                         "or .tiff".format(args.output))
    if os.path.abspath(args.input) == os.path.abspath(args.output):
        raise UsageError("{}: the output would replace the input".format(args.output))
    names = output_names(args)
    output = _formats.Output(args.output, names)
    existing = [path for path in output.final_paths() if os.path.lexists(path)]
    if existing and not args.overwrite:
        raise UsageError("{}: exists; pass --overwrite to replace it".format(existing[0]))
    directory = os.path.dirname(os.path.abspath(args.output))
    if not os.path.isdir(directory):
        raise Failure("{}: directory {} does not exist".format(args.output, directory))

    try:
        volume_file = _formats.open_volume(args.input)
    except _formats.FileFormatError as error:
        raise Failure(str(error))
    source = volume_file.source

    element = None
    if args.command in ("average", "variance"):
        element = make_element(args.element)
    spacing = tuple(args.spacing) if getattr(args, "spacing", None) else volume_file.spacing
    spacing = spacing or (1.0, 1.0, 1.0)

    if args.input.lower().endswith(".gz") and \
            int(np.prod(source.shape)) * source.dtype.itemsize > budget:
        # A gzip stream cannot seek: every slab would decompress from the
        # start. Decompressed once beside the output, it is read by slabs.
        where = os.path.join(os.path.dirname(os.path.abspath(args.output)), ".{}.scratch-{}.nii".format(
            os.path.basename(args.output), os.getpid()))
        scratch.append(where)
        say("decompressing {} into {}".format(args.input, where))
        _formats.gunzip(args.input, where)
        source = _formats.NiftiSource(where)

    import dask.array as da
    halo = halo_of(args, element)
    block = block_shape(source.shape, halo, BYTES_PER_VOXEL[args.command], budget, workers)
    # A volume whose blocks would all fit the budget at once is read whole
    # and computed by one in-memory call on all cores; a bigger one is a
    # lazy dask array of slabs, computed as they are stored.
    whole = int(np.prod(source.shape)) * BYTES_PER_VOXEL[args.command] <= budget \
        and not args.scheduler
    results = None
    if not whole:
        volume = da.from_array(source, chunks=block, lock=not source.thread_safe,
                               meta=np.empty((0, 0, 0), source.dtype),
                               name="read-" + token(args.input))
        results = checked_call(args, volume, element, spacing, names, source.shape, block)

    say("{} {} ({} x {} x {} {}) -> {}; blocks of {} x {} x {} voxels, {} worker{}{}".format(
        args.command, args.input, *source.shape, source.dtype, args.output, *block, workers,
        "s" if workers != 1 else "", " on " + args.scheduler if args.scheduler else ""))
    if block[1] < source.shape[1] and not quiet:
        say("the budget splits planes into blocks of a few rows with halos all round: "
            "a larger --memory will be much faster")

    input_hash = {}
    stop_hashing = threading.Event()
    hasher = threading.Thread(target=lambda: input_hash.update(
        sha256=_formats.file_sha256(args.input, stop_hashing)), daemon=True)
    progress = Progress(stderr, PROGRAM + " " + args.command, enabled=not quiet)
    committed = False
    try:
        targets = output.create(source.shape, block, template=volume_file.nifti,
                                spacing=spacing)
        hasher.start()
        computing = time.time()
        if whole:
            say("computing in memory: the whole volume fits the budget")
            results = checked_call(args, np.ascontiguousarray(source[:, :, :]), element, spacing,
                                   names, source.shape, block)
        # Stored blocks are the zarr chunks where they split an axis.
        arrays = [aligned(result, block) for result in results] if output.kind == "zarr" \
            else results
        completed = False
        try:
            if args.scheduler:
                store_distributed(arrays, targets, args.scheduler, progress)
            else:
                store_local(arrays, targets, workers, progress)
            completed = True
        finally:
            progress.end(complete=completed)
        computed = time.time() - computing
        hashing = time.time()
        written = output.finish()
        hashes = {}
        for name in names:
            path, inner = written[name]
            hashes[name] = _formats.array_sha256(_formats.open_output_array(path, inner))
        hasher.join()
        hashed = time.time() - hashing
        output.commit(args.overwrite)
        peak = watch.stop()
        manifest = {
            "volumeops_manifest": 1,
            "command": args.command,
            "argv": list(argv),
            "arguments": {key: json_value(value) for key, value in sorted(vars(args).items())},
            "input": {"path": args.input, "format": volume_file.kind,
                      "shape": list(source.shape), "dtype": str(source.dtype),
                      "sha256": input_hash.get("sha256")},
            "element": None if element is None else {
                "shape": list(element.shape),
                "sha256": hashlib.sha256(np.ascontiguousarray(element, "<f4").tobytes()).hexdigest()},
            "spacing": list(spacing),
            "outputs": [{"name": name, "file": os.path.basename(output.files[name]),
                         "array": written[name][1], "format": output.kind,
                         "shape": list(source.shape), "dtype": "float32",
                         "sha256": hashes[name]} for name in names],
            "hash": "SHA-256 of each output's values as little-endian float32, axes (z, y, x) "
                    "in C order",
            "versions": versions(),
            "kernel_target": kernel_target(),
            "platform": {"machine": platform.machine(), "system": platform.system(),
                         "cpus": os.cpu_count()},
            "blocks": {"shape": list(block), "in_memory_call": whole, "workers": workers,
                       "memory_budget": budget,
                       "scheduler": args.scheduler or "threads"},
            "wall_time_s": round(time.time() - started, 3),
            "timings_s": {"compute": round(computed, 3), "finish_and_hash": round(hashed, 3)},
            "peak_memory": {"rss_anon_bytes": peak,
                            "max_rss_bytes": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024},
        }
        write_json(output.manifest, manifest)
        committed = True
    finally:
        if not committed:
            # A second Ctrl-C must not stop the clean-up half way.
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            stop_hashing.set()
            output.discard()
    say("wrote {} in {:.1f} s (peak anonymous memory {:.0f} MB); manifest {}".format(
        ", ".join(sorted(set(output.files.values()))), time.time() - started,
        (peak or 0) / 2 ** 20, output.manifest))
    return 0


def token(path):
    return hashlib.sha256(os.path.abspath(path).encode()).hexdigest()[:16]


def aligned(result, block):
    """result with regular chunks of block's shape (the last may be shorter)."""
    wanted = tuple(regular(n, b) for n, b in zip(result.shape, block))
    return result if result.chunks == wanted else result.rechunk(wanted)


def regular(extent, size):
    full, rest = divmod(extent, size)
    return (size,) * full + ((rest,) if rest else ())


def run_verify(args, stdout):
    path = args.output
    manifest_path = path if path.endswith(".manifest.json") else path + ".manifest.json"
    try:
        with open(manifest_path) as handle:
            manifest = json.load(handle)
        outputs = manifest["outputs"]
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise Failure("{}: cannot be read as a volumeops manifest: {}".format(
            manifest_path, one_line(error)))
    directory = os.path.dirname(manifest_path)
    good = True
    for entry in outputs:
        where = os.path.join(directory, entry["file"])
        shown = where + ("/" + entry["array"] if entry.get("array") else "")
        try:
            found = _formats.array_sha256(_formats.open_output_array(where, entry.get("array")))
        except Exception as error:  # a damaged file fails in its reader or codec
            found, reason = None, "cannot be read: {}".format(one_line(error))
        if found == entry["sha256"]:
            line = "ok        {}  sha256 {}".format(shown, found)
        else:
            good = False
            reason = reason if found is None else "sha256 {}, manifest has {}".format(
                found, entry["sha256"])
            line = "MISMATCH  {}  {}".format(shown, reason)
        if not args.quiet:
            stdout.write(line + "\n")
    if not args.quiet:
        stdout.write("{}: {}\n".format(manifest_path, "all outputs match" if good else
                                       "outputs do not match the manifest"))
    return 0 if good else 1


def main(argv=None, stdout=None, stderr=None):
    """Runs volumeops with argv (default sys.argv[1:]); returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    stdout = stdout or sys.stdout
    stderr = stderr or sys.stderr

    def terminate(number, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGTERM, terminate) \
        if threading.current_thread() is threading.main_thread() else None
    try:
        args = build_parser().parse_args(argv)
        if args.command == "verify":
            return run_verify(args, stdout)
        return run_compute(args, argv, stderr)
    except UsageError as error:
        stderr.write("{}: {}\n".format(PROGRAM, error))
        return 2
    except Failure as error:
        stderr.write("{}: {}\n".format(PROGRAM, error))
        return 1
    except KeyboardInterrupt as error:
        name = "SIGTERM" if isinstance(error, Interrupted) else "SIGINT"
        stderr.write("\n{}: interrupted by {}; no output was written\n".format(PROGRAM, name))
        return INTERRUPTED[name]
    except MemoryError:
        stderr.write("{}: out of memory; pass a smaller --memory budget\n".format(PROGRAM))
        return 1
    except OSError as error:
        stderr.write("{}: {}\n".format(PROGRAM, one_line(error)))
        return 1
    except _formats.FileFormatError as error:
        stderr.write("{}: {}\n".format(PROGRAM, error))
        return 1
    except Exception as error:
        stderr.write("{}: failed: {}: {}\n".format(PROGRAM, type(error).__name__, one_line(error)))
        return 1
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)
            signal.signal(signal.SIGINT, signal.default_int_handler)


def run():
    """Entry point of the volumeops console script."""
    status = main()
    if status in INTERRUPTED.values():
        # The interrupt is handled and the partial output removed. CPython
        # 3.11 marks a KeyboardInterrupt that passed through exec() (as during
        # an import) as unhandled even once caught, and would end the process
        # by SIGINT instead of this status, so leave without its shutdown.
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
    sys.exit(status)
