"""volumeChunks.store: lazy results written to a zarr or OME-Zarr store with
the command line's guarantees: blocks written into a private directory, each
block's completion confirmed (on a dask.distributed cluster or dask's local
scheduler), the stored chunks hashed once into a hash tree, and the result
and its manifest committed only when complete."""
import os
import time

import numpy as np

from . import io as formats
from .cli import cluster, manifest as manifests
from .cli.errors import Failure
from .cli.storage import Storage

__all__ = ["store"]


class _Quiet(object):
    """The progress a run without a terminal line takes."""
    total = done = 0

    def begin(self, total, stage=None, unit="blocks"):
        self.total, self.done = total, 0


def _named(arrays):
    """[(name, array)] of a dask array, a named tuple of them or a mapping."""
    if hasattr(arrays, "_asdict"):
        return list(arrays._asdict().items())
    if isinstance(arrays, dict):
        return list(arrays.items())
    return [("data", arrays)]


def _regular(array):
    """array in regular chunks (the first block's shape; the last may be
    shorter), the grid of the store's chunks."""
    wanted = tuple((c[0],) * (sum(c) // c[0]) + ((sum(c) % c[0],) if sum(c) % c[0] else ())
                   for c in array.chunks)
    return array if wanted == array.chunks else array.rechunk(wanted)


def store(arrays, target, overwrite=False, spacing=None, unit=None, pyramid=None,
          client=None):
    """Writes lazy results to target, a ``.zarr`` or ``.ome.zarr`` path, with
    a manifest beside it (``target.manifest.json``, read by ``volumeops
    verify``); returns the manifest as a dict.

    arrays: one 3-D dask array, a named tuple of them (what ``hessian_eigen``
    or ``vesselness`` return) or a mapping {name: array}, all of one shape.
    Several arrays go to one zarr group (a ``.zarr`` target) under their
    names; an ``.ome.zarr`` target holds one array, with ``pyramid`` further
    levels. spacing (z, y, x) and unit: the voxel size written. client: a
    ``dask.distributed`` Client (default: the current one, if any; else
    dask's local scheduler).

    The target is replaced only when every block's write was confirmed and
    its chunks hashed: an error, a lost scheduler or a worker lost for good
    raises (``volumeChunks.cli.errors.Failure`` for what the cluster lost)
    and leaves the old target, or none, in place. Relative paths are
    resolved here, so the workers write where the caller means.
    """
    path = os.path.abspath(os.fspath(target))
    named = _named(arrays)
    names = [name for name, _ in named]
    lazy = [_regular(array) for _, array in named]
    shape = tuple(int(n) for n in lazy[0].shape)
    if any(tuple(array.shape) != shape or array.ndim != 3 for array in lazy):
        raise ValueError("volumeChunks.store: the arrays must be 3-D and of one shape, got {}"
                         .format([tuple(array.shape) for array in lazy]))
    lazy = [array.astype(np.float32).rechunk(lazy[0].chunks) for array in lazy]
    storage = Storage(path, names)
    if storage.kind not in ("zarr", "omezarr"):
        raise ValueError("volumeChunks.store: {} is not a .zarr or .ome.zarr path".format(path))
    if storage.kind == "omezarr" and len(names) > 1:
        raise ValueError("volumeChunks.store: an .ome.zarr target holds one array, got {}".format(
            names))
    if not os.path.isdir(storage.directory):
        raise FileNotFoundError("volumeChunks.store: the directory {} does not exist".format(
            storage.directory))
    storage.check_destination(overwrite)
    client = client if client is not None else _current_client()
    started = time.time()
    block = tuple(c[0] for c in lazy[0].chunks)
    geometry = formats.Geometry(tuple(float(s) for s in spacing) if spacing else None, unit,
                                None, None)
    storage.begin(lambda text: None)
    try:
        storage.check_destination(overwrite)
        if client is not None:
            cluster.check_paths(client, client.scheduler.address, storage.temporary,
                                storage.temporary)
        targets = storage.create(shape, block, geometry=geometry,
                                 levels=formats.pyramid_levels(pyramid, shape))
        receipts = cluster.write_tasks(lazy, targets)
        blocks = set(np.ndindex(*receipts.numblocks))
        if client is not None:
            cluster.store(client, lazy, targets, _Quiet(), path)
        else:
            found = set()
            for receipt in np.asarray(receipts.compute()).ravel().tolist():
                found.add(receipt)
            if found != blocks:
                raise Failure("{}: {} of {} blocks were confirmed; nothing was written".format(
                    path, len(found & blocks), len(blocks)))
        computed = time.time()
        written = storage.finish()
        outputs = []
        for name in names:
            source = formats.open_output_array(*written[name])
            record = formats.geometry_record(source, spacing or (1.0, 1.0, 1.0), unit)
            chunks = tuple(int(c) for c in source.chunks)
            root, leaves = formats.tree_sha256(source, chunks, os.cpu_count() or 1)
            outputs.append(dict({"name": name, "file": storage.files[name],
                                 "array": written[name][1], "format": storage.kind,
                                 "dtype": "float32", "sha256": root, "hash": formats.TREE_TEXT,
                                 "tree": {"block": list(chunks), "sha256": leaves}}, **record))
        document = {
            "volumeops_manifest": 1,
            "command": "volumeChunks.store",
            "outputs": outputs,
            "blocks": {"shape": list(block), "scheduler": client.scheduler.address
                       if client is not None else "dask"},
            "versions": manifests.versions(),
            "kernel_target": manifests.kernel_target(),
            "timings_s": {"compute": round(computed - started, 3),
                          "finish_and_hash": round(time.time() - computed, 3)},
        }
        storage.commit(document, overwrite)
    except BaseException:
        storage.discard()
        raise
    storage.release()
    return document


def _current_client():
    try:
        from distributed import default_client
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:
        return None
