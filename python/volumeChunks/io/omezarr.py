"""OME-Zarr images (NGFF 0.4 on zarr format 2, 0.5 on zarr format 3): one
level read as a volume with its scale, translation and unit; results written
as one group holding an image per array, whose level 0 takes the blocks and
whose further levels are built from it a slab at a time, as fits what the
array holds (means, the first voxel of each cell, or the voxel of the
strongest response).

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
# The same per level-0 voxel of a cell picked by magnitude: the reference read
# and its magnitude, and for each array picked by it, its values read and
# the picks' working copy.
STRONGEST_BYTES_PER_VOXEL = 24
STRONGEST_BYTES_PER_ARRAY = 24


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


def level_count(path):
    """The number of levels of the (first) image of the OME-Zarr group at path."""
    return len(_image(path)[1]["datasets"])


def listing_differs(path, name):
    """Whether the group's own multiscales entry for its image name (a
    result's group) differs from the image's metadata in the sub-group."""
    found = multiscales(dict(_open_group(path).attrs))
    image = _image(os.path.join(path, name))[1]
    listed = [entry for entry in (found[1] if found else []) if isinstance(entry, dict) and
              entry.get("name") == name]
    if len(listed) != 1:
        return True
    expected = dict(image, datasets=[dict(d, path=name + "/" + d["path"])
                                     for d in image["datasets"]])
    return listed[0] != expected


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


# What each array of a result holds, by name: how its pyramid is made (MEAN,
# PICK or STRONGEST), the array whose magnitude STRONGEST follows, and a line
# saying what it is. Names not listed are intensities or responses (MEAN).
MEAN, PICK, STRONGEST = "mean", "pick", "strongest"
METHODS = {
    MEAN: "mean of 2 x 2 x 2 voxels, the last one repeated at an odd end, summed in float32 "
          "in z, y, x order",
    PICK: "the value of the first voxel (lowest z, y, x) of each 2 x 2 x 2 cell: only values "
          "the full resolution holds",
    STRONGEST: "the value at the voxel of the cell (2 x 2 x 2 per level, from full resolution) "
               "where the reference array is largest in magnitude (on a tie, the first "
               "2 x 2 x 2 part in z, y, x order)",
}
_EIGEN = {"valA": "largest", "valB": "middle", "valC": "smallest"}
ARRAYS = dict(
    [("average", (MEAN, None, "moving weighted mean under the structuring element")),
     ("variance", (MEAN, None, "moving weighted variance under the structuring element")),
     ("vesselness", (MEAN, None, "vesselness response: the largest over the scales")),
     ("sigma", (PICK, None, "scale (sigma, in units of the spacing) of the largest response: "
                            "one of the sigma list"))] +
    [("d" + axis, (STRONGEST, "vesselness", "component {} of the vessel direction at the "
                                            "chosen scale (a unit vector; its sign is "
                                            "arbitrary)".format(axis))) for axis in "zyx"] +
    [(name, (MEAN, None, "{} eigenvalue of the Hessian".format(which)))
     for name, which in _EIGEN.items()] +
    [(name + axis, (STRONGEST, name, "component {} of the unit eigenvector of {} (its sign is "
                                     "arbitrary)".format(axis, name)))
     for name in _EIGEN for axis in "zyx"])


def array_kind(name):
    """(pyramid method, reference array or None, description) of a result's array."""
    return ARRAYS.get(name, (MEAN, None, name))


def _factors(shapes):
    """Per level, the level-0 voxels along (z, y, x) that one of its voxels covers."""
    factors = [(1, 1, 1)]
    for before, level in zip(shapes, shapes[1:]):
        factors.append(tuple(f * 2 if n < b else f for f, n, b in zip(factors[-1], level, before)))
    return factors


def image_metadata(name, geometry, shapes, version, method=MEAN, description=None, prefix="",
                   reference=None):
    """The multiscales entry of an image with levels of shapes (their arrays
    at prefix + level number): each level's scale is the voxel size times its
    factor; its translation puts a voxel at the centre of the level-0 voxels
    it stands for (MEAN, STRONGEST) or on the one it was taken from (PICK).
    reference: the array whose magnitude STRONGEST follows."""
    spacing = geometry.spacing or (1.0, 1.0, 1.0)
    origin = geometry.origin or (0.0, 0.0, 0.0)
    axes = []
    for axis in "zyx":
        entry = {"name": axis, "type": "space"}
        if geometry.unit is not None:
            entry["unit"] = geometry.unit
        axes.append(entry)
    datasets = []
    for index, factors in enumerate(_factors(shapes)):
        scale = [float(step * f) for step, f in zip(spacing, factors)]
        transformations = [{"type": "scale", "scale": scale}]
        centre = method != PICK
        translation = [float(o + (f - 1) * step / 2) if centre else float(o)
                       for o, step, f in zip(origin, spacing, factors)]
        if any(translation):
            transformations.append({"type": "translation", "translation": translation})
        datasets.append({"path": prefix + str(index), "coordinateTransformations": transformations})
    image = {"name": name, "axes": axes, "datasets": datasets}
    metadata = {}
    if description is not None:
        metadata["description"] = description
    if len(shapes) > 1:
        image["type"] = method
        metadata["method"] = METHODS[method]
        if reference is not None:
            metadata["reference"] = reference
    if geometry.affine is not None and geometry.origin is None:
        # What the scale and translation cannot say (a flip, rotation or shear).
        metadata["nifti_affine"] = [[float(v) for v in row] for row in geometry.affine]
    if metadata:
        image["metadata"] = metadata
    if version == "0.4":
        image = dict({"version": "0.4"}, **image)
    return image


def _ome_attributes(images, version):
    return {"ome": {"version": "0.5", "multiscales": images}} if version == "0.5" \
        else {"multiscales": images}


class OmeZarrTarget(object):
    """Level 0 of an OME-Zarr image being written block by block; close()
    builds the further levels from it. picks: for STRONGEST, what the
    arrays picked by one reference share ({"reference": its level 0,
    "members": their targets}): the first to close builds them all, each
    cell's voxel chosen once."""

    def __init__(self, group, shapes, budget, method=MEAN, picks=None):
        self.group, self.shapes, self.budget = group, shapes, budget
        self.method, self.picks = method, picks
        self.array = group["0"]
        self.shape, self.dtype, self.ndim = self.array.shape, self.array.dtype, 3

    def __setitem__(self, index, value):
        self.array[index] = value

    def close(self):
        # Half the budget: the allocator keeps much of what the compute freed,
        # and with the whole budget the peak rose by about 50 MB (--memory 64M).
        if self.method == STRONGEST:
            if len(self.shapes) > 1 and not self.picks.get("built"):
                self._build_strongest(self.budget // 2)
            self.picks["built"] = True
            return
        for index in range(1, len(self.shapes)):
            axes = [axis for axis in range(3) if self.shapes[index][axis] <
                    self.shapes[index - 1][axis]]
            reduce = (lambda block: [halve(block, axes)]) if self.method == MEAN else \
                (lambda block: [pick(block, axes)])
            build_level([self.group[str(index - 1)]], [self.group[str(index)]],
                        [2 if axis in axes else 1 for axis in range(3)], reduce,
                        self.budget // 2, PYRAMID_BYTES_PER_VOXEL)

    def _build_strongest(self, budget):
        """Every level of the arrays picked by one reference, in one pass over
        level 0: slabs of the last level's rows, each taken down level by level."""
        members, shapes = self.picks["members"], self.shapes
        factors, top = _factors(shapes), len(shapes) - 1
        steps = [[axis for axis in range(3) if after[axis] < before[axis]]
                 for before, after in zip(shapes, shapes[1:])]
        sources = [self.picks["reference"]] + [member.array for member in members]
        cost = int(np.prod(factors[top])) * (STRONGEST_BYTES_PER_VOXEL +
                                             STRONGEST_BYTES_PER_ARRAY * len(members))
        fz, fy, _ = factors[top]
        for z0, z1, y0, y1 in _slabs(shapes[top], members[0].group[str(top)].chunks, cost,
                                     budget):
            blocks = [source[fz * z0:min(fz * z1, source.shape[0]),
                             fy * y0:min(fy * y1, source.shape[1]), :] for source in sources]
            best = np.abs(np.asarray(blocks[0], dtype=np.float32))
            kept = [np.asarray(block, dtype=np.float32) for block in blocks[1:]]
            for level in range(1, top + 1):
                best, kept = strongest_step(best, kept, steps[level - 1])
                rz, ry = fz // factors[level][0], fy // factors[level][1]
                for member, values in zip(members, kept):
                    member.group[str(level)][rz * z0:min(rz * z1, shapes[level][0]),
                                             ry * y0:min(ry * y1, shapes[level][1]), :] = values


def _open_for_writing(path, version):
    zarr = need("zarr", "OME-Zarr outputs")
    if int(zarr.__version__.split(".")[0]) >= 3:
        options = {"zarr_format": 3 if version == "0.5" else 2}
    elif version == "0.5":
        raise FileFormatError(path, "OME-Zarr 0.5 is zarr format 3, which needs zarr 3 (CPython "
                                    "3.11 or newer): pip install 'zarr>=3'")
    else:
        options = {}
    return zarr.open_group(path, mode="w-", **options)


def _create_levels(group, shapes, chunks, version):
    _create_array(group, "0", shapes[0], chunks, version)
    for index, level in enumerate(shapes[1:], 1):
        _create_array(group, str(index), level,
                      tuple(min(n, c) for n, c in zip(level, LEVEL_CHUNKS)), version)


def omezarr_target(path, shape, chunks, geometry, name="image", levels=0, budget=256 << 20,
                   manifest=None, version=None):
    """An OME-Zarr image at path for a float32 volume of shape (z, y, x):
    level 0 with chunks, and levels further levels (means) made at close().
    manifest: the name of the run's manifest beside the image, kept in the
    attributes."""
    version = version or default_version()
    group = _open_for_writing(path, version)
    shapes = pyramid_shapes(shape, levels)
    _create_levels(group, shapes, chunks, version)
    attributes = _ome_attributes([image_metadata(name, geometry, shapes, version)], version)
    if manifest is not None:
        attributes["volumeops"] = {"manifest": manifest}
    group.attrs.update(attributes)
    return OmeZarrTarget(group, shapes, budget)


def omezarr_result(path, names, shape, chunks, geometry, levels=0, budget=256 << 20,
                   manifest=None, version=None):
    """The OME-Zarr group at path of a result with arrays names, each a float32
    volume of shape (z, y, x): one image per name in the sub-group of that
    name (its own multiscales, level 0 with chunks and levels further levels
    made at close() as array_kind says). The group's own multiscales list
    every image, the first the default of a reader that shows one. Returns
    {name: target}; closing them in names' order builds every pyramid."""
    version = version or default_version()
    root = _open_for_writing(path, version)
    shapes = pyramid_shapes(shape, levels)
    images, targets, picks = [], {}, {}
    for name in names:
        method, reference, description = array_kind(name)
        if reference not in names:
            method, reference = (MEAN if method == STRONGEST else method), None
        group = root.create_group(name)
        _create_levels(group, shapes, chunks, version)
        group.attrs.update(_ome_attributes([image_metadata(
            name, geometry, shapes, version, method, description, reference=reference)],
            version))
        images.append(image_metadata(name, geometry, shapes, version, method, description,
                                     prefix=name + "/", reference=reference))
        shared = picks.setdefault(reference, {"reference": root[reference]["0"],
                                              "members": []}) if reference else None
        targets[name] = OmeZarrTarget(group, shapes, budget, method, shared)
        if shared is not None:
            shared["members"].append(targets[name])
    attributes = _ome_attributes(images, version)
    attributes["volumeops"] = {"arrays": list(names)}
    if manifest is not None:
        attributes["volumeops"]["manifest"] = manifest
    root.attrs.update(attributes)
    return targets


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


def pick(block, axes):
    """The first voxel of each 2 x 2 x 2 cell of block along axes."""
    return np.asarray(block)[tuple(slice(0, None, 2) if axis in axes else slice(None)
                                   for axis in range(3))]


def strongest(reference, values, steps):
    """Each array of values (a sequence) at the voxel of each cell where
    reference is largest in magnitude (a NaN never, unless the whole cell is
    NaN: then its first voxel). steps: per level, the axes it halves; the
    cell of a level is the 2 x 2 x 2 cell of the cells of the level before.
    Only comparisons and picks: the bits are those of the values."""
    best = np.abs(np.asarray(reference, dtype=np.float32))
    kept = [np.asarray(array, dtype=np.float32) for array in values]
    for axes in steps:
        best, kept = strongest_step(best, kept, axes)
    return kept


def strongest_step(best, kept, axes):
    """(largest magnitude, each array of kept at its voxel) of each cell of
    two voxels along each of axes; best: the magnitudes, NaN the weakest."""
    for axis in axes:
        if best.shape[axis] % 2:
            # The padding never wins: the first voxel of a cell is a real one.
            pad = [(0, 0)] * 3
            pad[axis] = (0, 1)
            best = np.pad(best, pad, constant_values=np.nan)
            kept = [np.pad(array, pad) for array in kept]
    cells = [tuple(slice(o, None, 2) if axis in axes else slice(None)
                   for axis, o in enumerate(offsets))
             for offsets in np.ndindex(*[2 if axis in axes else 1 for axis in range(3)])]
    largest, chosen = best[cells[0]].copy(), [array[cells[0]].copy() for array in kept]
    for where in cells[1:]:
        candidate = best[where]
        better = (candidate > largest) | (np.isnan(largest) & ~np.isnan(candidate))
        largest = np.where(better, candidate, largest)
        chosen = [np.where(better, array[where], picked) for array, picked in zip(kept, chosen)]
    return largest, chosen


def _slabs(shape, chunks, cost, budget):
    """(z0, z1, y0, y1) slabs of whole rows of a level of shape, which keep
    the working memory within budget bytes at cost bytes per voxel."""
    nz, ny, nx = shape
    chunk_z, chunk_y = chunks[0], chunks[1]
    plane = ny * nx * cost
    if plane <= budget:
        rows = ny
        planes = max(1, budget // plane)
        planes = planes if planes < chunk_z else planes - planes % chunk_z
    else:
        planes = 1
        rows = max(1, budget // (nx * cost))
        rows = rows if rows < chunk_y else rows - rows % chunk_y
    return [(z, min(z + planes, nz), y, min(y + rows, ny))
            for z in range(0, nz, planes) for y in range(0, ny, rows)]


def build_level(sources, targets, factor, reduce, budget, cost=PYRAMID_BYTES_PER_VOXEL):
    """Writes targets (arrays of one shape), reduce of the blocks of sources
    that cover their slabs (factor: the source voxels per target voxel along
    z, y, x; reduce returns a list of one block per target), in slabs that keep the working memory within budget bytes at
    cost bytes per target voxel."""
    for z0, z1, y0, y1 in _slabs(targets[0].shape, targets[0].chunks, cost, budget):
        blocks = [source[factor[0] * z0:min(factor[0] * z1, source.shape[0]),
                         factor[1] * y0:min(factor[1] * y1, source.shape[1]), :]
                  for source in sources]
        for target, result in zip(targets, reduce(*blocks)):
            target[z0:z1, y0:y1, :] = result


def pyramid_levels(option, shape):
    """Further levels for --pyramid's value: None, none; 0, until the largest
    axis is at most 64 voxels; N, N levels but none past a single voxel."""
    if option is None:
        return 0
    if option == 0:
        return automatic_levels(shape)
    return min(int(option), automatic_levels(shape, smallest=1))
