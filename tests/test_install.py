"""Installed wheels in fresh virtual environments, on the CPython versions that
scripts/test.sh gives in VOLUMEOPS_INSTALLS ("PYTHON WHEEL" lines: the current
one and the oldest and newest that pyproject.toml declares).

With the declared dependencies only, as `pip install volumeOps` leaves it, the
companion imports and computes without dask, the command line runs on .npy
files, and a missing optional package is one line with the pip command that
brings it. With the formats extra, the command line writes every format, and
its results, the companion's on NumPy and on dask input agree bit for bit.
"""
import os
import re
import subprocess

import numpy as np
import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FORMATS_EXTRA = "files"


def installs():
    lines = [line.split() for line in os.environ.get("VOLUMEOPS_INSTALLS", "").splitlines()
             if line.strip()]
    if not lines:
        return [pytest.param(None, marks=pytest.mark.skip(
            reason="VOLUMEOPS_INSTALLS names no wheel; scripts/test.sh gives the wheels it built"))]
    return [pytest.param((python, wheel), id=re.search(r"-(cp\d+)-", wheel).group(1))
            for python, wheel in lines]


class Environment:
    """A virtual environment outside the source tree, with a PATH that reaches
    its own bin/ first and a working directory of its own."""

    def __init__(self, root, python):
        self.root = root
        self.bin = os.path.join(str(root), "venv", "bin")
        subprocess.run([python, "-m", "venv", os.path.join(str(root), "venv")], check=True)
        self.env = {"PATH": self.bin + os.pathsep + "/usr/bin:/bin", "HOME": str(root),
                    "LANG": "C.UTF-8", "PIP_DISABLE_PIP_VERSION_CHECK": "1"}

    def run(self, *command, check=True):
        result = subprocess.run([str(part) for part in command], cwd=str(self.root), env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                universal_newlines=True, timeout=600)
        if check:
            assert result.returncode == 0, "{}\n{}{}".format(command, result.stdout, result.stderr)
        return result

    def python(self, code, *arguments):
        return self.run(os.path.join(self.bin, "python"), "-c", code, *arguments)

    def volumeops(self, *arguments, check=True):
        return self.run(os.path.join(self.bin, "volumeops"), *arguments, check=check)

    def install(self, *requirements):
        # wheels.sh keeps NumPy and dask for each CPython in build/wheelhouse.
        version = self.python("import sys; print('%d.%d' % sys.version_info[:2])").stdout.strip()
        house = os.path.join(REPO, "build", "wheelhouse", version)
        links = ["--find-links", house] if os.path.isdir(house) else []
        self.run(os.path.join(self.bin, "python"), "-m", "pip", "install", "-q", *links,
                 *requirements)


@pytest.fixture(scope="module", params=installs())
def install(request):
    return request.param


@pytest.fixture(scope="module")
def bare(install, tmp_path_factory):
    """The wheel with its declared dependencies only."""
    python, wheel = install
    environment = Environment(tmp_path_factory.mktemp("bare"), python)
    environment.install(wheel)
    environment.wheel = wheel
    return environment


@pytest.fixture(scope="module")
def full(install, tmp_path_factory):
    """The wheel with the formats extra (dask, distributed, zarr, nibabel, tifffile)."""
    python, wheel = install
    environment = Environment(tmp_path_factory.mktemp("full"), python)
    environment.install("{}[{}]".format(wheel, FORMATS_EXTRA))
    return environment


def volume(shape=(14, 12, 13), seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def bits(array):
    return np.ascontiguousarray(array, np.float32).view(np.uint32)


def interior_average(array, radius=1):
    """volumeOps.average under a box of ones, inside the border."""
    import volumeOps
    element = np.ones((2 * radius + 1,) * 3, np.float32)
    result = np.zeros_like(array)
    volumeOps.average(array, result, element)
    inside = (slice(radius, -radius),) * 3
    return result[inside], inside


WITHOUT_DASK = """
import importlib.util
import sys

import numpy as np

assert importlib.util.find_spec("dask") is None, "dask is installed"
import volumeChunks

volume = np.load(sys.argv[1])
element = np.ones((3, 3, 3), np.float32)
np.save("average.npy", volumeChunks.average(volume, element, threads=2))
volumeChunks.variance(volume, element, mode="reflect", threads=2)
volumeChunks.hessian(*[volume] * 9, threads=2)
volumeChunks.hessian_eigen(volume, 1.0, mode="nearest", threads=2)
volumeChunks.vesselness(volume, [1.0, 2.0], threads=2)
loaded = sorted(name for name in sys.modules if name.split(".")[0] in ("dask", "distributed"))
assert not loaded, loaded
"""


def test_companion_imports_and_computes_without_dask(bare):
    source = volume()
    np.save(str(bare.root / "in.npy"), source)
    bare.python(WITHOUT_DASK, "in.npy")
    expected, inside = interior_average(source)
    assert np.array_equal(bits(np.load(str(bare.root / "average.npy"))[inside]), bits(expected))


def test_command_line_on_npy_without_dask(bare):
    source = volume(seed=1)
    np.save(str(bare.root / "cli-in.npy"), source)
    bare.volumeops("average", "cli-in.npy", "cli-out.npy", "--element", "box:1", "--quiet")
    expected, inside = interior_average(source)
    assert np.array_equal(bits(np.load(str(bare.root / "cli-out.npy"))[inside]), bits(expected))
    bare.volumeops("verify", "cli-out.npy")
    version = os.path.basename(bare.wheel).split("-")[1]
    assert version in bare.volumeops("--version").stdout
    assert "average" in bare.volumeops("--help").stdout


@pytest.mark.parametrize("output, options, package", [
    ("out.tif", [], "tifffile"),
    ("out.nii.gz", [], "nibabel"),
    ("out.zarr", [], "zarr"),
    ("out.npy", ["--scheduler", "tcp://127.0.0.1:9"], "dask"),
], ids=["tiff", "nifti", "zarr", "cluster"])
def test_missing_package_is_one_line_with_its_pip_command(bare, output, options, package):
    np.save(str(bare.root / "small.npy"), volume((5, 6, 7)))
    result = bare.volumeops("average", "small.npy", output, "--element", "box:1", "--quiet",
                            *options, check=False)
    assert result.returncode != 0
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1, result.stderr
    assert package in lines[0] and "pip install" in lines[0], lines[0]
    assert not os.path.exists(str(bare.root / output))


READ_BACK = """
import sys

import numpy as np

path, where = sys.argv[1:]
if path.endswith(".tif"):
    import tifffile
    array = tifffile.imread(path)
elif path.endswith(".nii.gz"):
    import nibabel
    array = np.asanyarray(nibabel.load(path).dataobj).transpose(2, 1, 0)
elif path.endswith(".zarr"):
    import zarr
    array = zarr.open_array(path, mode="r")[...]
else:
    array = np.load(path)
np.save(where, np.ascontiguousarray(array, np.float32))
"""


def ball(radius):
    """The command line's ball:R: weights 1 where d^2 <= R^2."""
    d2 = sum(axis * axis for axis in np.indices((2 * radius + 1,) * 3) - radius)
    return (d2 <= radius * radius).astype(np.float32)


@pytest.mark.parametrize("output", ["out.npy", "out.tif", "out.nii.gz", "out.zarr"])
def test_command_line_writes_every_format(full, output):
    import volumeChunks

    source = volume(seed=2)
    np.save(str(full.root / "in.npy"), source)
    full.volumeops("variance", "in.npy", output, "--element", "ball:2", "--mode", "nearest",
                   "--quiet")
    full.volumeops("verify", output)
    full.python(READ_BACK, output, "read.npy")
    expected = volumeChunks.variance(source, ball(2), mode="nearest")
    assert np.array_equal(bits(np.load(str(full.root / "read.npy"))), bits(expected))


COMPANION = """
import sys

import dask.array as da
import numpy as np

import volumeChunks

volume = np.load("in.npy")
ridges = dict(black_ridges=False, mode="reflect")
eager = volumeChunks.vesselness(volume, (1.0, 2.0), **ridges)
lazy = volumeChunks.vesselness(da.from_array(volume, chunks=(5, 6, 7)), (1.0, 2.0), **ridges)
assert isinstance(lazy, da.Array), type(lazy)
np.save("companion.npy", eager)
np.save("companion-dask.npy", lazy.compute())
"""


def test_command_line_and_companion_agree(full):
    np.save(str(full.root / "in.npy"), volume(seed=3))
    full.volumeops("vesselness", "in.npy", "vessels.npy", "--sigmas", "1", "2",
             "--bright-ridges", "--quiet")
    full.python(COMPANION)
    results = [np.load(str(full.root / name))
               for name in ("vessels.npy", "companion.npy", "companion-dask.npy")]
    assert np.array_equal(bits(results[0]), bits(results[1]))
    assert np.array_equal(bits(results[2]), bits(results[1]))
