"""--volume (a 4-D NIfTI's fourth axis) and --channel (a TIFF's or an
OME-Zarr image's channel axis): the chosen 3-D volume is computed and
recorded, and every choice that does not fit the input is one line."""
import io
import json
import os

import numpy as np
import pytest

from file_formats import require_file_formats

nibabel, tifffile, zarr = require_file_formats()

import volumeChunks  # noqa: E402
from volumeChunks import cli as _cli  # noqa: E402
from volumeChunks import io as formats  # noqa: E402

from reference import same_bits  # noqa: E402

SHAPE = (6, 7, 9)
COUNT = 3
BOX = np.ones((3, 3, 3), np.float32)


def volumeops(*argv):
    out, err = io.StringIO(), io.StringIO()
    status = _cli.main([str(arg) for arg in argv], stdout=out, stderr=err)
    return status, out.getvalue(), err.getvalue()


@pytest.fixture
def stack(rng):
    """COUNT different volumes of SHAPE (z, y, x), as int16 (stored as the files hold them)."""
    return rng.integers(-500, 500, (COUNT,) + SHAPE).astype(np.int16)


def nifti_4d(path, stack):
    # NIfTI stores (i, j, k, t) = (x, y, z, volume).
    nibabel.save(nibabel.Nifti1Image(np.ascontiguousarray(stack.transpose(3, 2, 1, 0)),
                                     np.diag([0.5, 0.75, 2.0, 1.0])), path)
    return path


def tiff_channels(path, stack):
    tifffile.imwrite(path, np.ascontiguousarray(stack.transpose(1, 0, 2, 3)), imagej=True,
                     metadata={"axes": "ZCYX"})
    return path


def ome_channels(path, stack):
    group = zarr.open_group(path, mode="w", **({"zarr_format": 2} if int(
        zarr.__version__.split(".")[0]) >= 3 else {}))
    shape = (1,) + stack.shape
    if hasattr(group, "create_array"):
        array = group.create_array("0", shape=shape, chunks=(1, 1) + SHAPE, dtype="<i2")
    else:
        array = group.create_dataset("0", shape=shape, chunks=(1, 1) + SHAPE, dtype="<i2")
    array[...] = stack[None]
    group.attrs["multiscales"] = [{
        "version": "0.4",
        "axes": [{"name": "t", "type": "time"}, {"name": "c", "type": "channel"}] +
                [{"name": axis, "type": "space"} for axis in "zyx"],
        "datasets": [{"path": "0", "coordinateTransformations": [
            {"type": "scale", "scale": [1.0, 1.0, 2.0, 0.75, 0.5]}]}]}]
    return path


# (input name, writer, option)
CHOOSING = [("in.nii", nifti_4d, "--volume"), ("in.nii.gz", nifti_4d, "--volume"),
            ("in.tif", tiff_channels, "--channel"), ("in.ome.zarr", ome_channels, "--channel")]


@pytest.mark.parametrize("name, make, option", CHOOSING)
def test_the_chosen_volume_is_computed_and_recorded(tmp_path, stack, name, make, option):
    path = make(str(tmp_path / name), stack)
    out = tmp_path / "out.npy"
    status, _, err = volumeops("average", path, out, "--element", "box:1", option, "1",
                               "--quiet")
    assert status == 0, err
    expected = volumeChunks.average(stack[1].astype(np.float32), BOX)
    assert same_bits(np.load(str(out)), expected)
    with open(str(out) + ".manifest.json") as handle:
        recorded = json.load(handle)["input"]
    assert recorded["shape"] == list(SHAPE)
    assert (recorded["volume"], recorded["channel"]) == ((1, None) if option == "--volume"
                                                         else (None, 1))
    assert volumeops("verify", out, "--quiet")[0] == 0


@pytest.mark.parametrize("name, make, option", CHOOSING)
def test_every_chosen_slab_is_read_from_the_chosen_volume(tmp_path, stack, name, make, option):
    """The reader's own slicing and the stored run hashed without slicing agree."""
    path = make(str(tmp_path / name), stack)
    keyword = {"--volume": "volume", "--channel": "channel"}[option]
    for index in range(COUNT):
        source = formats.open_volume(path, **{keyword: index}).source
        assert source.shape == SHAPE
        assert same_bits(source[2:5, 1:, :4], stack[index][2:5, 1:, :4])
        assert formats.array_sha256(source) == formats.values_sha256(stack[index], close=False)


def plain(path, stack):
    """A 3-D input of each kind, from the first volume of stack."""
    if path.endswith(".npy"):
        np.save(path, stack[0])
    elif path.endswith(".nii"):
        nibabel.save(nibabel.Nifti1Image(stack[0].T, np.eye(4)), path)
    elif path.endswith(".tif"):
        tifffile.imwrite(path, stack[0])
    else:
        zarr.open_array(path, mode="w", shape=SHAPE, chunks=SHAPE, dtype="i2")[...] = stack[0]
    return path


@pytest.mark.parametrize("name, make, argv, message", [
    ("in.nii", nifti_4d, [], "holds 3 volumes of shape (9, 7, 6) (a 4-D array); pass --volume N"),
    ("in.nii", nifti_4d, ["--volume", "3"], "--volume 3 is out of range: it holds 3 volumes (0 to 2)"),
    ("in.nii", nifti_4d, ["--channel", "0"], "--channel applies to TIFF files and OME-Zarr"),
    ("in.nii", plain, ["--volume", "0"], "--volume 0: holds one 3-D volume of shape (9, 7, 6), "
                                         "without a fourth axis"),
    ("in.tif", tiff_channels, [], "holds colour or channels, shape (6, 3, 7, 9), axes ZCYX; pass "
                                  "--channel C"),
    ("in.tif", tiff_channels, ["--channel", "5"], "--channel 5 is out of range: it holds 3 "
                                                  "channels (0 to 2)"),
    ("in.tif", tiff_channels, ["--volume", "1"], "--volume applies to 4-D NIfTI files only"),
    ("in.tif", plain, ["--channel", "0"], "--channel 0: holds no channel axis"),
    ("in.ome.zarr", ome_channels, [], "expected one 3-D volume; pass --channel C"),
    ("in.ome.zarr", ome_channels, ["--channel", "3"], "--channel 3 is out of range"),
    ("in.npy", plain, ["--channel", "0"], "--channel applies to TIFF files and OME-Zarr"),
    ("in.zarr", plain, ["--volume", "0"], "--volume applies to 4-D NIfTI files only"),
    ("in.npy", plain, ["--volume", "-1"], "--volume: expected a whole number from 0, got '-1'"),
])
def test_a_choice_that_does_not_fit_the_input_is_one_line(tmp_path, stack, name, make, argv,
                                                          message):
    path = make(str(tmp_path / name), stack)
    before = sorted(os.listdir(str(tmp_path)))
    status, _, err = volumeops("average", path, tmp_path / "out.npy", "--element", "box:1", *argv)
    assert status in (1, 2) and err.count("\n") == 1 and message in err, err
    assert sorted(os.listdir(str(tmp_path))) == before


@pytest.mark.parametrize("name", ["in.nii", "in.tif", "in.npy"])
def test_a_3d_input_reads_as_before_and_records_no_choice(tmp_path, stack, name):
    path = plain(str(tmp_path / name), stack)
    out = tmp_path / "out.npy"
    assert volumeops("average", path, out, "--element", "box:1", "--quiet")[0] == 0
    assert same_bits(np.load(str(out)), volumeChunks.average(stack[0].astype(np.float32), BOX))
    with open(str(out) + ".manifest.json") as handle:
        recorded = json.load(handle)["input"]
    assert (recorded["volume"], recorded["channel"]) == (None, None)
