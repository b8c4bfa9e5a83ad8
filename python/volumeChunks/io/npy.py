""".npy volumes read and written with plain file reads and writes, and
NpyFile for dask graphs that run in other processes."""
import os

import numpy as np

from .base import (FileFormatError, FileTarget, Source, check_volume, file_size, preallocate,
                   read_block)


class NpySource(Source):
    """A .npy volume in C or Fortran order; its header is checked against the file's size."""

    def __init__(self, path):
        super().__init__(path)
        from numpy.lib import format as npy_format
        try:
            with open(path, "rb") as handle:
                version = npy_format.read_magic(handle)
                read_header = npy_format.read_array_header_1_0 if version == (1, 0) \
                    else npy_format.read_array_header_2_0
                shape, fortran, dtype = read_header(handle)
                self.offset = handle.tell()
        except (OSError, ValueError, EOFError) as error:
            raise FileFormatError(path, "cannot be read as .npy: {}".format(
                str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__))
        if dtype.hasobject:
            raise FileFormatError(path, "holds Python objects; expected real numbers")
        check_volume(path, shape, dtype)
        self.shape, self.dtype, self.fortran = tuple(shape), dtype, fortran
        size = file_size(path)
        if size < self.offset + self.nbytes:
            raise FileFormatError(path, "its header claims {} bytes of data but the file holds {}; "
                                        "truncated?".format(self.nbytes, size - self.offset))

    def _open(self):
        return open(self.path, "rb", buffering=0)

    def stored_run(self):
        return None if self.fortran else (self.offset, self.dtype, False)

    def __getitem__(self, index):
        if not isinstance(index, tuple):
            index = (index,)
        index = index + (slice(None),) * (3 - len(index))
        if self.fortran:
            stored = read_block(self.path, self.opened(), self.offset, self.shape[::-1],
                                self.dtype, index[::-1])
            return stored.T
        return read_block(self.path, self.opened(), self.offset, self.shape, self.dtype, index)


def npy_target(path, shape):
    """A new .npy file of float32 (z, y, x), its space reserved; its target."""
    from numpy.lib import format as npy_format
    shape = tuple(int(n) for n in shape)
    header = {"descr": "<f4", "fortran_order": False, "shape": shape}
    with open(path, "xb") as handle:
        npy_format.write_array_header_1_0(handle, header) if _fits_1_0(header) \
            else npy_format.write_array_header_2_0(handle, header)
        offset = handle.tell()
        preallocate(path, handle, offset + int(np.prod(shape)) * 4)
    return FileTarget(path, offset, shape)


def _fits_1_0(header):
    return len(repr(header)) < 65000


class NpyFile(object):
    """A .npy file on disk, opened as a memory map for each slice read or written.

    It pickles as its path, shape and dtype: a dask worker in another process
    opens the file itself. A numpy.memmap would instead travel as a copy of
    its data, and writes into that copy never reach the file.

    Use it as a source, ``dask.array.from_array(NpyFile(path), chunks=...)``,
    or as a target, ``dask.array.store(result, NpyFile(path), lock=False)``,
    after making the file with numpy.lib.format.open_memmap. Blocks of a
    store write disjoint regions, so they need no lock.
    """

    def __init__(self, path):
        self.path = os.fspath(path)
        array = np.load(self.path, mmap_mode="r")
        self.shape = array.shape
        self.dtype = array.dtype
        self.ndim = array.ndim

    def __getitem__(self, index):
        return np.array(np.load(self.path, mmap_mode="r")[index])

    def __setitem__(self, index, value):
        array = np.load(self.path, mmap_mode="r+")
        array[index] = value
        array.flush()

    def __repr__(self):
        return "NpyFile({!r}, shape={}, dtype={})".format(self.path, self.shape, self.dtype)
