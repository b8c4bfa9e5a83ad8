"""Volumes in files: readers that slice lazily and writers that take one block
at a time, for NIfTI, TIFF, .npy and zarr.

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
from .hashing import array_sha256, file_sha256
from .nifti import NiftiSource, nifti_header, nifti_target
from .npy import NpyFile, NpySource, npy_target
from .tiff import TiffSource, tiff_target
from .zarr_store import ZarrSource, ZarrTarget, zarr_chunks

VolumeFile = collections.namedtuple("VolumeFile", ["path", "kind", "source", "spacing", "nifti"])


def open_volume(path, series=None):
    """The volume in path, to be sliced lazily; FileFormatError if it is not
    one. series: the series of a TIFF file that holds several."""
    kind = input_kind(path)
    if series is not None and kind != "tiff":
        raise FileFormatError(path, "--series applies to TIFF files only")
    if kind == "tiff":
        source = TiffSource(path, series)
    else:
        source = {"nifti": NiftiSource, "npy": NpySource, "zarr": ZarrSource}[kind](path)
    nifti = source if kind == "nifti" else None
    return VolumeFile(path, kind, source, getattr(source, "spacing", None), nifti)


def open_output_array(path, inner=None):
    """An output written by Output, for hashing: a source of shape (z, y, x)."""
    if inner is not None:
        return ZarrSource(os.path.join(path, inner))
    kind = split_suffix(path.rstrip(os.sep))[2]
    return {"nifti": NiftiSource, "tiff": TiffSource, "npy": NpySource, "zarr": ZarrSource}[
        kind](path)
