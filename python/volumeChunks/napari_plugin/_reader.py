"""Opens the results of the volumeops command line through their manifest
(OUT.manifest.json beside the output): one image layer per output array, at
the voxel spacing the command used (an OME-Zarr image: every level, at its
own spacing and origin). The arrays are opened lazily (memory
maps or zarr), so large results open at once."""
import json
import os
from typing import Any, Callable, List, Optional

import numpy as np

MANIFEST_SUFFIX = ".manifest.json"


def manifest_path(path: Any) -> Optional[str]:
    """The manifest of path: path itself, or the manifest beside an output."""
    if not isinstance(path, (str, os.PathLike)):
        return None
    path = os.fspath(path).rstrip("/\\")
    if path.endswith(MANIFEST_SUFFIX):
        return path if os.path.isfile(path) else None
    candidate = path + MANIFEST_SUFFIX
    return candidate if os.path.isfile(candidate) else None


def get_reader(path: Any) -> Optional[Callable[[Any], List[Any]]]:
    """npe2's reader hook: a reader for volumeops results, None for other files."""
    if isinstance(path, (list, tuple)):
        return read_manifests if path and all(manifest_path(p) for p in path) else None
    return read_manifests if manifest_path(path) else None


def read_manifests(path: Any) -> List[Any]:
    paths = path if isinstance(path, (list, tuple)) else [path]
    layers = []  # type: List[Any]
    for one in paths:
        layers.extend(read_manifest(manifest_path(one) or one))
    return layers


def read_manifest(path: str) -> List[Any]:
    # A commit a killed run left half done is finished first (or undone):
    # the layers are then one run's.
    from volumeChunks.cli.storage import settle
    settle(path)
    with open(path) as handle:
        manifest = json.load(handle)
    if not isinstance(manifest, dict) or "volumeops_manifest" not in manifest:
        raise ValueError("{}: not a volumeops manifest".format(path))
    directory = os.path.dirname(os.path.abspath(path))
    common = manifest.get("spacing") or (1.0, 1.0, 1.0)
    stem = os.path.basename(path)[:-len(MANIFEST_SUFFIX)]
    layers = []
    for index, entry in enumerate(manifest["outputs"]):
        where = os.path.join(directory, entry["file"])
        spacing = tuple(float(s) for s in entry.get("spacing") or common)
        keywords = {"name": "{} {}".format(stem, entry["name"]), "scale": spacing,
                    "visible": index == 0,
                    "metadata": {"volumeops_manifest": manifest, "output": entry["name"]}}
        if (entry.get("format") or guess_kind(where)) == "omezarr":
            # Every level, at the image's own spacing and origin.
            levels, geometry = open_image(where, entry.get("array"))
            data = levels if len(levels) > 1 else levels[0]
            keywords["multiscale"] = len(levels) > 1
            keywords["scale"] = tuple(geometry.spacing or spacing)
            if geometry.origin is not None:
                keywords["translate"] = tuple(geometry.origin)
            shape = levels[0].shape
        else:
            data = open_output(where, entry.get("format"), entry.get("array"))
            shape = data.shape
        expected = tuple(entry.get("shape") or shape)
        if tuple(shape) != expected:
            raise ValueError("{}: {} has shape {}, the manifest says {}".format(
                path, entry["file"], tuple(shape), expected))
        layers.append((data, keywords, "image"))
    return layers


def optional(module: str) -> Any:
    """An optional package, or ImportError with the pip command that brings it."""
    import importlib
    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError("reading this volumeops output needs {0}: pip install {0}".format(
            module))


def open_output(path: str, kind: Optional[str], array: Optional[str]) -> Any:
    """An output array of shape (z, y, x), without reading its values."""
    kind = kind or guess_kind(path)
    if kind == "zarr":
        zarr = optional("zarr")
        store = zarr.open(path, mode="r")
        return store[array] if array else store
    if kind == "npy":
        return np.load(path, mmap_mode="r", allow_pickle=False)
    if kind == "tiff":
        return optional("tifffile").memmap(path, mode="r")
    if kind == "nifti":
        # NIfTI stores x fastest: nibabel's (x, y, z) is (z, y, x) reversed.
        data = np.asanyarray(optional("nibabel").load(path).dataobj)
        return data.reshape(data.shape[:3]).transpose(2, 1, 0)
    if kind == "omezarr":
        return open_image(path, array)[0][0]
    raise ValueError("{}: unknown output format {!r}".format(path, kind))


def open_image(path: str, array: Optional[str]) -> Any:
    """(every level as a lazy array, level 0's geometry) of an OME-Zarr
    output: the image array in the result's group at path, or (a result of
    earlier versions, one image per array) the image at path."""
    import dask.array as da
    from volumeChunks.io import open_output_array
    from volumeChunks.io.omezarr import level_count
    levels, geometry = [], None
    for level in range(level_count(path if array is None else os.path.join(path, array))):
        source = open_output_array(path, array, level)
        geometry = geometry or source.geometry
        levels.append(da.from_array(source, chunks=tuple(source.chunks), asarray=True,
                                    meta=np.empty((0, 0, 0), source.dtype)))
    return levels, geometry


def guess_kind(path: str) -> str:
    lower = path.lower()
    kinds = {".ome.zarr": "omezarr", ".zarr": "zarr", ".npy": "npy", ".tif": "tiff",
             ".tiff": "tiff", ".nii": "nifti",
             ".nii.gz": "nifti"}  # type: Dict[str, str]
    for suffix, kind in kinds.items():
        if lower.endswith(suffix):
            return kind
    return ""
