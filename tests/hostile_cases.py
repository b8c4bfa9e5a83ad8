"""Hostile inputs and options for volumeops, each made in a directory of its
own: special files in a zarr store, Gaussians that reach absurdly far, voxel
sizes and positions that are not finite numbers in every format, and metadata
that is not what it claims. tests/test_hostile_inputs.py runs the table, and
scripts/probe_cli.py runs it again; each case must end in one line naming the
file or the option, with exit status 1 or 2 and nothing written.

make(directory) returns the command line with "{out}" where the output goes,
or None where the machine cannot make the case (a device needs root).
"""
import collections
import os
import stat

import numpy as np

NAN, INF = float("nan"), float("inf")
SHAPE = (12, 10, 8)
Case = collections.namedtuple("Case", ["make", "says"])


def _volume():
    return np.random.default_rng(5).random(SHAPE, dtype=np.float32)


def _npy(d):
    path = os.path.join(d, "in.npy")
    np.save(path, _volume())
    return path


def _zarr(d, attributes=None):
    import zarr
    path = os.path.join(d, "in.zarr")
    array = zarr.open_array(path, mode="w", shape=SHAPE, chunks=(6, 10, 8), dtype="f4",
                            zarr_format=2)
    array[...] = _volume()
    array.attrs.update(attributes or {})
    return path


def _zarr_holding(d, what):
    """A zarr array with one more entry in its directory: what it is."""
    path = _zarr(d)
    entry = os.path.join(path, "extra")
    if what == "/dev/zero":
        os.symlink("/dev/zero", entry)
    elif what == "fifo":
        os.mkfifo(entry)
    elif what == "device":
        try:
            os.mknod(entry, 0o600 | stat.S_IFCHR, os.makedev(1, 5))
        except (PermissionError, AttributeError):
            return None
    else:
        with open(os.path.join(d, "outside"), "w") as handle:
            handle.write("not the input's")
        os.symlink(os.path.join(d, "outside"), entry)
    return path


def _ome(d, scale, translation=None, multiscales=None):
    """An NGFF 0.4 image of one level with these coordinate transformations."""
    import zarr
    path = os.path.join(d, "in.ome.zarr")
    group = zarr.open_group(path, mode="w", zarr_format=2)
    group.create_array("0", shape=SHAPE, chunks=SHAPE, dtype="f4")[...] = _volume()
    transformations = [{"type": "scale", "scale": scale}]
    if translation is not None:
        transformations.append({"type": "translation", "translation": translation})
    group.attrs["multiscales"] = multiscales if multiscales is not None else [{
        "version": "0.4", "axes": [{"name": a, "type": "space"} for a in "zyx"],
        "datasets": [{"path": "0", "coordinateTransformations": transformations}]}]
    return path


def _nifti(d, zooms=(1.0, 1.0, 1.0), srow_x0=None):
    """A NIfTI-1 file whose pixdim (i, j, k) and first sform entry are
    written as given, past the writer's own checks."""
    import nibabel
    path = os.path.join(d, "in.nii")
    image = nibabel.Nifti1Image(_volume().T, np.eye(4))
    image.header.set_sform(np.eye(4), code=2)
    nibabel.save(image, path)
    with open(path, "r+b") as handle:
        handle.seek(80)  # pixdim[1:4]
        handle.write(np.asarray(zooms, "<f4").tobytes())
        if srow_x0 is not None:
            handle.seek(280)
            handle.write(np.float32(srow_x0).tobytes())
    return path


def _imagej(d, spacing):
    import tifffile
    path = os.path.join(d, "in.tif")
    tifffile.imwrite(path, _volume(), imagej=True,
                     metadata={"spacing": spacing, "unit": "um", "axes": "ZYX"})
    return path


def _ome_tiff(d, size_x):
    import tifffile
    path = os.path.join(d, "in.tif")
    tifffile.imwrite(path, _volume(), ome=True, metadata={
        "axes": "ZYX", "PhysicalSizeX": size_x, "PhysicalSizeY": 1.0, "PhysicalSizeZ": 1.0})
    return path


def _fifo_input(d):
    path = os.path.join(d, "in.npy")
    os.mkfifo(path)
    return path


def _dev_zero_input(d):
    path = os.path.join(d, "in.nii")
    os.symlink("/dev/zero", path)
    return path


def average(path, output="out.npy"):
    return ["average", path, os.path.join("{out}", output), "--element", "box:1"]


def hessian(path, *options, output="out.npy"):
    return ["hessian", path, os.path.join("{out}", output), "--sigma", "1", "--no-vectors"] + \
        list(options)


def _sigma(d, value):
    argv = hessian(_npy(d))
    argv[argv.index("--sigma") + 1] = value
    return argv


CASES = collections.OrderedDict([
    # Input hashing and the readers open regular files inside the input only.
    ("zarr holding a link to /dev/zero", Case(lambda d: average(_zarr_holding(d, "/dev/zero")),
                                              "a symbolic link out of the directory")),
    ("zarr holding a FIFO", Case(lambda d: average(_zarr_holding(d, "fifo")), "a FIFO")),
    ("zarr holding a device", Case(
        lambda d: _zarr_holding(d, "device") and average(os.path.join(d, "in.zarr")),
        "a character device")),
    ("zarr holding a link out of its tree", Case(lambda d: average(_zarr_holding(d, "outside")),
                                                 "a symbolic link out of the directory")),
    ("a FIFO as the input", Case(lambda d: average(_fifo_input(d)), "a FIFO")),
    ("/dev/zero as the input", Case(lambda d: average(_dev_zero_input(d)), "a character device")),
    # Gaussians reaching absurdly far: refused before any weight is built.
    ("--sigma 1e7", Case(lambda d: _sigma(d, "1e7"), "may reach at most")),
    ("--sigma 1e30", Case(lambda d: _sigma(d, "1e30"), "may reach at most")),
    ("--sigmas 1 1e30", Case(lambda d: ["vesselness", _npy(d), "{out}/out.npy", "--sigmas", "1",
                                        "1e30"], "may reach at most")),
    ("--spacing 1e-300 1 1", Case(lambda d: hessian(_npy(d), "--spacing", "1e-300", "1", "1"),
                                  "--spacing")),
    ("--spacing 1e-310 1 1", Case(lambda d: hessian(_npy(d), "--spacing", "1e-310", "1", "1"),
                                  "--spacing")),
    ("--spacing nan 1 1", Case(lambda d: hessian(_npy(d), "--spacing", "nan", "1", "1"),
                               "--spacing")),
    # Voxel sizes, positions and affines that are not finite or absurd, by format.
    ("NIfTI pixdim 1e-40", Case(lambda d: hessian(_nifti(d, (1.0, 1.0, 1e-40))), "1e-40")),
    ("NIfTI pixdim nan", Case(lambda d: average(_nifti(d, (NAN, 1.0, 1.0)), "out.nii"), "nan")),
    ("NIfTI pixdim inf", Case(lambda d: average(_nifti(d, (1.0, INF, 1.0)), "out.nii"), "inf")),
    ("NIfTI pixdim 0", Case(lambda d: average(_nifti(d, (0.0, 1.0, 1.0)), "out.tif"), "is 0,")),
    ("NIfTI pixdim -2", Case(lambda d: average(_nifti(d, (-2.0, 1.0, 1.0)), "out.nii"), "-2,")),
    ("NIfTI sform nan", Case(lambda d: average(_nifti(d, srow_x0=NAN), "out.nii"), "affine")),
    ("ImageJ TIFF spacing 1e-310", Case(lambda d: hessian(_imagej(d, 1e-310)), "1e-310")),
    ("ImageJ TIFF spacing 1e13", Case(lambda d: average(_imagej(d, 1e13), "out.tif"), "1e+13")),
    ("OME-TIFF PhysicalSizeX 0", Case(lambda d: average(_ome_tiff(d, 0.0)), "is 0,")),
    ("zarr spacing -1", Case(lambda d: average(_zarr(d, {"spacing": [-1, 1, 1]})), "-1,")),
    ("zarr spacing 1e-310", Case(lambda d: hessian(_zarr(d, {"spacing": [1e-310, 1, 1]})),
                                 "1e-310")),
    ("zarr origin nan", Case(lambda d: average(_zarr(d, {"spacing": [1, 1, 1],
                                                         "origin": [NAN, 0, 0]}), "out.zarr"),
                             "origin")),
    ("OME-Zarr scale nan", Case(lambda d: average(_ome(d, [NAN, 1, 1]), "out.ome.zarr"), "nan")),
    ("OME-Zarr scale inf", Case(lambda d: average(_ome(d, [INF, 1, 1]), "out.ome.zarr"), "inf")),
    ("OME-Zarr scale 0 into TIFF", Case(lambda d: average(_ome(d, [0, 1, 1]), "out.tif"),
                                        "is 0,")),
    ("OME-Zarr scale -1 into NIfTI", Case(lambda d: average(_ome(d, [-1, 1, 1]), "out.nii"),
                                          "-1,")),
    ("OME-Zarr scale 1e-310", Case(lambda d: hessian(_ome(d, [1, 1, 1e-310])), "1e-310")),
    ("OME-Zarr translation nan", Case(lambda d: average(_ome(d, [1, 1, 1], [NAN, 0, 0]),
                                                        "out.ome.zarr"), "origin")),
    ("OME-Zarr scale of length 1", Case(lambda d: average(_ome(d, [2.0])), "scale [2.0]")),
    ('NGFF 0.4 multiscales ["x"]', Case(lambda d: average(_ome(d, [1, 1, 1], multiscales=["x"])),
                                        "multiscales")),
])


def argv_of(case, directory, out):
    """The case made in directory: its command line with out for the output
    directory, or None where it cannot be made here."""
    argv = CASES[case].make(directory)
    return None if argv is None else [str(a).replace("{out}", out) for a in argv]
