"""zarr volumes: an array alone or one array of a group, with the voxel size
in its attributes where they hold one (or in the OME-Zarr image it belongs to)."""
import os

import numpy as np

from .base import FileFormatError, MissingPackage, Source, check_volume, need
from .geometry import NONE, Geometry, unit_name

# Attribute names that hold a voxel size (z, y, x) in plain zarr arrays.
SPACING_KEYS = ("spacing", "voxel_size")


class ZarrSource(Source):
    compressed = True

    def __init__(self, path):
        super().__init__(path)
        try:
            array = self.opened()
        except (FileFormatError, MissingPackage):
            raise
        except Exception as error:
            raise FileFormatError(path, "cannot be read as zarr: {}".format(
                str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__))
        check_volume(path, array.shape, array.dtype)
        self.shape, self.dtype = array.shape, array.dtype
        self.chunks = array.chunks
        # A read decodes whole chunks, several at once, and assembles them
        # into the block: measured, about two more copies of the block.
        self.decode_unit = int(np.prod(self.chunks, dtype=np.int64)) * np.dtype(self.dtype).itemsize
        self.read_overhead = 2 * np.dtype(self.dtype).itemsize
        # A level of an OME-Zarr image also has the image's transformations.
        self.geometry, self.transformations = attribute_geometry(dict(array.attrs)), None
        if self.geometry is None:
            self.geometry, self.transformations = image_geometry(path) or (NONE, None)
        self.spacing = self.geometry.spacing

    def stored_bytes(self):
        total = 0
        for root, _, names in os.walk(self.path):
            total += sum(os.lstat(os.path.join(root, name)).st_size for name in names)
        return total

    def _open(self):
        zarr = need("zarr", "zarr stores")
        if hasattr(zarr, "config"):
            # Chunks decoded at once per read: each takes decode_unit bytes,
            # which the budget counts once per reader.
            zarr.config.set({"async.concurrency": 1})
        opened = zarr.open(self.path, mode="r")
        if not hasattr(opened, "shape"):
            names = sorted(opened.array_keys())
            raise FileFormatError(self.path, "is a zarr group; name one of its arrays, e.g. {}".format(
                os.path.join(self.path, names[0]) if names else "GROUP/ARRAY"))
        return opened

    def __getitem__(self, index):
        return self.opened()[index]


def attribute_geometry(attributes):
    """A voxel size (z, y, x), in that order, under one of SPACING_KEYS, with
    "unit" and "origin" if present; None if there is none."""
    for key in SPACING_KEYS:
        value = attributes.get(key)
        if isinstance(value, (list, tuple)) and len(value) == 3 and \
                all(isinstance(step, (int, float)) and not isinstance(step, bool)
                    for step in value):
            # Zero, negative or non-finite sizes are kept, for the refusal
            # that names them (io.open_volume).
            origin = attributes.get("origin")
            origin = tuple(float(v) for v in origin) if isinstance(origin, (list, tuple)) and \
                len(origin) == 3 and all(isinstance(v, (int, float)) for v in origin) else None
            return Geometry(tuple(float(step) for step in value),
                            unit_name(attributes.get("unit") or attributes.get("units")), origin,
                            None)
    return None


def image_geometry(path):
    """(Geometry, transformations) of the array at path when it is a level of
    an OME-Zarr image; None otherwise."""
    from .omezarr import is_image, level_geometry
    parent, name = os.path.split(os.path.normpath(path))
    if not is_image(parent):
        return None
    try:
        return level_geometry(parent, name)
    except FileFormatError:
        raise
    except Exception:  # metadata this reader does not follow: no geometry, as for a plain array
        return None


def write_geometry(array, geometry):
    """Puts a voxel size, unit and origin into a zarr array's attributes."""
    if geometry.spacing is None:
        return
    attributes = {"spacing": [float(step) for step in geometry.spacing]}
    if geometry.unit is not None:
        attributes["unit"] = geometry.unit
    if geometry.origin is not None:
        attributes["origin"] = [float(value) for value in geometry.origin]
    array.attrs.update(attributes)


class ZarrTarget(object):
    """A zarr array (alone or in a group) whose chunks follow the write blocks."""

    def __init__(self, array):
        self.array = array
        self.shape, self.dtype, self.ndim = array.shape, array.dtype, array.ndim

    def __setitem__(self, index, value):
        self.array[index] = value

    def close(self):
        pass


def zarr_chunks(shape, block):
    """Chunks of an output zarr array written in blocks of shape block.

    Along an axis the blocks split, the chunks are the blocks, so that no two
    blocks ever write one chunk; along an axis a block spans, at most 512.
    """
    return tuple(b if b < n else min(n, 512) for n, b in zip(shape, block))


