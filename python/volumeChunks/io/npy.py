""".npy volumes: a memory-mapped source, a memory-mapped float32 target, and
NpyFile for dask graphs that run in other processes."""
import os

import numpy as np

from .base import FileFormatError, MappedTarget, Source, check_volume


class NpySource(Source):
    def __init__(self, path):
        super().__init__(path)
        try:
            array = self.opened()
        except (OSError, ValueError) as error:
            raise FileFormatError(path, "cannot be read as .npy: {}".format(error))
        check_volume(path, array.shape, array.dtype)
        self.shape, self.dtype = array.shape, array.dtype

    def _open(self):
        return np.load(self.path, mmap_mode="r", allow_pickle=False)

    def __getitem__(self, index):
        # A view of the map: file pages, not process memory, until a block uses it.
        return self.opened()[index]



def npy_target(path, shape):
    from numpy.lib import format as npy_format
    array = npy_format.open_memmap(path, mode="w+", dtype="<f4", shape=tuple(shape))
    offset = array.offset
    del array
    return MappedTarget(path, offset, shape)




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
