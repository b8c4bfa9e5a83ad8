"""Voxel size through the file formats: read from each input's metadata, used
as the default --spacing, written into every output that can hold it and
recorded in the manifest; OME-Zarr images in and out with their levels; and
verify telling a moved geometry apart from changed values."""
import io
import json
import os

import numpy as np
import pytest

from file_formats import require_file_formats

nibabel, tifffile, zarr = require_file_formats()

from volumeChunks import cli as _cli  # noqa: E402
from volumeChunks import io as formats  # noqa: E402
from volumeChunks.io import omezarr  # noqa: E402
from volumeChunks.io.geometry import Geometry  # noqa: E402
from volumeChunks.io.nifti import nifti_target  # noqa: E402
from volumeChunks.io.tiff import tiff_target  # noqa: E402
from volumeChunks.io.zarr_store import write_geometry  # noqa: E402

from reference import same_bits  # noqa: E402

ZARR3 = int(zarr.__version__.split(".")[0]) >= 3
needs_zarr3 = pytest.mark.skipif(not ZARR3, reason="OME-Zarr 0.5 is zarr format 3, which needs "
                                                   "zarr 3 (CPython 3.11 or newer)")
SHAPE = (6, 10, 12)
# Steps no format stores exactly in binary or as a float32, each axis its own.
SPACING = (2.5, 0.3, 0.125)
GEOMETRY = Geometry(SPACING, "micrometer", (10.0, -4.5, 0.75), None)


def volumeops(*argv):
    out, err = io.StringIO(), io.StringIO()
    status = _cli.main([str(arg) for arg in argv], stdout=out, stderr=err)
    return status, out.getvalue(), err.getvalue()


def first_line(err):
    """The run's first line (a warning about an earlier run's file may come before it)."""
    return next(line for line in err.splitlines() if " -> " in line)


def manifest_of(path):
    with open(str(path) + ".manifest.json") as handle:
        return json.load(handle)


def close(a, b):
    return a is not None and np.allclose(a, b, rtol=1e-6, atol=0)


def write_input(path, volume, kind):
    """volume (z, y, x) saved as kind, with voxel size SPACING in micrometres
    (NIfTI: millimetres, its usual unit), and where the format holds one, its
    first voxel at GEOMETRY.origin."""
    z, y, x = SPACING
    if kind == "nifti":
        affine = np.diag([x, y, z, 1.0])
        affine[:3, 3] = GEOMETRY.origin[::-1]
        image = nibabel.Nifti1Image(volume.T, affine)
        image.header.set_xyzt_units("mm")
        nibabel.save(image, path)
    elif kind == "imagej":
        tifffile.imwrite(path, volume, imagej=True, resolution=(1 / x, 1 / y),
                         metadata={"axes": "ZYX", "spacing": z, "unit": "\\u00B5m"})
    elif kind == "ome-tiff":
        tifffile.imwrite(path, volume, ome=True, metadata={
            "axes": "ZYX", "PhysicalSizeZ": z, "PhysicalSizeY": y, "PhysicalSizeX": x})
    elif kind == "zarr":
        array = zarr.open_array(path, mode="w", shape=volume.shape, dtype=volume.dtype)
        array[...] = volume
        array.attrs.update({"spacing": list(SPACING), "unit": "micrometer",
                            "origin": list(GEOMETRY.origin)})
    else:
        # An image, or (ome-zarr-level) its level 0 array named on its own.
        version = {"ome-zarr-0.4": "0.4", "ome-zarr-0.5": "0.5", "ome-zarr-level": "0.4"}[kind]
        target = omezarr.omezarr_target(path, volume.shape, volume.shape, GEOMETRY,
                                        version=version)
        target[:, :, :] = volume
        target.close()
        if kind == "ome-zarr-level":
            return os.path.join(path, "0")
    return path


INPUTS = [("nifti", "in.nii.gz", "millimeter"), ("imagej", "in.tif", "micrometer"),
          ("ome-tiff", "in.ome.tif", "micrometer"), ("zarr", "in.zarr", "micrometer"),
          ("ome-zarr-0.4", "in.ome.zarr", "micrometer"),
          ("ome-zarr-level", "in.ome.zarr", "micrometer"),
          pytest.param("ome-zarr-0.5", "in.ome.zarr", "micrometer", marks=needs_zarr3)]
OUTPUTS = ["out.npy", "out.nii", "out.nii.gz", "out.tif", "out.zarr", "out.ome.zarr"]


@pytest.mark.parametrize("output", OUTPUTS)
@pytest.mark.parametrize("kind, name, unit", INPUTS)
def test_spacing_survives_every_input_and_output_format(tmp_path, rng, kind, name, unit, output):
    """Voxel size and unit through each pair of formats; the first voxel's
    position too where both hold one (TIFF holds none)."""
    volume = rng.uniform(-1, 1, SHAPE).astype(np.float32)
    path_in = write_input(str(tmp_path / name), volume, kind)
    assert close(formats.open_volume(path_in).spacing, SPACING)

    path_out = str(tmp_path / output)
    status, _, err = volumeops("average", path_in, path_out, "--element", "box:1")
    assert status == 0, err
    assert "voxel size 2.5 x 0.3 x 0.125 {} from the input".format(unit) in first_line(err)

    entry = manifest_of(path_out)["outputs"][0]
    assert close(entry["spacing"], SPACING) and entry["unit"] == unit
    assert entry["shape"] == list(SHAPE)
    if output != "out.npy":
        written = formats.open_volume(path_out).geometry
        assert close(written.spacing, SPACING) and written.unit == unit
        if "tif" not in name + output:
            assert close(written.origin, GEOMETRY.origin)
    status, out, _ = volumeops("verify", path_out)
    assert status == 0 and "GEOMETRY" not in out


@pytest.mark.parametrize("write", [
    "nifti", "imagej", "ome-tiff", "zarr", "ome-zarr-0.4",
    pytest.param("ome-zarr-0.5", marks=needs_zarr3)])
def test_each_writer_keeps_spacing_unit_and_origin(tmp_path, write):
    """Spacing, unit and the first voxel's position, through each format's
    own writer and back through open_volume (ImageJ holds no position)."""
    suffix = {"nifti": ".nii", "imagej": ".tif", "ome-tiff": ".tif", "zarr": ".zarr"}
    path = str(tmp_path / ("out" + suffix.get(write, ".ome.zarr")))
    values = np.arange(np.prod(SHAPE), dtype=np.float32).reshape(SHAPE)
    if write == "nifti":
        target = nifti_target(path, SHAPE, None, GEOMETRY)
    elif write in ("imagej", "ome-tiff"):
        target = tiff_target(path, SHAPE, GEOMETRY, ome=write == "ome-tiff")
    elif write == "zarr":
        array = zarr.open_array(path, mode="w", shape=SHAPE, dtype="<f4")
        write_geometry(array, GEOMETRY)
        target = formats.zarr_store.ZarrTarget(array)
    else:
        target = omezarr.omezarr_target(path, SHAPE, (4, 10, 12), GEOMETRY,
                                        version=write[-3:])
    target[:, :, :] = values
    target.close()

    opened = formats.open_volume(path)
    assert same_bits(np.asarray(opened.source[:, :, :]), values)
    assert close(opened.spacing, SPACING) and opened.geometry.unit == "micrometer"
    if write == "nifti":
        assert close(opened.geometry.affine[:3, 3], (0.75, -4.5, 10.0))
    if write not in ("imagej", "ome-tiff"):
        assert close(opened.geometry.origin, GEOMETRY.origin)


def test_a_file_without_a_voxel_size_runs_at_one_and_says_so(tmp_path, rng):
    path_in = str(tmp_path / "in.tif")
    tifffile.imwrite(path_in, rng.uniform(-1, 1, SHAPE).astype(np.float32))
    assert formats.open_volume(path_in).spacing is None
    status, _, err = volumeops("average", path_in, tmp_path / "out.tif", "--element", "box:1")
    assert status == 0 and "voxel size 1 x 1 x 1 from default" in first_line(err)


def test_given_spacing_rescales_a_nifti_affine_and_is_recorded(tmp_path, rng):
    path_in = write_input(str(tmp_path / "in.nii"), rng.uniform(-1, 1, SHAPE).astype(np.float32),
                          "nifti")
    path_out = str(tmp_path / "out.nii")
    status, _, err = volumeops("hessian", path_in, path_out, "--sigma", "0.4", "--no-vectors",
                               "--mode", "reflect", "--spacing", "5", "0.6", "0.25")
    assert status == 0 and "voxel size 5 x 0.6 x 0.25 millimeter from --spacing" in err
    for entry in manifest_of(path_out)["outputs"]:
        image = nibabel.load(str(tmp_path / entry["file"]))
        assert close(image.header.get_zooms(), (0.25, 0.6, 5.0))
        assert close(np.diag(image.affine)[:3], (0.25, 0.6, 5.0))
        assert close(entry["spacing"], (5, 0.6, 0.25))
        assert close(np.asarray(entry["affine"]), image.affine)


@pytest.mark.parametrize("shape, budget", [((7, 9, 11), 1 << 30), ((7, 9, 11), 500),
                                           ((1, 5, 8), 100)])
def test_pyramid_levels_are_means_whatever_the_budget(tmp_path, rng, shape, budget):
    """Each level halves every axis longer than one (an odd end repeats its
    last voxel); slabs cut by a tiny budget give the bits of one slab."""
    values = rng.uniform(-1, 1, shape).astype(np.float32)
    path = str(tmp_path / "out.ome.zarr")
    target = omezarr.omezarr_target(path, shape, shape, GEOMETRY, levels=2, budget=budget)
    target[:, :, :] = values
    target.close()
    whole = str(tmp_path / "whole.ome.zarr")
    reference = omezarr.omezarr_target(whole, shape, shape, GEOMETRY, levels=2, budget=1 << 30)
    reference[:, :, :] = values
    reference.close()

    level = values.astype(np.float64)
    for index in (1, 2):
        for axis in range(3):
            if level.shape[axis] > 1:
                if level.shape[axis] % 2:
                    level = np.concatenate([level, np.take(level, [-1], axis)], axis)
                level = np.add.reduceat(level, np.arange(0, level.shape[axis], 2), axis) / 2
        source = formats.open_volume(path, level=index).source
        built = np.asarray(source[:, :, :])
        assert built.shape == level.shape
        assert np.allclose(built, level, rtol=1e-6, atol=1e-6)
        other = formats.open_volume(whole, level=index).source
        assert same_bits(np.asarray(other[:, :, :]), built)
        # Level voxels are centred on the level-0 voxels they average.
        factors = [2 ** index if n > 1 else 1 for n in shape]
        assert close(source.spacing, [s * f for s, f in zip(SPACING, factors)])
        assert close(source.geometry.origin,
                     [o + (f - 1) * s / 2 for o, s, f in zip(GEOMETRY.origin, SPACING, factors)])


def test_an_ome_zarr_level_is_read_with_its_scale_and_refused_past_the_last(tmp_path, rng):
    values = rng.uniform(-1, 1, (8, 12, 16)).astype(np.float32)
    path_in = write_input(str(tmp_path / "in.zarr"), values, "zarr")
    image = str(tmp_path / "image.ome.zarr")
    status, _, err = volumeops("average", path_in, image, "--element", "box:1", "--mode", "reflect",
                               "--pyramid", "1")
    assert status == 0, err
    assert omezarr.multiscales(dict(zarr.open_group(image, mode="r").attrs))[1][0][
        "datasets"][1]["path"] == "average/1"

    status, _, err = volumeops("average", image, tmp_path / "level1.tif", "--element", "box:1",
                               "--level", "1")
    assert status == 0
    assert "(4 x 6 x 8 float32, voxel size 5 x 0.6 x 0.25 micrometer from the input)" in err
    assert close(formats.open_volume(str(tmp_path / "level1.tif")).spacing, (5, 0.6, 0.25))

    status, _, err = volumeops("average", image, tmp_path / "x.npy", "--element", "box:1",
                               "--level", "2")
    assert status == 1 and "has levels 0 to 1; level 2 does not exist" in err
    status, _, err = volumeops("average", path_in, tmp_path / "y.npy", "--element", "box:1",
                               "--level", "1")
    assert status == 1 and "is not an OME-Zarr image" in err
    status, _, err = volumeops("average", path_in, tmp_path / "z.zarr", "--element", "box:1",
                               "--pyramid")
    assert status == 2 and "--pyramid needs an .ome.zarr output" in err


def ngff_04_image(path, shape):
    """An NGFF 0.4 image written by hand as converters write them: axes t, c,
    z, y, x, a level named s0 with scale and translation, and a scale for
    the whole image after it."""
    group = zarr.open_group(path, mode="w", **({"zarr_format": 2} if ZARR3 else {}))
    array = group.create_dataset("s0", shape=shape, chunks=shape, dtype="<u2") \
        if not ZARR3 else group.create_array("s0", shape=shape, chunks=shape, dtype="<u2")
    array[...] = np.arange(np.prod(shape), dtype="<u2").reshape(shape)
    group.attrs["multiscales"] = [{
        "version": "0.4", "name": "scan",
        "axes": [{"name": "t", "type": "time", "unit": "second"},
                 {"name": "c", "type": "channel"}] +
                [{"name": axis, "type": "space", "unit": "nanometer"} for axis in "zyx"],
        "datasets": [{"path": "s0", "coordinateTransformations": [
            {"type": "scale", "scale": [1.0, 1.0, 200.0, 65.0, 65.0]},
            {"type": "translation", "translation": [0.0, 0.0, 100.0, 0.0, -32.5]}]}],
        "coordinateTransformations": [{"type": "scale", "scale": [2.0, 1.0, 1.0, 1.0, 2.0]}]}]
    return path


def test_an_ngff_image_with_time_and_channel_axes_is_read_as_its_volume(tmp_path):
    path = ngff_04_image(str(tmp_path / "scan.zarr"), (1, 1, 3, 4, 5))
    opened = formats.open_volume(path)
    assert opened.kind == "omezarr" and opened.source.shape == (3, 4, 5)
    assert same_bits(opened.source[1:2, :, 2:4].astype(np.float32),
                     np.arange(60, dtype=np.float32).reshape(3, 4, 5)[1:2, :, 2:4])
    geometry = opened.geometry
    assert close(geometry.spacing, (200, 65, 130)) and geometry.unit == "nanometer"
    assert close(geometry.origin, (100, 0, -65))

    two = ngff_04_image(str(tmp_path / "two.zarr"), (1, 2, 3, 4, 5))
    with pytest.raises(formats.FileFormatError, match="non-spatial axes .*; expected one 3-D volume; pass --channel C"):
        formats.open_volume(two)


@pytest.mark.parametrize("version", ["0.4", pytest.param("0.5", marks=needs_zarr3)])
def test_a_second_reader_opens_the_ome_zarr_output_with_its_scale(tmp_path, rng, version):
    reader = pytest.importorskip("ome_zarr.reader", reason="the second reader is ome-zarr")
    location = pytest.importorskip("ome_zarr.io")
    path = str(tmp_path / "out.ome.zarr")
    values = rng.uniform(-1, 1, (8, 12, 16)).astype(np.float32)
    target = omezarr.omezarr_target(path, values.shape, (4, 12, 16), GEOMETRY, name="result",
                                    levels=2, version=version, manifest="out.ome.zarr.manifest.json")
    target[:, :, :] = values
    target.close()

    node = next(iter(reader.Reader(location.parse_url(path))()))
    assert same_bits(np.asarray(node.data[0]), values)
    assert [tuple(level.shape) for level in node.data] == [(8, 12, 16), (4, 6, 8), (2, 3, 4)]
    transformations = node.metadata["coordinateTransformations"]
    for index, level in enumerate(transformations):
        scale = next(item["scale"] for item in level if item["type"] == "scale")
        assert close(scale, [s * 2 ** index for s in SPACING])
    assert [axis.get("unit") for axis in node.metadata["axes"]] == ["micrometer"] * 3
    attributes = dict(zarr.open_group(path, mode="r").attrs)
    assert attributes["volumeops"]["manifest"] == "out.ome.zarr.manifest.json"


def move_nifti(path):
    image = nibabel.load(path)
    affine = image.affine.copy()
    affine[0, 3] += 10.0
    # A copy: the data of an uncompressed file is a map of the file being replaced.
    nibabel.save(nibabel.Nifti1Image(np.asarray(image.dataobj).copy(), affine, image.header), path)


def respace_tiff(path):
    values = tifffile.imread(path)
    tifffile.imwrite(path, values, imagej=True, resolution=(1.0, 1.0),
                     metadata={"axes": "ZYX", "spacing": 3.0, "unit": "micron"})


def respace_zarr(path):
    zarr.open_array(path, mode="r+").attrs["spacing"] = [3.0, 1.0, 1.0]


def move_ome_zarr(path, where="average"):
    """Moves level 0 of the image: in its own metadata (where: its group in
    the result), or in the result's listing of it (where: "")."""
    group = zarr.open_group(os.path.join(path, where), mode="r+")
    attributes = dict(group.attrs)
    images = omezarr.multiscales(attributes)[1]
    images[0]["datasets"][0]["coordinateTransformations"].append(
        {"type": "translation", "translation": [0.0, 0.0, 10.0]})
    group.attrs.update(attributes)


def reshape_npy(path):
    values = np.load(path)
    np.save(path, values[:-1])


@pytest.mark.parametrize("output, change, reported", [
    ("out.nii", move_nifti, ["affine"]), ("out.tif", respace_tiff, ["spacing"]),
    ("out.zarr", respace_zarr, ["spacing"]),
    # The image's own metadata, which the group's listing of it no longer matches.
    ("out.ome.zarr", move_ome_zarr, ["transformations", "multiscales"]),
    ("out.ome.zarr", lambda path: move_ome_zarr(path, ""), ["multiscales"]),
    ("out.npy", reshape_npy, ["shape"])])
def test_verify_reports_a_moved_geometry_apart_from_the_values(tmp_path, rng, output, change,
                                                               reported):
    path_in = write_input(str(tmp_path / "in.zarr"), rng.uniform(-1, 1, SHAPE).astype(np.float32),
                          "zarr")
    path_out = str(tmp_path / output)
    assert volumeops("average", path_in, path_out, "--element", "box:1", "--quiet")[0] == 0
    assert volumeops("verify", path_out)[0] == 0

    change(path_out)
    status, out, _ = volumeops("verify", path_out)
    lines = out.splitlines()
    assert status == 1
    if reported == ["shape"]:
        # A new shape is new values too: the file is refused before it is hashed.
        assert lines[0].startswith("MISMATCH") and "holds shape (5, 10, 12)" in lines[0]
        return
    # The values are unchanged, and said so; the geometry's change has its own line.
    assert lines[0].startswith("ok")
    geometry = [line for line in lines if line.startswith("GEOMETRY")]
    assert [line.split()[2] for line in geometry] == reported, out
