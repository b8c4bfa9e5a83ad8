"""OME-Zarr images (NGFF 0.4 on zarr format 2, 0.5 on zarr format 3): one
level read as a volume with its scale, translation and unit; results written
as an image whose level 0 takes the blocks and whose further levels (a
pyramid of 2x2x2 means) are built from it a block at a time.

The metadata is a few lines of JSON in the group's attributes, written here
with zarr itself: the arrays are written block by block by the command line's
own workers, which a library writing whole dask arrays would not allow.
"""
import os

import numpy as np

from .base import FileFormatError, Source, check_volume, need, out_of_range
from .geometry import Geometry, unit_name

# Chunks of the pyramid's levels 1 and up, which are written whole slabs at a time.
LEVEL_CHUNKS = (32, 256, 256)
# Working bytes per voxel of a level being built, as measured on random data
# (which zarr's compressors cannot shrink): its eight sources read (the stored
# chunks, their decoded copies and the slab), the partial sums, and the
# chunks of the level rewritten around the slab.
PYRAMID_BYTES_PER_VOXEL = 160


def multiscales(attributes):
    """(NGFF version, the multiscales list) of a group's attributes; None if not an image."""
    ome = attributes.get("ome")
    if isinstance(ome, dict) and isinstance(ome.get("multiscales"), list):
        return str(ome.get("version", "0.5")), ome["multiscales"]
    found = attributes.get("multiscales")
    if isinstance(found, list) and found:
        first = found[0] if isinstance(found[0], dict) else {}
        return str(first.get("version", "0.4")), found
    return None


def is_image(path):
    """Whether the directory at path is an OME-Zarr image (its group attributes
    name multiscales), read from the metadata files without opening it with zarr."""
    import json
    for name in ("zarr.json", ".zattrs"):
        try:
            with open(os.path.join(path, name)) as handle:
                document = json.load(handle)
        except (OSError, ValueError):
            continue
        attributes = document.get("attributes", {}) if name == "zarr.json" else document
        if isinstance(attributes, dict) and multiscales(attributes) is not None:
            return True
    return False


def _open_group(path):
    zarr = need("zarr", "OME-Zarr images")
    if os.path.exists(os.path.join(path, "zarr.json")) and \
            int(zarr.__version__.split(".")[0]) < 3:
        raise FileFormatError(path, "is zarr format 3 (OME-Zarr 0.5), which needs zarr 3 "
                                    "(CPython 3.11 or newer): pip install 'zarr>=3'")
    return zarr.open_group(path, mode="r")


def _numbers(path, item, key, ndim):
    """The list item[key] of ndim numbers; FileFormatError naming it otherwise."""
    values = item[key]
    if not isinstance(values, list) or len(values) != ndim or not all(
            isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
        raise FileFormatError(path, "its {} {!r} is not a list of {} numbers, one per axis".format(
            key, values, ndim))
    return [float(v) for v in values]


def _transform(path, transformations, ndim):
    """(scale, translation) of a list of NGFF coordinate transformations."""
    scale, translation = [1.0] * ndim, [0.0] * ndim
    if transformations is not None and not isinstance(transformations, list):
        raise FileFormatError(path, "its coordinateTransformations {!r} is not a list".format(
            transformations))
    for item in transformations or ():
        kind = item.get("type") if isinstance(item, dict) else None
        if kind == "scale" and "scale" in item:
            values = _numbers(path, item, "scale", ndim)
            scale = [s * v for s, v in zip(scale, values)]
            translation = [t * v for t, v in zip(translation, values)]
        elif kind == "translation" and "translation" in item:
            translation = [t + v for t, v in zip(translation, _numbers(path, item, "translation",
                                                                      ndim))]
        elif kind != "identity":
            raise FileFormatError(path, "its coordinate transformation {!r} is not supported"
                                        .format(item))
    return scale, translation


def _image(path):
    """The first multiscale image of the group at path: (version, its metadata)."""
    found = multiscales(dict(_open_group(path).attrs))
    if found is None:
        raise FileFormatError(path, "is a zarr group without OME-Zarr multiscales metadata")
    version, images = found
    image = images[0]
    if not isinstance(image, dict) or not isinstance(image.get("datasets"), list) or not all(
            isinstance(d, dict) and isinstance(d.get("path"), str) for d in image["datasets"]):
        raise FileFormatError(path, "its multiscales metadata {} is not a list of images with "
                                    "datasets (each with a path)".format(_short_json(images)))
    if image.get("axes") is not None and not isinstance(image["axes"], list):
        raise FileFormatError(path, "its axes {!r} are not a list".format(image["axes"]))
    return version, image


def _short_json(value, limit=80):
    import json
    text = json.dumps(value, default=str)
    return text if len(text) <= limit else text[:limit - 3] + "..."


def _level(path, image, index):
    """(dataset path, Geometry, level 0-style transformations of the last three
    axes, number of leading axes) of level index of an image's metadata."""
    axes = image.get("axes") or [{"name": name} for name in "zyx"]
    axes = [axis if isinstance(axis, dict) else {"name": str(axis)} for axis in axes]
    ndim = len(axes)
    spatial = [axis.get("type", "space") == "space" for axis in axes[-3:]]
    if ndim < 3 or not all(spatial):
        raise FileFormatError(path, "has axes {}; expected the last three to be spatial (z, y, x)"
                                    .format([axis.get("name") for axis in axes]))
    datasets = image["datasets"]
    if not 0 <= index < len(datasets):
        raise FileFormatError(path, "has levels 0 to {}; level {} does not exist".format(
            len(datasets) - 1, index))
    dataset = datasets[index]
    scale, translation = _transform(path, dataset.get("coordinateTransformations"), ndim)
    outer_scale, outer_translation = _transform(path, image.get("coordinateTransformations"), ndim)
    scale = [s * o for s, o in zip(scale, outer_scale)]
    translation = [t * o + u for t, o, u in zip(translation, outer_scale, outer_translation)]
    units = {unit_name(axis.get("unit")) for axis in axes[-3:]}
    unit = units.pop() if len(units) == 1 else None
    spacing, origin = tuple(scale[-3:]), tuple(translation[-3:])
    transformations = [{"type": "scale", "scale": list(spacing)}]
    if any(origin):
        transformations.append({"type": "translation", "translation": list(origin)})
    geometry = Geometry(spacing, unit, origin if any(origin) else None, None)
    return dataset["path"], geometry, transformations, ndim - 3


def level_geometry(path, name):
    """(Geometry, transformations) of the level stored as array name in the image at path."""
    _, image = _image(path)
    for index, dataset in enumerate(image["datasets"]):
        if str(dataset.get("path")) == name:
            return _level(path, image, index)[1:3]
    return None


class OmeZarrSource(Source):
    """One level of an OME-Zarr image, seen as (z, y, x); leading axes (time,
    channel) must have one element each, but for a channel axis that channel
    (counted from 0) chooses from."""
    compressed = True

    def __init__(self, path, level=0, channel=None):
        super().__init__(path)
        self.channel = channel
        try:
            self.version, image = _image(path)
            self.inner, self.geometry, self.transformations, self._extra = _level(
                path, image, level)
            array = self.opened()
        except FileFormatError:
            raise
        except Exception as error:
            raise FileFormatError(path, "cannot be read as OME-Zarr: {}".format(error))
        shape = array.shape
        self._leading = _leading_index(path, image, shape, self._extra, channel)
        check_volume(path, shape[self._extra:], array.dtype)
        self.level = level
        self.shape, self.dtype = tuple(shape[self._extra:]), array.dtype
        self.chunks = array.chunks[self._extra:]
        # A read decodes whole chunks.
        self.decode_unit = int(np.prod(array.chunks, dtype=np.int64)) * np.dtype(self.dtype).itemsize
        self.spacing = self.geometry.spacing

    def stored_bytes(self):
        total = 0
        for root, _, names in os.walk(os.path.join(self.path, self.inner)):
            total += sum(os.lstat(os.path.join(root, name)).st_size for name in names)
        return total

    def _open(self):
        return _open_group(self.path)[self.inner]

    def __getitem__(self, index):
        if not isinstance(index, tuple):
            index = (index,)
        return self.opened()[self._leading + index]


def _leading_index(path, image, shape, extra, channel):
    """The index of the leading (non-spatial) axes of an array of shape: 0 for
    each, channel for the channel axis; FileFormatError where they hold more
    than one 3-D volume that channel does not choose from."""
    axes = [axis if isinstance(axis, dict) else {"name": str(axis)}
            for axis in image.get("axes") or [{"name": name} for name in "zyx"]]
    names = [str(axis.get("name")) for axis in axes]
    found = [i for i, axis in enumerate(axes[:extra])
             if axis.get("type") == "channel" or str(axis.get("name")).lower() == "c"]
    where = found[0] if found else None
    if channel is not None:
        if where is None:
            raise FileFormatError(path, "--channel {}: has no channel axis (axes {})".format(
                channel, names))
        if not 0 <= channel < shape[where]:
            raise out_of_range(path, "--channel", channel, shape[where], "channel")
    others = [n for i, n in enumerate(shape[:extra]) if channel is None or i != where]
    if any(n != 1 for n in others):
        advice = "; pass --channel C to choose one" if channel is None and where is not None \
            and sum(n != 1 for n in others) == 1 and shape[where] != 1 else ""
        raise FileFormatError(path, "holds an image of shape {} with non-spatial axes {}; "
                                    "expected one 3-D volume{}".format(tuple(shape),
                                                                      names[:extra], advice))
    return tuple(channel if i == where and channel is not None else 0 for i in range(extra))


def default_version():
    """The NGFF version written: 0.5 (zarr format 3) where zarr 3 is installed, else 0.4."""
    zarr = need("zarr", "OME-Zarr outputs")
    return "0.5" if int(zarr.__version__.split(".")[0]) >= 3 else "0.4"


def pyramid_shapes(shape, levels):
    """Shapes of levels 0..levels: each halves (rounding up) every axis longer than one."""
    shapes = [tuple(shape)]
    for _ in range(levels):
        shapes.append(tuple((n + 1) // 2 for n in shapes[-1]))
    return shapes


def automatic_levels(shape, smallest=64):
    """Levels to add until the largest axis is at most smallest voxels."""
    levels, largest = 0, max(shape)
    while largest > smallest:
        largest = (largest + 1) // 2
        levels += 1
    return levels


def _create_array(group, name, shape, chunks, version):
    if version == "0.5":
        return group.create_array(name, shape=shape, chunks=chunks, dtype="<f4",
                                  dimension_names=["z", "y", "x"])
    if hasattr(group, "create_array"):
        return group.create_array(name, shape=shape, chunks=chunks, dtype="<f4",
                                  chunk_key_encoding={"name": "v2", "separator": "/"})
    return group.create_dataset(name, shape=shape, chunks=chunks, dtype="<f4",
                                dimension_separator="/")


def image_metadata(name, geometry, shapes, version):
    """The multiscales entry of an image with levels of shapes: each level's
    scale is the voxel size times its factor, its translation the centre of
    the level-0 voxels it averages."""
    spacing = geometry.spacing or (1.0, 1.0, 1.0)
    origin = geometry.origin or (0.0, 0.0, 0.0)
    axes = []
    for axis in "zyx":
        entry = {"name": axis, "type": "space"}
        if geometry.unit is not None:
            entry["unit"] = geometry.unit
        axes.append(entry)
    datasets = []
    factors = [1, 1, 1]
    for index, level in enumerate(shapes):
        if index:
            factors = [f * 2 if n < before else f
                       for f, n, before in zip(factors, level, shapes[index - 1])]
        scale = [float(step * f) for step, f in zip(spacing, factors)]
        transformations = [{"type": "scale", "scale": scale}]
        translation = [float(o + (f - 1) * step / 2) for o, step, f in zip(origin, spacing, factors)]
        if any(translation):
            transformations.append({"type": "translation", "translation": translation})
        datasets.append({"path": str(index), "coordinateTransformations": transformations})
    image = {"name": name, "axes": axes, "datasets": datasets}
    if len(shapes) > 1:
        image["type"] = "mean"
        image["metadata"] = {"method": "mean of 2 x 2 x 2 voxels, the last one repeated at an "
                                       "odd end, summed in float32 in z, y, x order"}
    if version == "0.4":
        image = dict({"version": "0.4"}, **image)
    return image


class OmeZarrTarget(object):
    """Level 0 of an OME-Zarr image being written block by block; close()
    builds the further levels from it."""

    def __init__(self, group, shapes, budget):
        self.group, self.shapes, self.budget = group, shapes, budget
        self.array = group["0"]
        self.shape, self.dtype, self.ndim = self.array.shape, self.array.dtype, 3

    def __setitem__(self, index, value):
        self.array[index] = value

    def close(self):
        # Half the budget: the allocator keeps much of what the compute freed,
        # and with the whole budget the peak rose by about 50 MB (--memory 64M).
        for index in range(1, len(self.shapes)):
            build_level(self.group[str(index - 1)], self.group[str(index)], self.budget // 2)


def omezarr_target(path, shape, chunks, geometry, name="image", levels=0, budget=256 << 20,
                   manifest=None, version=None):
    """An OME-Zarr image at path for a float32 volume of shape (z, y, x):
    level 0 with chunks, and levels further levels made at close().
    manifest: the name of the run's manifest beside the image, kept in the
    attributes."""
    zarr = need("zarr", "OME-Zarr outputs")
    version = version or default_version()
    if int(zarr.__version__.split(".")[0]) >= 3:
        options = {"zarr_format": 3 if version == "0.5" else 2}
    elif version == "0.5":
        raise FileFormatError(path, "OME-Zarr 0.5 is zarr format 3, which needs zarr 3 (CPython "
                                    "3.11 or newer): pip install 'zarr>=3'")
    else:
        options = {}
    group = zarr.open_group(path, mode="w-", **options)
    shapes = pyramid_shapes(shape, levels)
    _create_array(group, "0", shapes[0], chunks, version)
    for index, level in enumerate(shapes[1:], 1):
        _create_array(group, str(index), level,
                      tuple(min(n, c) for n, c in zip(level, LEVEL_CHUNKS)), version)
    image = image_metadata(name, geometry, shapes, version)
    attributes = {"ome": {"version": "0.5", "multiscales": [image]}} if version == "0.5" \
        else {"multiscales": [image]}
    if manifest is not None:
        attributes["volumeops"] = {"manifest": manifest}
    group.attrs.update(attributes)
    return OmeZarrTarget(group, shapes, budget)


def halve(block, axes):
    """2 x 2 x 2 means of block along axes (an odd end repeats its last
    element), summed in a fixed order so that the bits are the same everywhere."""
    total = np.asarray(block, dtype=np.float32)
    count = 1
    for axis in axes:
        if total.shape[axis] % 2:
            last = np.take(total, [total.shape[axis] - 1], axis=axis)
            total = np.concatenate([total, last], axis=axis)
        even = [slice(None)] * 3
        odd = [slice(None)] * 3
        even[axis], odd[axis] = slice(0, None, 2), slice(1, None, 2)
        total = total[tuple(even)] + total[tuple(odd)]
        count *= 2
    return total * np.float32(1.0 / count)


def build_level(source, target, budget):
    """Writes target, the next level of source, in slabs that keep the
    working memory within budget bytes."""
    axes = [axis for axis in range(3) if target.shape[axis] < source.shape[axis]]
    nz, ny, nx = target.shape
    chunk_z, chunk_y = target.chunks[0], target.chunks[1]
    plane = ny * nx * PYRAMID_BYTES_PER_VOXEL
    if plane <= budget:
        rows = ny
        planes = max(1, budget // plane)
        planes = planes if planes < chunk_z else planes - planes % chunk_z
    else:
        planes = 1
        rows = max(1, budget // (nx * PYRAMID_BYTES_PER_VOXEL))
        rows = rows if rows < chunk_y else rows - rows % chunk_y
    factor = [2 if axis in axes else 1 for axis in range(3)]
    for z in range(0, nz, planes):
        for y in range(0, ny, rows):
            end_z, end_y = min(z + planes, nz), min(y + rows, ny)
            block = source[factor[0] * z:min(factor[0] * end_z, source.shape[0]),
                           factor[1] * y:min(factor[1] * end_y, source.shape[1]), :]
            target[z:end_z, y:end_y, :] = halve(block, axes)


def pyramid_levels(option, shape):
    """Further levels for --pyramid's value: None, none; 0, until the largest
    axis is at most 64 voxels; N, N levels but none past a single voxel."""
    if option is None:
        return 0
    if option == 0:
        return automatic_levels(shape)
    return min(int(option), automatic_levels(shape, smallest=1))
