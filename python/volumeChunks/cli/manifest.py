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
from .memory import physical_memory

# The most data a compressed input may claim per byte of its files (zarr, a
# compressed TIFF); --max-ratio raises it.
MAX_RATIO = 1000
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


def document(job, files, hashes, input_hash, timings, peak, geometries):
    """The manifest of a finished job. files: {name: (file name relative to
    the manifest, array name in a zarr group or None)}; geometries: {name:
    the output's shape, spacing, unit and affine or transformations}."""
    element = job.params.get("element")
    return {
        "volumeops_manifest": 1,
        "command": job.args.command,
        "argv": list(job.argv),
        "arguments": {key: json_value(value) for key, value in sorted(vars(job.args).items())},
        "input": {"path": job.args.input, "format": job.volume.kind,
                  "shape": list(job.source.shape), "dtype": str(job.source.dtype),
                  "sha256": input_hash,
                  # Which part of the file the run read: its hash covers the whole file.
                  "volume": job.args.volume, "channel": job.args.channel},
        "element": None if element is None else {
            "shape": list(element.shape),
            "sha256": hashlib.sha256(np.ascontiguousarray(element, "<f4").tobytes()).hexdigest()},
        "spacing": list(job.spacing),
        "unit": job.geometry.unit,
        "outputs": [dict({"name": name, "file": files[name][0], "array": files[name][1],
                          "format": job.output_kind, "dtype": "float32"},
                         **hash_fields(hashes[name]), **geometries[name]) for name in job.names],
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


def hash_fields(found):
    """An output's hash fields: {"sha256": ...} of its values, or of its hash
    tree's root with the tree (how it hashes, its block and leaves)."""
    return {"sha256": found} if isinstance(found, str) else dict(found)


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
        if not all(isinstance(entry.get("levels", []), list) and all(
                isinstance(level, dict) and isinstance(level.get("sha256"), str) and
                type(level.get("level")) is int and level["level"] > 0
                for level in entry.get("levels", [])) for entry in outputs):
            raise ValueError("its levels are not a list of numbered levels with hashes")
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise Failure("{}: cannot be read as a volumeops manifest: {}".format(path, one_line(error)))
    if not outputs:
        raise Failure("{}: lists no outputs".format(path))
    return manifest


def inside(directory, name):
    """directory/name resolved, or None where it is absolute or leaves directory
    (by .. or a symbolic link)."""
    if not name or os.path.isabs(name):
        return None
    base = os.path.realpath(directory)
    where = os.path.realpath(os.path.join(base, name))
    if where == base or os.path.commonpath([base, where]) != base:
        return None
    return os.path.join(directory, name)


def check_entry(directory, entry, limit, level=None):
    """The source of an entry's array (level: the record of one of its
    OME-Zarr levels past 0), its claims checked before any value is read."""
    where = inside(directory, entry["file"])
    if where is None:
        raise Failure("leaves the manifest's directory")
    array = entry.get("array")
    if array is not None and (not isinstance(array, str) or inside(where, array) is None):
        raise Failure("names an array outside its zarr group")
    claims = entry if level is None else level
    source = formats.open_output_array(where, array, 0 if level is None else level["level"])
    if list(source.shape) != list(claims.get("shape", source.shape)):
        raise Failure("holds shape {}, manifest has {}".format(tuple(source.shape),
                                                               tuple(claims["shape"])))
    stored = formats.stored_type(source)
    if stored != entry.get("dtype", "float32"):
        raise Failure("holds {} values, manifest has {}".format(stored, entry.get("dtype",
                                                                                  "float32")))
    check_claims(source, limit, 1)
    return where, source


def check_claims(source, budget, readers, ratio=None):
    """Refuses a source whose header claims more than its file can hold, or
    whose pieces decoded whole would not fit the budget."""
    ratio = ratio or MAX_RATIO
    if source.compressed and source.nbytes > ratio * max(1, source.stored_bytes()):
        raise Failure("{}: claims {} bytes of data in {} bytes of files, more than {} times as "
                      "much; pass --max-ratio to allow it".format(source.path, source.nbytes,
                                                                 source.stored_bytes(), ratio))
    if source.decode_unit * readers > budget:
        raise Failure("{}: its pieces of {} bytes, decoded whole, do not fit the memory budget of "
                      "{} bytes".format(source.path, source.decode_unit, budget))


def entry_sha256(entry, source):
    """(the hash of an entry's values as the manifest says it was taken, the
    damaged blocks named where a hash tree tells them, else ""); closes source.
    An entry without a tree (every manifest before trees) has the hash of the
    values in C order."""
    tree = entry.get("tree")
    if tree is None:
        return formats.array_sha256(source), ""
    try:
        block = [int(b) for b in tree["block"]]
        wanted = [str(leaf) for leaf in tree["sha256"]]
        if len(block) != 3 or min(block) < 1:
            raise ValueError(block)
    except (KeyError, TypeError, ValueError):
        source.close()
        raise Failure("its hash tree in the manifest is not a block shape with leaves")
    shape = tuple(source.shape)
    root, leaves = formats.tree_sha256(source, block, threads=os.cpu_count() or 1)
    boxes = formats.grid_boxes(shape, block)
    bad = [box for box, leaf, expected in zip(boxes, leaves, wanted) if leaf != expected]
    if len(wanted) != len(leaves) or not bad:
        return root, ""
    named = ", ".join("[{}]".format(", ".join("{}:{}".format(a, b) for a, b in box))
                      for box in bad[:3])
    return root, "; damaged block{} {}{}".format(
        "s" if len(bad) > 1 else "", named, " and {} more".format(len(bad) - 3)
        if len(bad) > 3 else "")


def run_verify(args, stdout):
    """Hashes the files at the output's names against its manifest; the
    caller has finished (or undone) any interrupted commit on it first."""
    path = manifest_path(args.output)
    manifest = read(path)
    if "replaced_by" in manifest:
        raise Failure("{}: describes a result an unfinished commit ({}) is replacing".format(
            path, manifest["replaced_by"]))
    directory = os.path.dirname(path)
    limit = max(256 << 20, physical_memory() // 4)
    good = True
    for entry in manifest["outputs"]:
        where = os.path.join(directory, entry["file"])
        shown = where + ("/" + entry["array"] if isinstance(entry.get("array"), str) else "")
        # Level 0, then each further level of an OME-Zarr image the manifest lists.
        for level in [None] + entry.get("levels", []):
            named = shown if level is None else "{} level {}".format(shown, level["level"])
            matched, line = verify_array(directory, entry, level, named, limit)
            good = good and matched
            if not args.quiet:
                stdout.write(line + "\n")
        problem = check_levels(directory, entry)
        if problem:
            good = False
            if not args.quiet:
                stdout.write("{:<8}  {}  {}\n".format(problem[0], shown, problem[1]))
    if not args.quiet:
        stdout.write("{}: {}\n".format(path, "all outputs match" if good else
                                       "outputs do not match the manifest"))
    return 0 if good else 1


def verify_array(directory, entry, level, shown, limit):
    """(whether it matches, the lines saying so) for an entry's array, or one
    of its levels past 0 (level: its record)."""
    record = entry if level is None else level
    moved = []
    try:
        source = check_entry(directory, entry, limit, level)[1]
        moved = formats.geometry_changes(record, source)
        found, damaged = entry_sha256(record, source)
    except Failure as error:
        found, reason = None, one_line(error)
    except Exception as error:  # a damaged file fails in its reader or codec
        found, reason = None, "cannot be read: {}".format(one_line(error))
    good = found == record["sha256"]
    if good:
        line = "ok        {}  sha256 {}".format(shown, found)
    else:
        reason = reason if found is None else "sha256 {}, manifest has {}{}".format(
            found, record["sha256"], damaged)
        line = "MISMATCH  {}  {}".format(shown, reason)
    if moved:
        # Geometry apart from the values: a header edited, the data intact.
        good = False
        line += "".join("\nGEOMETRY  {}  {}".format(shown, change) for change in moved)
    return good, line


def hash_levels(path, inner, spacing, unit, memory):
    """The manifest's records of an OME-Zarr output's levels past 0 (level,
    shape, geometry and sha256, hashed as level 0 is), [] for an image
    without further levels; None for other outputs."""
    if formats.split_suffix(path.rstrip(os.sep))[2] != "omezarr":
        return None
    records = []
    for level in range(1, formats.omezarr.level_count(os.path.join(path, inner or ""))):
        source = formats.open_output_array(path, inner, level)
        record = formats.geometry_record(source, spacing, unit)
        records.append(dict({"level": level, "sha256": formats.array_sha256(source,
                                                                            memory=memory)},
                            **record))
    return records


def check_levels(directory, entry):
    """(MISMATCH, why) where an OME-Zarr output's levels differ in number from
    its manifest's record of them, (GEOMETRY, why) where its group lists the
    image otherwise than the image's own metadata; None where neither (or
    the manifest has no record of levels)."""
    if "levels" not in entry:
        return None
    try:
        where = inside(directory, entry["file"])
        found = formats.omezarr.level_count(os.path.join(where, entry.get("array") or ""))
    except Exception as error:
        return "MISMATCH", "its levels cannot be read: {}".format(one_line(error))
    if found != 1 + len(entry["levels"]):
        return "MISMATCH", "holds {} levels, manifest has {}".format(found,
                                                                      1 + len(entry["levels"]))
    if entry.get("array") and formats.omezarr.listing_differs(where, entry["array"]):
        return "GEOMETRY", "multiscales of the group differ from the image's own"
    return None
