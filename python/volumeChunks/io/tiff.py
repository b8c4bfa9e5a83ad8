"""TIFF volumes (.tif, .tiff): read through tifffile's zarr view, written as
one memory-mapped float32 series."""
import numpy as np

from .base import FileFormatError, MappedTarget, Source, check_volume


class TiffSource(Source):
    # tifffile's store reads through one file handle.
    thread_safe = False

    def __init__(self, path):
        super().__init__(path)
        try:
            array = self.opened()[1]
        except Exception as error:
            raise FileFormatError(path, "cannot be read as TIFF: {}".format(error))
        check_volume(path, array.shape, array.dtype)
        self.shape, self.dtype = array.shape, array.dtype

    def _open(self):
        import tifffile
        import zarr
        store = tifffile.imread(self.path, aszarr=True)
        array = zarr.open(store, mode="r")
        if not hasattr(array, "shape"):
            # A pyramid: its full-resolution level.
            array = array["0"]
        return store, array

    def __getitem__(self, index):
        return np.asarray(self.opened()[1][index])



def tiff_target(path, shape):
    import tifffile
    big = int(np.prod(shape)) * 4 > 2 ** 32 - 2 ** 25
    array = tifffile.memmap(path, shape=tuple(shape), dtype="float32", photometric="minisblack",
                            bigtiff=big)
    offset = array.offset
    del array
    return MappedTarget(path, offset, shape)


