"""Volumes in files: readers that slice lazily and writers that take one block
at a time, for NIfTI, TIFF, .npy, zarr and OME-Zarr, with the voxel size
each holds (geometry.py).

Every volume is seen with axes (z, y, x). NIfTI stores (i, j, k) with i
fastest on disk, so its array is seen transposed, (k, j, i): a slab of
consecutive k is then one contiguous run of bytes, as it is for the other
formats. Readers and writers pickle as their paths and reopen the file in the
process that uses them, so a dask.distributed worker reads and writes the file
itself.
"""
import collections
import os

from .base import (HASH_STEP, KINDS, SUFFIXES, FileFormatError, MissingPackage, gunzip,
                   input_kind, need, remove, split_suffix)
from .hashing import (TREE_TEXT, array_sha256, file_sha256, grid_boxes, regular_file,
                      stored_type, tree_files, tree_root, tree_sha256, values_sha256)
from .geometry import NONE as NO_GEOMETRY
from .geometry import Geometry, check_geometry
from .geometry import changes as geometry_changes
from .geometry import record as geometry_record
from .nifti import NiftiSource, nifti_header, nifti_target
from .npy import NpyFile, NpySource, npy_target
from .omezarr import OmeZarrSource, is_image, omezarr_result, omezarr_target, pyramid_levels
from .tiff import TiffSource, tiff_target
from .zarr_store import ZarrSource, ZarrTarget, write_geometry, zarr_chunks

VolumeFile = collections.namedtuple("VolumeFile", ["path", "kind", "source", "spacing", "nifti",
                                                   "geometry"])


def open_volume(path, series=None, level=None, volume=None, channel=None):
    """The volume in path, to be sliced lazily; FileFormatError if it is not
    one. series: the series of a TIFF file that holds several. A zarr
    directory whose attributes describe an OME-Zarr image is read at level
    (default 0, full resolution); level is refused for other inputs.
    volume: the volume of a 4-D NIfTI file (along its fourth axis); channel:
    the channel of a TIFF or OME-Zarr image with a channel axis; both counted
    from 0 and refused for inputs without such an axis."""
    kind = input_kind(path)
    # Before any read: what the input hashing and the readers will open.
    if kind == "zarr":
        tree_files(path)
    else:
        regular_file(path)
    if series is not None and kind != "tiff":
        raise FileFormatError(path, "--series applies to TIFF files only")
    if volume is not None and kind != "nifti":
        raise FileFormatError(path, "--volume applies to 4-D NIfTI files only")
    if kind == "zarr" and is_image(path):
        kind = "omezarr"
        source = OmeZarrSource(path, level or 0, channel)
    elif level is not None:
        raise FileFormatError(path, "is not an OME-Zarr image; only those have levels")
    elif channel is not None and kind != "tiff":
        raise FileFormatError(path, "--channel applies to TIFF files and OME-Zarr images only")
    elif kind == "tiff":
        source = TiffSource(path, series, channel)
    elif kind == "nifti":
        source = NiftiSource(path, volume)
    else:
        source = {"npy": NpySource, "zarr": ZarrSource}[kind](path)
    nifti = source if kind == "nifti" else None
    geometry = getattr(source, "geometry", NO_GEOMETRY)
    try:
        check_geometry(path, geometry)
    except FileFormatError:
        source.close()
        raise
    return VolumeFile(path, kind, source, geometry.spacing, nifti, geometry)


def open_output_array(path, inner=None, level=0):
    """An output written by Output, for hashing: a source of shape (z, y, x).
    inner: the array's name in a zarr group; in an OME-Zarr group, the name
    of its image, read at level."""
    kind = split_suffix(path.rstrip(os.sep))[2]
    if kind == "omezarr":
        return OmeZarrSource(path if inner is None else os.path.join(path, inner), level)
    if inner is not None:
        return ZarrSource(os.path.join(path, inner))
    return {"nifti": NiftiSource, "tiff": TiffSource, "npy": NpySource,
            "zarr": ZarrSource}[kind](path)
