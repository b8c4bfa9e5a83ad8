"""TIFF volumes (.tif, .tiff): one series of a file read through tifffile's
zarr view, and float32 volumes written as one uncompressed series."""
import numpy as np

from .base import (FileFormatError, FileTarget, MissingPackage, Source, check_volume, file_size,
                   need, preallocate)


class TiffSource(Source):
    """series: which series of a file that holds several (pages of different
    shapes make several); None where the file holds one."""
    # tifffile's store reads through one file handle.
    thread_safe = False
    compressed = False

    def __init__(self, path, series=None):
        super().__init__(path)
        self.series = series
        tifffile = need("tifffile", "TIFF files")
        try:
            with tifffile.TiffFile(path) as tiff:
                found = tiff.series
                if not found:
                    raise FileFormatError(path, "holds no image")
                if series is None and len(found) > 1:
                    raise FileFormatError(path, "holds {} series of shapes {}; pass --series N to "
                                                "choose one".format(len(found), ", ".join(
                                                    str(tuple(s.shape)) for s in found[:4])))
                if series is not None and not 0 <= series < len(found):
                    raise FileFormatError(path, "--series {} is out of range: it holds {} series"
                                                .format(series, len(found)))
                chosen = found[series or 0]
                shape, axes, dtype = tuple(chosen.shape), chosen.axes, chosen.dtype
                pages = [page for page in chosen.pages if page is not None]
                self.compressed = any(getattr(page, "compression", 1) != 1 for page in pages)
                # tifffile's zarr view decodes a page or a tile at a time.
                first = pages[0]
                tile = first.shape if not getattr(first, "is_tiled", False) else \
                    (first.tiledepth, first.tilelength, first.tilewidth)
                self.decode_unit = int(np.prod(tile)) * np.dtype(dtype).itemsize
        except (FileFormatError, MissingPackage):
            raise
        except Exception as error:  # tifffile raises many types for bad files
            raise FileFormatError(path, "cannot be read as TIFF: {}".format(
                str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__))
        if "S" in axes or "C" in axes:
            raise FileFormatError(path, "holds colour or channels, shape {}, axes {}; expected a "
                                        "grey 3-D volume".format(shape, axes))
        check_volume(path, shape, dtype, axes)
        self.shape, self.dtype = shape, dtype
        if not self.compressed and self.nbytes > file_size(path):
            raise FileFormatError(path, "claims {} bytes of data but the file holds {}; "
                                        "truncated?".format(self.nbytes, file_size(path)))

    def _open(self):
        tifffile = need("tifffile", "TIFF files")
        zarr = need("zarr", "TIFF files")
        store = tifffile.imread(self.path, aszarr=True, series=self.series or 0)
        array = zarr.open(store, mode="r")
        if not hasattr(array, "shape"):
            # A pyramid: its full-resolution level.
            array = array["0"]
        return store, array

    def __getitem__(self, index):
        return np.asarray(self.opened()[1][index])


def tiff_target(path, shape):
    """A new TIFF file of float32 (z, y, x), its space reserved; its target."""
    tifffile = need("tifffile", "TIFF files")
    big = int(np.prod(shape)) * 4 > 2 ** 32 - 2 ** 25
    array = tifffile.memmap(path, shape=tuple(shape), dtype="float32", photometric="minisblack",
                            bigtiff=big)
    offset = array.offset
    del array
    with open(path, "rb+") as handle:
        preallocate(path, handle, offset + int(np.prod(shape)) * 4)
    return FileTarget(path, offset, shape)
