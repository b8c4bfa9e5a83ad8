"""volumeops' entry: the command's run and its exit status (the console
script's run() and the signal handlers are in the light cli package)."""
import os
import sys
import threading
import time

import warnings

import numpy as np

from .. import io as formats
from . import job as jobs
from . import cluster, manifest, signals
from .errors import (INTERRUPTED, PROGRAM, Failure, Interrupted, MissingPackage, UsageError,
                     one_line)
from .memory import check_space, check_writable
from .parsing import build_parser
from .progress import MemoryWatch, Progress
from .storage import Storage, settle


def run_compute(args, argv, stderr):
    job = jobs.Job(args, argv)
    try:
        return compute(job, stderr)
    finally:
        if job.client is not None:
            job.client.close()


def compute(job, stderr):
    args = job.args

    def say(text):
        if not args.quiet:
            stderr.write("{}: {}\n".format(PROGRAM, text))
            stderr.flush()

    storage = Storage(args.output, job.names)
    job.output_kind = storage.kind
    if args.pyramid is not None and storage.kind != "omezarr":
        raise UsageError("{}: --pyramid needs an .ome.zarr output".format(args.output))
    storage.check_names()
    if not os.path.isdir(storage.directory):
        raise Failure("{}: directory {} does not exist".format(args.output, storage.directory))
    check_writable(storage.directory, args.output)
    check_not_input(args.input, storage)
    storage.check_destination(args.overwrite)
    for line in settle(args.input):
        say(line)
    if args.scheduler:
        job.client = cluster.connect(args.scheduler)
        cluster.check_paths(job.client, args.scheduler, os.path.abspath(args.input),
                            storage.directory)
    try:
        # A cluster's workers open the input by its absolute path.
        volume = formats.open_volume(os.path.abspath(args.input) if args.scheduler else
                                     args.input, args.series, args.level, args.volume,
                                     args.channel)
    except formats.FileFormatError as error:
        raise Failure(str(error))
    opened = volume.source
    try:
        storage.begin(say)
        # Under the lock: no other run makes these files now.
        storage.check_destination(args.overwrite)
        if args.input.lower().endswith(".gz"):
            # A gzip stream cannot seek: every slab would decompress from the
            # start. Decompressed once into the private directory, it is read
            # by slabs at the speed of a .nii, whatever the budget
            # (benchmarks/bench_gzip_input.py: as fast as decoding it whole
            # into memory, which would take the volume's bytes past the budget).
            where = os.path.join(storage.temporary, "input.nii")
            say("decompressing {} into {}".format(args.input, where))
            formats.gunzip(args.input, where)
            volume = volume._replace(source=formats.NiftiSource(where, args.volume))
        jobs.plan(job, volume, say)
        raw = int(np.prod(job.source.shape, dtype=np.int64)) * 4 * len(job.names)
        check_space(storage.directory, 0 if storage.kind in ("zarr", "omezarr") else
                    raw * (2 if storage.gzip else 1), args.output)
        peak = write(job, storage, stderr, say)
    except BaseException:
        signals.ignore()
        storage.discard()
        raise
    finally:
        opened.close()
        volume.source.close()
    storage.release()
    late = signals.pending()
    if late:
        stderr.write("{}: {} arrived during the commit, which was finished: {} is the new "
                     "result\n".format(PROGRAM, late, args.output))
        return INTERRUPTED[late]
    say("wrote {} in {:.1f} s (peak anonymous memory {:.0f} MB); manifest {}".format(
        ", ".join(storage.shown(name) for name in sorted(set(storage.files.values()))),
        time.time() - job.started, (peak or 0) / 2 ** 20, storage.shown(storage.manifest)))
    return 0


def check_not_input(input_path, storage):
    """Refuses outputs that are the input, hold it (a zarr group) or lie in it,
    by resolved paths and by device and inode."""
    given = os.path.realpath(input_path)
    for path in storage.final_paths():
        resolved = os.path.realpath(path)
        same = resolved == given or os.path.commonpath([resolved, given]) in (resolved, given)
        try:
            same = same or os.path.samefile(path, input_path)
        except OSError:
            pass
        if same:
            raise UsageError("{}: the output would replace the input {}".format(
                storage.shown(os.path.basename(path)), input_path))


def write(job, storage, stderr, say):
    """Computes into the private directory, hashes the new files and commits
    them with the manifest; returns the peak anonymous memory."""
    args = job.args
    watch = MemoryWatch()
    watch.start()
    input_hash = {}
    stop_hashing = threading.Event()

    def hash_input():
        try:
            input_hash["sha256"] = formats.file_sha256(args.input, stop_hashing)
        except (OSError, formats.FileFormatError) as error:
            input_hash["error"] = error
    hasher = threading.Thread(target=hash_input, daemon=True)
    progress = Progress(stderr, PROGRAM + " " + args.command, enabled=not args.quiet)
    try:
        targets = storage.create(job.source.shape, job.block, template=job.volume.nifti,
                                 geometry=job.geometry, budget=job.budget,
                                 levels=formats.pyramid_levels(args.pyramid, job.source.shape))
        hasher.start()
        computing = time.time()
        if job.whole:
            say("computing in memory (the whole volume fits the budget), in slabs on {} "
                "thread{}".format(job.workers, "s" if job.workers != 1 else ""))
        completed = False
        try:
            try:
                jobs.store(job, targets, storage.kind in ("zarr", "omezarr"), progress)
                hashing = time.time()
                written = storage.finish()
            except OSError as error:
                if error.errno is None:
                    raise
                raise Failure("{}: cannot be written: {}".format(args.output,
                                                                 os.strerror(error.errno)))
            hashes, geometries = {}, {}
            # The hashing reads every output back, each stored byte once: its
            # own line, counted in planes (in blocks for a hash tree).
            chunked = storage.kind in ("zarr", "omezarr")
            planes = job.source.shape[0]
            progress.begin(0, "hashing", "blocks" if chunked else "planes")
            for index, name in enumerate(job.names):
                written_array = formats.open_output_array(*written[name])
                geometries[name] = formats.geometry_record(written_array, job.spacing,
                                                           job.geometry.unit)
                levels = manifest.hash_levels(*written[name], job.spacing, job.geometry.unit,
                                              max(1 << 20, job.budget // 4))
                if levels is not None:
                    geometries[name]["levels"] = levels
                if chunked:
                    # A tree over the stored chunks, each read once, on the run's threads.
                    hashes[name] = tree_entry(written_array, job.workers, progress, index,
                                              len(job.names))
                    continue
                progress.total = planes * len(job.names)
                hashes[name] = formats.array_sha256(
                    written_array, memory=max(1 << 20, job.budget // 4),
                    progress=lambda done, total, before=index * planes:
                    setattr(progress, "done", before + done))
            completed = True
        finally:
            progress.end(complete=completed)
        hasher.join()
        if "error" in input_hash:
            raise Failure("{}: cannot be hashed: {}".format(args.input, one_line(
                input_hash["error"])))
        timings = {"compute": hashing - computing, "finish_and_hash": time.time() - hashing}
        peak = watch.stop()
        files = {name: (storage.files[name], written[name][1]) for name in job.names}
        document = manifest.document(job, files, hashes, input_hash.get("sha256"), timings, peak,
                                     geometries)
        with signals.deferred():
            storage.commit(document, args.overwrite)
    finally:
        stop_hashing.set()
    return peak


def tree_entry(source, threads, progress, index, count):
    """The manifest's record of an output's hash tree over its stored chunks."""
    chunks = tuple(int(c) for c in source.chunks)

    def advance(done, total):
        progress.total, progress.done = total * count, total * index + done
    root, leaves = formats.tree_sha256(source, chunks, threads, advance)
    return {"sha256": root, "hash": formats.TREE_TEXT,
            "tree": {"block": list(chunks), "sha256": leaves}}


def main(argv=None, stdout=None, stderr=None):
    """Runs volumeops with argv (default sys.argv[1:]); returns the exit status."""
    previous = signals.install()
    argv = sys.argv[1:] if argv is None else list(argv)
    stdout = stdout or sys.stdout
    stderr = stderr or sys.stderr
    # Warnings (an interrupted library's among them) are one line, or none with --quiet.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore" if "--quiet" in argv else "default")
        warnings.showwarning = one_line_warning(stderr)
        try:
            return run_command(argv, stdout, stderr)
        finally:
            signals.restore(previous)


def run_command(argv, stdout, stderr):
    """main's work: the command's exit status, each failure as one line."""
    try:
        try:
            args = build_parser().parse_args(argv)
            with np.errstate(all="ignore" if args.quiet else "warn"):
                if args.command == "verify":
                    # An interrupted commit is finished (or undone) first: the
                    # files hashed are those at the names a user reads.
                    path = manifest.manifest_path(args.output)
                    for line in settle(path):
                        if not args.quiet:
                            stdout.write("{}: {}\n".format(path, line))
                    return manifest.run_verify(args, stdout)
                return run_compute(args, argv, stderr)
        except Exception:
            # An interrupt that a library turned into its own error (an
            # extension module's import fails with ImportError) is still
            # the interrupt.
            if signals.raised():
                raise Interrupted(signals.raised())
            raise
    except UsageError as error:
        stderr.write("{}: {}\n".format(PROGRAM, error))
        return 2
    except (Failure, MissingPackage, formats.FileFormatError) as error:
        stderr.write("{}: {}\n".format(PROGRAM, error))
        return 1
    except KeyboardInterrupt as error:
        signals.ignore()  # a second signal must not break this line into a traceback
        name = error.name if isinstance(error, Interrupted) else "SIGINT"
        stderr.write("{}: interrupted by {}; no output was written\n".format(PROGRAM, name))
        return INTERRUPTED[name]
    except MemoryError:
        stderr.write("{}: out of memory; pass a smaller --memory budget\n".format(PROGRAM))
        return 1
    except OSError as error:
        where = getattr(error, "filename", None)
        stderr.write("{}: {}{}\n".format(PROGRAM, "{}: ".format(where) if where and
                                          str(where) not in str(error) else "", one_line(error)))
        return 1
    except Exception as error:
        stderr.write("{}: failed: {}: {}\n".format(PROGRAM, type(error).__name__, one_line(error)))
        return 1


def one_line_warning(stderr):
    def show(message, category, filename, lineno, file=None, line=None):
        stderr.write("{}: warning: {}\n".format(PROGRAM, one_line(message)))
    return show
