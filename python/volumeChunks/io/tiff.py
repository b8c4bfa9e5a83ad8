"""TIFF volumes (.tif, .tiff): one series of a file read through tifffile's
zarr view with the voxel size of its OME-XML or ImageJ metadata, and float32
volumes written as one uncompressed series with ImageJ metadata (OME-XML in
a BigTIFF past 4 GB)."""
import fractions
import xml.etree.ElementTree as ElementTree

import numpy as np

from .base import (FileFormatError, FileTarget, MissingPackage, Source, check_volume, file_size,
                   need, out_of_range, preallocate)
from .geometry import IMAGEJ_UNITS, NONE, OME_UNITS, Geometry, unit_name

# Files past this size need BigTIFF, which ImageJ's metadata does not describe.
CLASSIC_LIMIT = 2 ** 32 - 2 ** 25


class TiffSource(Source):
    """series: which series of a file that holds several (pages of different
    shapes make several); None where the file holds one. channel: which
    channel of a series with a channel axis (C, or S for samples)."""
    # tifffile's store reads through one file handle.
    thread_safe = False
    compressed = False

    def __init__(self, path, series=None, channel=None):
        super().__init__(path)
        self.series, self.channel = series, channel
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
                self.geometry = tiff_geometry(tiff, series or 0)
                offset = getattr(chosen, "dataoffset", None)
                self._run = None if self.compressed or offset is None else \
                    (int(offset), np.dtype(dtype).newbyteorder(tiff.byteorder), False)
        except (FileFormatError, MissingPackage):
            raise
        except Exception as error:  # tifffile raises many types for bad files
            raise FileFormatError(path, "cannot be read as TIFF: {}".format(
                str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__))
        self._channel_axis = channel_axis(path, shape, axes, channel)
        if self._channel_axis is not None:
            shape = shape[:self._channel_axis] + shape[self._channel_axis + 1:]
            axes = axes[:self._channel_axis] + axes[self._channel_axis + 1:]
            # The chosen channel's values are not one run of the file in every layout.
            self._run = None
        check_volume(path, shape, dtype, axes)
        self.shape, self.dtype = shape, dtype
        self.spacing = self.geometry.spacing
        if not self.compressed and self.nbytes > file_size(path):
            raise FileFormatError(path, "claims {} bytes of data but the file holds {}; "
                                        "truncated?".format(self.nbytes, file_size(path)))

    def stored_run(self):
        return self._run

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
        if self._channel_axis is not None:
            if not isinstance(index, tuple):
                index = (index,)
            index = index + (slice(None),) * (3 - len(index))
            index = index[:self._channel_axis] + (self.channel,) + index[self._channel_axis:]
        return np.asarray(self.opened()[1][index])


def channel_axis(path, shape, axes, channel):
    """The position of the channel axis (C, or S: samples such as RGB) that
    channel chooses from, or None where channel is None; FileFormatError where
    the choice does not fit the series."""
    found = [i for i, axis in enumerate(axes) if axis in "CS"]
    if channel is None:
        if found:
            raise FileFormatError(path, "holds colour or channels, shape {}, axes {}; pass "
                                        "--channel C to choose one".format(shape, axes))
        return None
    if not found:
        raise FileFormatError(path, "--channel {}: holds no channel axis (shape {}, axes {})"
                              .format(channel, shape, axes))
    if len(found) > 1:
        raise FileFormatError(path, "holds both channels and samples, shape {}, axes {}; "
                                    "expected one channel axis".format(shape, axes))
    count = shape[found[0]]
    if not 0 <= channel < count:
        raise out_of_range(path, "--channel", channel, count, "channel")
    return found[0]


def tiff_geometry(tiff, series=0):
    """The voxel size (z, y, x) and unit of an open TIFF: OME-XML's
    PhysicalSize* of the series' image, else ImageJ's resolution and spacing;
    NONE for a TIFF without either (a plain TIFF's resolution is for printing)."""
    if tiff.is_ome and tiff.ome_metadata:
        return ome_geometry(tiff.ome_metadata, series)
    if tiff.is_imagej:
        metadata = tiff.imagej_metadata or {}
        tags = tiff.pages[0].tags
        steps = []
        for name in ("YResolution", "XResolution"):
            tag = tags.get(name)
            numerator, denominator = tag.value if tag is not None else (1, 1)
            steps.append(denominator / numerator if numerator else 1.0)
        spacing = (float(metadata.get("spacing", 1.0)),) + tuple(steps)
        return Geometry(spacing, unit_name(metadata.get("unit")), None, None)
    return NONE


def ome_geometry(text, series=0):
    """The voxel size and unit of an image in OME-XML; a missing size is 1."""
    root = ElementTree.fromstring(text)
    found = [element for element in root.iter() if element.tag.split("}")[-1] == "Pixels"]
    if len(found) <= series:
        return NONE
    pixels = found[series]
    sizes = [pixels.get("PhysicalSize" + axis) for axis in "ZYX"]
    if all(value is None for value in sizes):
        return NONE
    spacing = tuple(float(value) if value is not None else 1.0 for value in sizes)
    # OME's default unit is the micrometre.
    units = {unit_name(pixels.get("PhysicalSize{}Unit".format(axis), "\u00b5m")) for axis in "ZYX"}
    return Geometry(spacing, units.pop() if len(units) == 1 else None, None, None)


def rational(value, tolerance=1e-7):
    """value as a TIFF rational (numerator, denominator), both 32-bit
    unsigned, within tolerance of it (relative); None if none is."""
    largest = 2 ** 32 - 1
    if not 0 < value < largest:
        return None
    fraction = fractions.Fraction(value).limit_denominator(largest)
    if not 0 < fraction.numerator <= largest or \
            abs(float(fraction) - value) > tolerance * value:
        return None
    return fraction.numerator, fraction.denominator


def tiff_target(path, shape, geometry=NONE, ome=None):
    """A new TIFF file of float32 (z, y, x), its space reserved; its target.
    It carries geometry's voxel size: ImageJ metadata, or OME-XML in a
    BigTIFF when the data passes classic TIFF's 4 GB (ome=True forces it)."""
    tifffile = need("tifffile", "TIFF files")
    big = int(np.prod(shape)) * 4 > CLASSIC_LIMIT
    spacing = geometry.spacing
    resolution = None if spacing is None else (rational(1.0 / spacing[2]),
                                               rational(1.0 / spacing[1]))
    # ImageJ keeps the x and y sizes as rationals of 32-bit integers: sizes
    # they cannot hold go into OME-XML, which keeps them as decimals.
    ome = (big or resolution is not None and None in resolution) if ome is None else ome
    metadata = {"axes": "ZYX"}
    options = {}
    if ome:
        if spacing is not None:
            unit = OME_UNITS.get(geometry.unit)
            for axis, step in zip("ZYX", spacing):
                metadata["PhysicalSize" + axis] = float(step)
                if unit is not None:
                    metadata["PhysicalSize{}Unit".format(axis)] = unit
        options["ome"] = True
    else:
        if spacing is not None:
            metadata["spacing"] = float(spacing[0])
            metadata["unit"] = IMAGEJ_UNITS.get(geometry.unit, "pixel")
            options["resolution"] = resolution
        options["imagej"] = True
    array = tifffile.memmap(path, shape=tuple(shape), dtype="float32", photometric="minisblack",
                            bigtiff=big or bool(ome), metadata=metadata, **options)
    offset = array.offset
    del array
    with open(path, "rb+") as handle:
        preallocate(path, handle, offset + int(np.prod(shape)) * 4)
    return FileTarget(path, offset, shape)
