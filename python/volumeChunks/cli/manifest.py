"""The manifest written beside each result, and `volumeops verify`, which
recomputes the hashes it lists."""
import hashlib
import json
import math
import os
import platform
import resource
import sys
import time

import numpy as np

from .. import io as formats
from .errors import Failure, one_line

DEPENDENCIES = ("numpy", "dask", "distributed", "zarr", "numcodecs", "nibabel", "tifffile", "scipy")
HASH_TEXT = "SHA-256 of each output's values as little-endian float32, axes (z, y, x) in C order"


def versions():
    from importlib import metadata
    found = {"python": platform.python_version()}
    for name in ("volumeOps",) + DEPENDENCIES:
        try:
            found[name] = metadata.version(name)
        except Exception:
            module = sys.modules.get(name)
            found[name] = getattr(module, "__version__", None)
    return found


def kernel_target():
    try:
        from .. import _kernels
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


def document(job, files, hashes, input_hash, timings, peak):
    """The manifest of a finished job. files: {name: (file name relative to
    the manifest, array name in a zarr group or None)}."""
    element = job.params.get("element")
    return {
        "volumeops_manifest": 1,
        "command": job.args.command,
        "argv": list(job.argv),
        "arguments": {key: json_value(value) for key, value in sorted(vars(job.args).items())},
        "input": {"path": job.args.input, "format": job.volume.kind,
                  "shape": list(job.source.shape), "dtype": str(job.source.dtype),
                  "sha256": input_hash},
        "element": None if element is None else {
            "shape": list(element.shape),
            "sha256": hashlib.sha256(np.ascontiguousarray(element, "<f4").tobytes()).hexdigest()},
        "spacing": list(job.spacing),
        "outputs": [{"name": name, "file": files[name][0], "array": files[name][1],
                     "format": job.output_kind, "shape": list(job.source.shape),
                     "dtype": "float32", "sha256": hashes[name]} for name in job.names],
        "hash": HASH_TEXT,
        "versions": versions(),
        "kernel_target": kernel_target(),
        "platform": {"machine": platform.machine(), "system": platform.system(),
                     "cpus": os.cpu_count()},
        "blocks": {"shape": list(job.block), "in_memory_call": job.whole, "workers": job.workers,
                   "memory_budget": job.budget, "scheduler": job.args.scheduler or "threads"},
        "wall_time_s": round(time.time() - job.started, 3),
        "timings_s": {key: round(value, 3) for key, value in timings.items()},
        "peak_memory": {"rss_anon_bytes": peak,
                        "max_rss_bytes": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024},
    }


def dump(path, document):
    """document as JSON in a new file at path, made durable."""
    with open(path, "x") as handle:
        json.dump(document, handle, indent=2, sort_keys=False)
        handle.write("\n")
        handle.flush()
        os.fsync(handle.fileno())


def manifest_path(output):
    return output if output.endswith(".manifest.json") else output + ".manifest.json"


def read(path):
    try:
        with open(path) as handle:
            manifest = json.load(handle)
        outputs = manifest["outputs"]
        if not isinstance(outputs, list) or not all(
                isinstance(entry, dict) and isinstance(entry.get("file"), str) and
                isinstance(entry.get("sha256"), str) for entry in outputs):
            raise ValueError("its outputs are not a list of files with hashes")
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise Failure("{}: cannot be read as a volumeops manifest: {}".format(path, one_line(error)))
    if not outputs:
        raise Failure("{}: lists no outputs".format(path))
    return manifest


def run_verify(args, stdout):
    path = manifest_path(args.output)
    manifest = read(path)
    directory = os.path.dirname(path)
    good = True
    for entry in manifest["outputs"]:
        where = os.path.join(directory, entry["file"])
        shown = where + ("/" + entry["array"] if entry.get("array") else "")
        try:
            found = formats.array_sha256(formats.open_output_array(where, entry.get("array")))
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
        stdout.write("{}: {}\n".format(path, "all outputs match" if good else
                                       "outputs do not match the manifest"))
    return 0 if good else 1
