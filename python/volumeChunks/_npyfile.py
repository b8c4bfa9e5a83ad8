"""A .npy file read and written slice by slice, for dask graphs that run in
other processes."""
import os

import numpy as np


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
