"""What every volume format shares: file kinds by suffix, the one-line
error, the lazily opened source and the memory-mapped float32 target."""
import errno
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
        raise MissingPackage("{}: {} is not installed; pip install {}".format(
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


def check_volume(path, shape, dtype, axes=None):
    named = ", axes {}".format(axes) if axes else ""
    if len(shape) != 3:
        raise FileFormatError(path, "holds a {}-D array of shape {}{}; expected one 3-D volume".format(
            len(shape), tuple(shape), named))
    if not all(n > 0 for n in shape):
        raise FileFormatError(path, "holds an empty volume of shape {}{}".format(tuple(shape), named))
    if np.dtype(dtype).kind not in "biuf":
        raise FileFormatError(path, "holds {} values; expected real numbers".format(np.dtype(dtype)))


def out_of_range(path, option, value, count, noun):
    """The error for --volume or --channel value past the count of what it chooses from."""
    return FileFormatError(path, "{} {} is out of range: it holds {} {}{} (0 to {})".format(
        option, value, count, noun, "s" if count != 1 else "", count - 1))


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

    def close(self):
        """Closes the file this process opened, if any."""
        with self._lock:
            opened, self._opened = self._opened, None
        for item in opened if isinstance(opened, tuple) else (opened,):
            if hasattr(item, "close"):
                item.close()

    @property
    def nbytes(self):
        return int(np.prod(self.shape, dtype=np.int64)) * np.dtype(self.dtype).itemsize

    # Bytes of the file that hold the data (compressed or not), whether they
    # are compressed, and the largest piece a read of any block decodes whole.
    def stored_bytes(self):
        return file_size(self.path)

    compressed = False
    decode_unit = 0

    def stored_run(self):
        """(byte offset, dtype, gzip) where the values are stored as one run of
        bytes in C order (z, y, x), from that offset of the file or of its gzip
        stream; None where they are not (chunks, scaling, other orders)."""
        return None

    # Bytes per voxel of a block that a read holds besides the block itself.
    read_overhead = 0

    def __repr__(self):
        return "{}({!r}, shape={}, dtype={})".format(type(self).__name__, self.path, self.shape,
                                                     self.dtype)



def file_size(path):
    return os.stat(path).st_size


def runs(shape, index):
    """The contiguous runs of a C-order array of shape (z, y, x) that the
    block index (three slices with step 1) covers: (element offset, element
    count, destination slice of the block), fewest first."""
    (z0, z1), (y0, y1), (x0, x1) = [s.indices(n)[:2] for s, n in zip(index, shape)]
    nz, ny, nx = shape
    if x0 == 0 and x1 == nx and y0 == 0 and y1 == ny:
        return [((z0 * ny) * nx, (z1 - z0) * ny * nx, (slice(None),))]
    if x0 == 0 and x1 == nx:
        return [((z * ny + y0) * nx, (y1 - y0) * nx, (z - z0,)) for z in range(z0, z1)]
    return [((z * ny + y) * nx + x0, x1 - x0, (z - z0, y - y0))
            for z in range(z0, z1) for y in range(y0, y1)]


def block_extent(shape, index):
    return tuple(max(0, b - a) for a, b in (s.indices(n)[:2] for s, n in zip(index, shape)))


def read_block(path, handle, offset, shape, dtype, index):
    """The block index of a C-order array at offset in an open file, read with
    plain reads (a file truncated under us is an error, not a crash)."""
    dtype = np.dtype(dtype)
    block = np.empty(block_extent(shape, index), dtype)
    for start, count, where in runs(shape, index):
        data = memoryview(block[where].reshape(-1)).cast("B")
        position = offset + start * dtype.itemsize
        while len(data):
            got = os.preadv(handle.fileno(), [data], position)
            if not got:
                raise FileFormatError(path, "ended {} bytes early while reading; was it "
                                            "truncated?".format(len(data)))
            data, position = data[got:], position + got
    return block


def preallocate(path, handle, size):
    """Makes sure size bytes of disk are the file's before any is written:
    posix_fallocate where the filesystem has it, else zeros written."""
    try:
        os.posix_fallocate(handle.fileno(), 0, size)
        return
    except AttributeError:
        pass
    except OSError as error:
        if error.errno not in (errno.EOPNOTSUPP, errno.EINVAL, errno.ENOSYS):
            raise
    have = file_size(path)
    zeros = bytes(1 << 20)
    handle.seek(have)
    while have < size:
        have += handle.write(zeros[:min(len(zeros), size - have)])
    handle.flush()


class FileTarget(object):
    """float32 (z, y, x) data at a byte offset in a file whose space is
    already reserved, written block by block with plain writes: a full disk
    is an OSError, never a signal. close() makes the data durable."""

    def __init__(self, path, offset, shape):
        self.path, self.offset, self.shape = path, offset, tuple(shape)
        self.dtype = np.dtype("<f4")
        self.ndim = 3
        self._handle = None
        self._lock = threading.Lock()

    def __getstate__(self):
        return {"path": self.path, "offset": self.offset, "shape": self.shape}

    def __setstate__(self, state):
        self.__init__(state["path"], state["offset"], state["shape"])

    def _opened(self):
        with self._lock:
            if self._handle is None:
                self._handle = open(self.path, "rb+", buffering=0)
            return self._handle

    def __setitem__(self, index, value):
        handle = self._opened()
        value = np.ascontiguousarray(value, self.dtype)
        for start, count, where in runs(self.shape, index):
            data = memoryview(value[where].reshape(-1)).cast("B")
            position = self.offset + start * 4
            while len(data):
                written = os.pwrite(handle.fileno(), data, position)
                data, position = data[written:], position + written

    def flush(self):
        """Makes what this process wrote durable (a cluster's worker after each block)."""
        with self._lock:
            handle = self._handle
        if handle is not None:
            os.fsync(handle.fileno())

    def close(self):
        handle = self._opened()
        os.fsync(handle.fileno())
        handle.close()
        self._handle = None

    def release(self):
        """Closes the file without making it durable: the run was abandoned."""
        with self._lock:
            handle, self._handle = self._handle, None
        if handle is not None:
            handle.close()


def gunzip(path, where):
    """Decompresses path into where, a piece at a time."""
    with gzip.open(path, "rb") as packed, open(where, "wb") as handle:
        shutil.copyfileobj(packed, handle, HASH_STEP)


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.remove(path)


