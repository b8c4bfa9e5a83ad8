"""TIFF volumes (.tif, .tiff): read through tifffile's zarr view with the
voxel size of their OME-XML or ImageJ metadata, written as one memory-mapped
float32 series with ImageJ metadata (OME-XML in a BigTIFF past 4 GB)."""
import xml.etree.ElementTree as ElementTree

import numpy as np

from .base import FileFormatError, MappedTarget, Source, check_volume
from .geometry import IMAGEJ_UNITS, NONE, OME_UNITS, Geometry, unit_name

# Files past this size need BigTIFF, which ImageJ's metadata does not describe.
CLASSIC_LIMIT = 2 ** 32 - 2 ** 25


class TiffSource(Source):
    # tifffile's store reads through one file handle.
    thread_safe = False

    def __init__(self, path):
        super().__init__(path)
        try:
            array = self.opened()[1]
            self.geometry = tiff_geometry(path)
        except Exception as error:
            raise FileFormatError(path, "cannot be read as TIFF: {}".format(error))
        check_volume(path, array.shape, array.dtype)
        self.shape, self.dtype = array.shape, array.dtype
        self.spacing = self.geometry.spacing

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


def tiff_geometry(path):
    """The voxel size (z, y, x) and unit of a TIFF: OME-XML's PhysicalSize*,
    else ImageJ's resolution and spacing; NONE for a TIFF without either
    (a plain TIFF's resolution is meant for printing)."""
    import tifffile
    with tifffile.TiffFile(path) as tif:
        if tif.is_ome and tif.ome_metadata:
            return ome_geometry(tif.ome_metadata)
        if tif.is_imagej:
            metadata = tif.imagej_metadata or {}
            tags = tif.pages[0].tags
            steps = []
            for name in ("YResolution", "XResolution"):
                tag = tags.get(name)
                numerator, denominator = tag.value if tag is not None else (1, 1)
                steps.append(denominator / numerator if numerator else 1.0)
            spacing = (float(metadata.get("spacing", 1.0)),) + tuple(steps)
            return Geometry(spacing, unit_name(metadata.get("unit")), None, None)
    return NONE


def ome_geometry(text):
    """The voxel size and unit of the first image in OME-XML; a missing size is 1."""
    root = ElementTree.fromstring(text)
    pixels = next((element for element in root.iter() if element.tag.endswith("}Pixels")
                   or element.tag == "Pixels"), None)
    if pixels is None:
        return NONE
    found = [pixels.get("PhysicalSize" + axis) for axis in "ZYX"]
    if all(value is None for value in found):
        return NONE
    spacing = tuple(float(value) if value is not None else 1.0 for value in found)
    # OME's default unit is the micrometre.
    units = {unit_name(pixels.get("PhysicalSize{}Unit".format(axis), "\u00b5m")) for axis in "ZYX"}
    return Geometry(spacing, units.pop() if len(units) == 1 else None, None, None)


def tiff_target(path, shape, geometry=NONE, ome=None):
    """A float32 TIFF of shape (z, y, x) carrying geometry's voxel size:
    ImageJ metadata, or OME-XML in a BigTIFF when the data passes classic
    TIFF's 4 GB (ome=True forces it)."""
    import tifffile
    big = int(np.prod(shape)) * 4 > CLASSIC_LIMIT
    ome = big if ome is None else ome
    options = {}
    spacing = geometry.spacing
    if ome:
        metadata = {"axes": "ZYX"}
        if spacing is not None:
            unit = OME_UNITS.get(geometry.unit)
            for axis, step in zip("ZYX", spacing):
                metadata["PhysicalSize" + axis] = float(step)
                if unit is not None:
                    metadata["PhysicalSize{}Unit".format(axis)] = unit
        options = {"ome": True, "metadata": metadata}
    else:
        metadata = {"axes": "ZYX"}
        if spacing is not None:
            metadata["spacing"] = float(spacing[0])
            metadata["unit"] = IMAGEJ_UNITS.get(geometry.unit, "pixel")
            options["resolution"] = (1.0 / spacing[2], 1.0 / spacing[1])
        options.update(imagej=True, metadata=metadata)
    array = tifffile.memmap(path, shape=tuple(shape), dtype="float32", photometric="minisblack",
                            bigtiff=big or bool(ome), **options)
    offset = array.offset
    del array
    return MappedTarget(path, offset, shape)
