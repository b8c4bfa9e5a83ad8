"""OME-Zarr results: one group holding an image per array, pyramids that fit
what each array holds, verify over every level, the layout of earlier
versions still read, and the napari reader's layers at the images' spacing
and origin."""
import io
import json
import os
import shutil

import numpy as np
import pytest

from file_formats import require_file_formats

nibabel, tifffile, zarr = require_file_formats()

from volumeChunks import cli as _cli  # noqa: E402
from volumeChunks import io as formats  # noqa: E402
from volumeChunks.io import omezarr  # noqa: E402
from volumeChunks.io.geometry import Geometry  # noqa: E402
from volumeChunks.napari_plugin import _reader  # noqa: E402

from reference import same_bits  # noqa: E402

NAMES = ["vesselness", "sigma", "dz", "dy", "dx"]
SHAPE = (9, 10, 13)
SPACING = (1.5, 1.0, 0.75)
ORIGIN = (-3.0, 4.0, 0.5)


def volumeops(*argv):
    out, err = io.StringIO(), io.StringIO()
    status = _cli.main([str(arg) for arg in argv], stdout=out, stderr=err)
    return status, out.getvalue(), err.getvalue()


def group_attributes(path):
    return dict(zarr.open_group(path, mode="r").attrs)


def level(path, name, index):
    return np.asarray(formats.open_output_array(path, name, index)[:, :, :])


@pytest.fixture(scope="module")
def result(tmp_path_factory):
    """vesselness with directions and two further levels, from a NIfTI input
    whose first voxel is at ORIGIN: (directory, output path)."""
    directory = tmp_path_factory.mktemp("result")
    volume = np.random.default_rng(5).uniform(0, 1, SHAPE).astype(np.float32)
    affine = np.diag(SPACING[::-1] + (1.0,))
    affine[:3, 3] = ORIGIN[::-1]
    nibabel.save(nibabel.Nifti1Image(volume.T, affine), str(directory / "in.nii"))
    path = str(directory / "out.ome.zarr")
    status, _, err = volumeops("vesselness", directory / "in.nii", path, "--sigmas", "0.5", "1",
                               "--directions", "--pyramid", "2", "--quiet")
    assert status == 0, err
    return directory, path


def test_a_result_is_one_group_with_an_image_per_array(result):
    directory, path = result
    assert sorted(os.listdir(str(directory))) == ["in.nii", "out.ome.zarr",
                                                  "out.ome.zarr.manifest.json"]
    attributes = group_attributes(path)
    listed = omezarr.multiscales(attributes)[1]
    assert [image["name"] for image in listed] == NAMES
    assert attributes["volumeops"] == {"arrays": NAMES, "manifest": "out.ome.zarr.manifest.json"}
    for name in NAMES:
        image = omezarr.multiscales(group_attributes(os.path.join(path, name)))[1][0]
        assert image["name"] == name and image["metadata"]["description"]
        assert [d["path"] for d in image["datasets"]] == ["0", "1", "2"]
        source = formats.open_volume(os.path.join(path, name)).source
        assert np.allclose(source.geometry.spacing, SPACING)
        assert np.allclose(source.geometry.origin, ORIGIN)
    manifest = json.load(open(path + ".manifest.json"))
    assert [(e["file"], e["array"], [r["level"] for r in e["levels"]])
            for e in manifest["outputs"]] == [("out.ome.zarr", name, [1, 2]) for name in NAMES]


def test_a_second_reader_sees_every_array(result):
    reader = pytest.importorskip("ome_zarr.reader", reason="the second reader is ome-zarr")
    location = pytest.importorskip("ome_zarr.io")
    _, path = result
    # The group opens as its first image; each image opens on its own.
    node = next(iter(reader.Reader(location.parse_url(path))()))
    assert node.metadata["name"] == "vesselness" and len(node.data) == 3
    for name in NAMES:
        node = next(iter(reader.Reader(location.parse_url(os.path.join(path, name)))()))
        assert same_bits(np.asarray(node.data[1]), level(path, name, 1))
    # The group and each image are valid NGFF images.
    version = "v04" if "multiscales" in group_attributes(path) else "v05"
    models = pytest.importorskip("ome_zarr_models." + version,
                                 reason="the validator is ome-zarr-models")
    for where in [path] + [os.path.join(path, name) for name in NAMES]:
        models.Image.from_zarr(zarr.open_group(where, mode="r"))


def cells(values, factor):
    """values (z, y, x) as cells of factor**3 voxels (cut at the ends): a
    list per level voxel, in C order, of the cell's values flattened."""
    out = {}
    for index in np.ndindex(*[-(-n // factor) for n in values.shape]):
        out[index] = values[tuple(slice(i * factor, (i + 1) * factor) for i in index)].ravel()
    return out


def test_pyramids_fit_what_each_array_holds(result):
    _, path = result
    response = level(path, "vesselness", 0)
    sigma = level(path, "sigma", 0)
    for index, factor in ((1, 2), (2, 4)):
        # sigma: the first voxel of each cell, so only values of the list.
        picked = level(path, "sigma", index)
        assert same_bits(picked, sigma[::factor, ::factor, ::factor])
        assert set(np.unique(picked)) <= {0.5, 1.0}
        # directions: those of the voxel of the strongest response in the cell.
        strongest = {key: cell == cell.max() for key, cell in cells(response, factor).items()}
        for name in ("dz", "dy", "dx"):
            built = level(path, name, index)
            full = cells(level(path, name, 0), factor)
            assert all(built[key] in full[key][best] for key, best in strongest.items())
        # the response: means of the level before.
        before = level(path, "vesselness", index - 1)
        assert same_bits(level(path, "vesselness", index),
                         omezarr.halve(before, [0, 1, 2]))
    # The picked levels sit on their voxels, the others at the cells' centres.
    assert omezarr.multiscales(group_attributes(os.path.join(path, "dx")))[1][0][
        "metadata"]["reference"] == "vesselness"
    image = omezarr.multiscales(group_attributes(os.path.join(path, "sigma")))[1][0]
    assert image["datasets"][1]["coordinateTransformations"][1]["translation"] == list(ORIGIN)
    mean = formats.open_output_array(path, "vesselness", 1).geometry.origin
    assert np.allclose(mean, [o + s / 2 for o, s in zip(ORIGIN, SPACING)])


def test_strongest_skips_nan_and_takes_the_first_of_a_tie():
    reference = np.array([[[np.nan, 2.0], [-3.0, 3.0]], [[1.0, 3.0], [0.0, 0.0]]], np.float32)
    values = np.arange(8, dtype=np.float32).reshape(2, 2, 2)
    assert omezarr.strongest(reference, [values], [[0, 1, 2]])[0].tolist() == [[[2.0]]]
    assert omezarr.strongest(np.full((2, 2, 3), np.nan, np.float32), [np.arange(
        12, dtype=np.float32).reshape(2, 2, 3)], [[0, 1, 2]])[0].tolist() == [[[0.0, 2.0]]]


def change_level_voxel(path):
    array = zarr.open_array(os.path.join(path, "sigma", "1"), mode="r+")
    array[0, 0, 0] = 99.0


def remove_level(path):
    shutil.rmtree(os.path.join(path, "dz", "2"))
    group = zarr.open_group(os.path.join(path, "dz"), mode="r+")
    attributes = dict(group.attrs)
    omezarr.multiscales(attributes)[1][0]["datasets"].pop()
    group.attrs.update(attributes)


@pytest.mark.parametrize("change, expected", [
    (change_level_voxel, "MISMATCH  {}/sigma level 1  sha256 "),
    (remove_level, "MISMATCH  {}/dz level 2  cannot be read: "),
])
def test_verify_covers_every_level(result, tmp_path, change, expected):
    _, path = result
    status, out, _ = volumeops("verify", path)
    assert status == 0 and out.count("\nok ") == 3 * len(NAMES) - 1, out
    copy = str(tmp_path / "out.ome.zarr")
    shutil.copytree(path, copy)
    shutil.copy(path + ".manifest.json", copy + ".manifest.json")
    change(copy)
    status, out, _ = volumeops("verify", copy)
    assert status == 1 and expected.format(copy) in out, out
    assert sum(line.startswith("MISMATCH") for line in out.splitlines()) >= 1


def test_the_layout_of_earlier_versions_is_still_read(tmp_path):
    """One image per array (out_NAME.ome.zarr) and a manifest without levels:
    verify and the napari reader take it as before."""
    values = np.random.default_rng(3).uniform(-1, 1, (6, 8, 10)).astype(np.float32)
    geometry = Geometry((1.0, 1.0, 1.0), None, None, None)
    outputs = []
    for index, name in enumerate(["valA", "valB"]):
        file = "out_{}.ome.zarr".format(name)
        target = omezarr.omezarr_target(str(tmp_path / file), values.shape, values.shape,
                                        geometry, name=name, levels=1)
        target[:, :, :] = values + index
        target.close()
        outputs.append({"name": name, "file": file, "array": None, "format": "omezarr",
                        "shape": list(values.shape), "spacing": [1.0, 1.0, 1.0],
                        "sha256": formats.array_sha256(formats.open_output_array(
                            str(tmp_path / file)))})
    manifest = str(tmp_path / "out.ome.zarr.manifest.json")
    with open(manifest, "w") as handle:
        json.dump({"volumeops_manifest": 1, "outputs": outputs}, handle)
    status, out, _ = volumeops("verify", manifest)
    assert status == 0 and out.count("ok ") == 2, out
    layers = _reader.read_manifest(manifest)
    assert [len(data) for data, _, _ in layers] == [2, 2]
    assert same_bits(np.asarray(layers[1][0][0]), values + 1)


def test_the_napari_reader_opens_each_array_at_its_spacing_and_origin(result):
    _, path = result
    layers = _reader.read_manifest(path + ".manifest.json")
    assert [keywords["name"] for _, keywords, _ in layers] == ["out.ome.zarr " + name
                                                               for name in NAMES]
    for (data, keywords, kind), name in zip(layers, NAMES):
        assert kind == "image" and keywords["multiscale"] and len(data) == 3
        assert np.allclose(keywords["scale"], SPACING)
        assert np.allclose(keywords["translate"], ORIGIN)
        assert same_bits(np.asarray(data[2]), level(path, name, 2))


def test_an_orientation_ngff_cannot_hold_is_kept_in_the_metadata(tmp_path):
    """A NIfTI affine with a flip: no translation (NGFF 0.4 has no flip), the
    affine in each image's metadata."""
    volume = np.random.default_rng(1).uniform(-1, 1, (5, 6, 7)).astype(np.float32)
    affine = np.diag([-1.0, 2.0, 3.0, 1.0])
    affine[:3, 3] = (10.0, -20.0, 30.0)
    nibabel.save(nibabel.Nifti1Image(volume.T, affine), str(tmp_path / "in.nii"))
    path = str(tmp_path / "out.ome.zarr")
    assert volumeops("average", tmp_path / "in.nii", path, "--element", "box:1",
                     "--quiet")[0] == 0
    image = omezarr.multiscales(group_attributes(os.path.join(path, "average")))[1][0]
    assert image["metadata"]["nifti_affine"] == affine.tolist()
    assert [t["type"] for t in image["datasets"][0]["coordinateTransformations"]] == ["scale"]
    assert volumeops("verify", path)[0] == 0


@pytest.mark.parametrize("version", ["0.4", pytest.param("0.5", marks=pytest.mark.skipif(
    int(zarr.__version__.split(".")[0]) < 3, reason="OME-Zarr 0.5 needs zarr 3"))])
def test_a_result_group_in_each_ngff_version(tmp_path, version):
    values = np.random.default_rng(2).uniform(0, 1, (5, 6, 7)).astype(np.float32)
    path = str(tmp_path / "out.ome.zarr")
    targets = omezarr.omezarr_result(path, ["valA", "valAz"], values.shape, (3, 6, 7),
                                     Geometry(SPACING, "micrometer", ORIGIN, None), levels=1,
                                     version=version)
    targets["valA"][:, :, :] = values
    targets["valAz"][:, :, :] = -values
    for target in targets.values():
        target.close()
    # The eigenvector follows its eigenvalue's largest magnitude.
    assert same_bits(level(path, "valAz", 1),
                     omezarr.strongest(values, [-values], [[0, 1, 2]])[0])
    models = pytest.importorskip("ome_zarr_models.v0" + version[-1],
                                 reason="the validator is ome-zarr-models")
    for where in (path, os.path.join(path, "valAz")):
        models.Image.from_zarr(zarr.open_group(where, mode="r"))
    assert formats.open_volume(path).source.geometry.unit == "micrometer"


def test_every_pyramid_has_the_same_bits_whatever_the_budget(tmp_path):
    """Slabs cut by a tiny budget (rows of the last level) give the bits of one slab."""
    shape = (11, 13, 9)
    names = ["vesselness", "sigma", "dz", "dy", "dx"]
    data = {name: np.random.default_rng(index).uniform(-1, 1, shape).astype(np.float32)
            for index, name in enumerate(names)}
    built = []
    for budget in (1 << 30, 2000):
        path = str(tmp_path / "{}.ome.zarr".format(budget))
        targets = omezarr.omezarr_result(path, names, shape, shape, Geometry(None, None, None,
                                                                             None),
                                         levels=3, budget=budget)
        for name in names:
            targets[name][:, :, :] = data[name]
        for name in names:
            targets[name].close()
        built.append([level(path, name, index) for name in names for index in (1, 2, 3)])
    assert all(same_bits(a, b) for a, b in zip(*built))
    # Level 3 of a direction is the pick over the whole 8 x 8 x 8 cell.
    first = np.abs(data["vesselness"][:8, :8, :8])
    assert built[0][8][0, 0, 0] == data["dz"][:8, :8, :8].flat[np.argmax(first)]
