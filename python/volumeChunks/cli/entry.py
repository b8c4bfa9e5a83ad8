"""volumeops' entry: the signal handlers, the command's run and its exit status."""
import os
import signal
import sys
import threading
import time

from .. import io as formats
from . import job as jobs
from . import manifest
from .errors import (INTERRUPTED, PROGRAM, Failure, Interrupted, MissingPackage, UsageError,
                     one_line)
from .parsing import build_parser
from .progress import MemoryWatch, Progress


def run_compute(args, argv, stderr):
    job = jobs.Job(args, argv)

    def say(text):
        if not args.quiet:
            stderr.write("{}: {}\n".format(PROGRAM, text))
            stderr.flush()

    output = prepare_output(job)
    try:
        volume = formats.open_volume(args.input)
    except formats.FileFormatError as error:
        raise Failure(str(error))
    scratch = []
    try:
        if args.input.lower().endswith(".gz") and volume.source.nbytes > job.budget:
            # A gzip stream cannot seek: every slab would decompress from the
            # start. Decompressed once beside the output, it is read by slabs.
            where = os.path.join(os.path.dirname(os.path.abspath(args.output)),
                                 ".{}.scratch-{}.nii".format(os.path.basename(args.output),
                                                             os.getpid()))
            scratch.append(where)
            say("decompressing {} into {}".format(args.input, where))
            formats.gunzip(args.input, where)
            volume = volume._replace(source=formats.NiftiSource(where))
        jobs.plan(job, volume, say)
        peak = write(job, output, stderr, say)
    finally:
        for path in scratch:
            formats.remove(path)
    say("wrote {} in {:.1f} s (peak anonymous memory {:.0f} MB); manifest {}".format(
        ", ".join(sorted(set(output.files.values()))), time.time() - job.started,
        (peak or 0) / 2 ** 20, output.manifest))
    return 0


def prepare_output(job):
    """The output's files, refused before any work if they cannot be written."""
    args = job.args
    if formats.split_suffix(args.output)[2] is None:
        raise UsageError("{}: unknown output type; expected .zarr, .npy, .nii, .nii.gz, .tif "
                         "or .tiff".format(args.output))
    if os.path.abspath(args.input) == os.path.abspath(args.output):
        raise UsageError("{}: the output would replace the input".format(args.output))
    output = formats.Output(args.output, job.names)
    job.output_kind = output.kind
    existing = [path for path in output.final_paths() if os.path.lexists(path)]
    if existing and not args.overwrite:
        raise UsageError("{}: exists; pass --overwrite to replace it".format(existing[0]))
    directory = os.path.dirname(os.path.abspath(args.output))
    if not os.path.isdir(directory):
        raise Failure("{}: directory {} does not exist".format(args.output, directory))
    return output


def write(job, output, stderr, say):
    """Computes into output's temporary files, hashes them, commits them and
    writes the manifest last; returns the peak anonymous memory."""
    args = job.args
    watch = MemoryWatch()
    watch.start()
    input_hash = {}
    stop_hashing = threading.Event()
    hasher = threading.Thread(target=lambda: input_hash.update(
        sha256=formats.file_sha256(args.input, stop_hashing)), daemon=True)
    progress = Progress(stderr, PROGRAM + " " + args.command, enabled=not args.quiet)
    committed = False
    try:
        targets = output.create(job.source.shape, job.block, template=job.volume.nifti,
                                spacing=job.spacing)
        hasher.start()
        computing = time.time()
        if job.whole:
            say("computing in memory: the whole volume fits the budget")
        jobs.store(job, targets, output.kind == "zarr", progress)
        hashing = time.time()
        written = output.finish()
        hashes = {name: formats.array_sha256(formats.open_output_array(*written[name]))
                  for name in job.names}
        hasher.join()
        timings = {"compute": hashing - computing, "finish_and_hash": time.time() - hashing}
        output.commit(args.overwrite)
        peak = watch.stop()
        files = {name: (os.path.basename(output.files[name]), written[name][1])
                 for name in job.names}
        document = manifest.document(job, files, hashes, input_hash.get("sha256"), timings, peak)
        write_json(output.manifest, document)
        committed = True
    finally:
        if not committed:
            # A second Ctrl-C must not stop the clean-up half way.
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            stop_hashing.set()
            output.discard()
    return peak


def write_json(path, document):
    temporary = os.path.join(os.path.dirname(path) or ".", ".{}.partial-{}".format(
        os.path.basename(path), os.getpid()))
    try:
        manifest.dump(temporary, document)
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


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
            return manifest.run_verify(args, stdout)
        return run_compute(args, argv, stderr)
    except UsageError as error:
        stderr.write("{}: {}\n".format(PROGRAM, error))
        return 2
    except (Failure, MissingPackage, formats.FileFormatError) as error:
        stderr.write("{}: {}\n".format(PROGRAM, error))
        return 1
    except KeyboardInterrupt as error:
        name = error.name if isinstance(error, Interrupted) else "SIGINT"
        stderr.write("\n{}: interrupted by {}; no output was written\n".format(PROGRAM, name))
        return INTERRUPTED[name]
    except MemoryError:
        stderr.write("{}: out of memory; pass a smaller --memory budget\n".format(PROGRAM))
        return 1
    except OSError as error:
        stderr.write("{}: {}\n".format(PROGRAM, one_line(error)))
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
