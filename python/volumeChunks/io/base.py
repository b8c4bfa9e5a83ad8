"""What every volume format shares: file kinds by suffix, the one-line
error, the lazily opened source and the memory-mapped float32 target."""
import gzip
import importlib
import os
import shutil
import threading

import numpy as np

KINDS = ("nifti", "tiff", "npy", "zarr", "omezarr")
SUFFIXES = ((".nii.gz", "nifti"), (".nii", "nifti"), (".tiff", "tiff"), (".tif", "tiff"),
            (".npy", "npy"), (".ome.zarr", "omezarr"), (".zarr", "zarr"))
# Bytes read at a time when hashing a file or an array, or compressing a file.
HASH_STEP = 1 << 22


class FileFormatError(Exception):
    """A file that cannot be read or written as a volume; the message is one
    line naming the file and the reason."""

    def __init__(self, path, reason):
        super().__init__("{}: {}".format(path, reason))
        self.path = path


class MissingPackage(Exception):
    """An optional package a format needs is not installed; the message is one
    line naming it and pip's command."""


# pip's name for each optional package, where it differs from the module's.
PIP_NAMES = {"dask": "dask[array]"}


def need(module, purpose):
    """The optional module, imported; MissingPackage naming it and pip's command if it is missing."""
    try:
        return importlib.import_module(module)
    except ImportError:
        top = module.split(".")[0]
        raise MissingPackage("{} needs {}, which is not installed: pip install {}".format(
            purpose, top, PIP_NAMES.get(top, top)))


def split_suffix(path):
    """(stem, suffix, kind) of a volume file name; kind is None for an unknown suffix."""
    lower = path.lower()
    for suffix, kind in SUFFIXES:
        if lower.endswith(suffix) and len(path) > len(suffix):
            return path[:-len(suffix)], path[-len(suffix):], kind
    return path, "", None


def input_kind(path):
    if not os.path.exists(path):
        raise FileFormatError(path, "no such file or directory")
    kind = split_suffix(path.rstrip(os.sep))[2]
    if os.path.isdir(path):
        if kind not in (None, "zarr", "omezarr"):
            raise FileFormatError(path, "is a directory")
        return "zarr"
    if kind in (None, "zarr", "omezarr"):
        raise FileFormatError(path, "unknown file type; expected .nii, .nii.gz, .tif, .tiff, "
                                    ".npy or a zarr directory")
    return kind


def check_volume(path, shape, dtype):
    if len(shape) != 3:
        raise FileFormatError(path, "holds a {}-D array of shape {}; expected one 3-D volume".format(
            len(shape), tuple(shape)))
    if np.dtype(dtype).kind not in "biuf":
        raise FileFormatError(path, "holds {} values; expected real numbers".format(np.dtype(dtype)))


class Source(object):
    """A 3-D volume in a file, sliced with the (z, y, x) index dask gives.

    The opened file is kept per process and per object, never pickled.
    """
    # Whether slices may be read from several threads at once.
    thread_safe = True

    def __init__(self, path):
        self.path = path
        self._opened = None
        self._lock = threading.Lock()

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_opened"] = None
        del state["_lock"]
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._lock = threading.Lock()

    def opened(self):
        with self._lock:
            if self._opened is None:
                self._opened = self._open()
            return self._opened

    @property
    def ndim(self):
        return len(self.shape)

    @property
    def nbytes(self):
        return int(np.prod(self.shape, dtype=np.int64)) * np.dtype(self.dtype).itemsize

    def __repr__(self):
        return "{}({!r}, shape={}, dtype={})".format(type(self).__name__, self.path, self.shape,
                                                     self.dtype)



class MappedTarget(object):
    """float32 (z, y, x) data at a byte offset in a file, written block by block.

    Dirty pages go to the file through the page cache; close() makes them
    durable. Nothing is flushed per block: that would wait for the disk.
    """

    def __init__(self, path, offset, shape):
        self.path, self.offset, self.shape = path, offset, tuple(shape)
        self.dtype = np.dtype("<f4")
        self.ndim = 3
        self._map = None
        self._lock = threading.Lock()

    def __getstate__(self):
        return {"path": self.path, "offset": self.offset, "shape": self.shape}

    def __setstate__(self, state):
        self.__init__(state["path"], state["offset"], state["shape"])

    def _mapped(self):
        with self._lock:
            if self._map is None:
                self._map = np.memmap(self.path, dtype=self.dtype, mode="r+", offset=self.offset,
                                      shape=self.shape)
            return self._map

    def __setitem__(self, index, value):
        self._mapped()[index] = value

    def close(self):
        if self._map is not None:
            self._map.flush()
            self._map = None
        with open(self.path, "rb+") as handle:
            os.fsync(handle.fileno())



def gunzip(path, where):
    """Decompresses path into where, a piece at a time."""
    with gzip.open(path, "rb") as packed, open(where, "wb") as handle:
        shutil.copyfileobj(packed, handle, HASH_STEP)


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.remove(path)


