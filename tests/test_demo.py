"""The demo program (tools/demo/volume_demo.py): end-to-end runs on the default
scan and on each file format, its one-line errors for bad files, the fields it
computes, and a type check of it against the installed stubs."""
import importlib.util
import os
import re
import subprocess
import sys

import numpy as np
import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEMO = os.path.join(REPO, "tools", "demo", "volume_demo.py")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# The demo reads files as volumeops does, with volumeChunks.io.
reads_files = pytest.mark.skipif(sys.version_info < (3, 9), reason=(
    "the demo reads files with volumeChunks.io, which needs CPython 3.9 or newer"))


def run_demo(*arguments):
    return subprocess.run([sys.executable, DEMO] + [str(a) for a in arguments],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=300)


@pytest.fixture(scope="module")
def demo():
    demo_spec = importlib.util.spec_from_file_location("volume_demo", DEMO)
    module = importlib.util.module_from_spec(demo_spec)
    demo_spec.loader.exec_module(module)
    return module


def shapes_volume(shape=(28, 30, 32)):
    """A bright ball, a rod along x and a slab normal to z, apart from each other."""
    z, y, x = np.indices(shape, dtype=np.float64)
    volume = np.zeros(shape, np.float32)
    volume[(z - 7) ** 2 + (y - 8) ** 2 + (x - 8) ** 2 <= 3.5 ** 2] = 100.0
    volume[((z - 7) ** 2 + (y - 22) ** 2 <= 2.0 ** 2) & (x >= 4) & (x < shape[2] - 4)] = 100.0
    volume[(np.abs(z - 20) <= 1) & (y >= 4) & (y < shape[1] - 4) & (x >= 4) & (x < shape[2] - 4)] = 100.0
    return volume


def check_png(path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.image

    with open(str(path), "rb") as handle:
        assert handle.read(8) == PNG_SIGNATURE
    picture = matplotlib.image.imread(str(path))
    assert picture.ndim == 3 and picture.shape[0] > 300 and picture.shape[1] > 600
    assert picture[..., :3].std() > 0.05, "the figure is blank"


def check_run(result, output):
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    stages = [line for line in lines if line.startswith("[")]
    assert [line.split()[0] for line in stages] == ["[{}/8]".format(n) for n in range(1, 9)]
    assert all(re.match(r"\[\d/8\] \w+ +\d+\.\d\d s ", line) for line in stages), stages
    assert "summary" in lines
    assert lines[-1] == "figure: {}".format(os.path.abspath(str(output)))
    check_png(output)
    return lines


def summary_value(lines, name):
    for line in lines:
        if line.startswith("  " + name + " "):
            return line.split(None, 1)[1]
    raise AssertionError("no {} line in the summary".format(name))


def test_default_scan_runs_end_to_end(tmp_path):
    output = tmp_path / "figures" / "brain.png"
    lines = check_run(run_demo("--max-size", "40", "--output", output), output)
    assert "mni_icbm152_t1_tal_nlin_sym_09a_converted.nii.gz" in lines[0]
    # 189 x 233 x 197 in blocks of 6 voxels per side
    assert summary_value(lines, "volume").startswith("31 x 38 x 32 float32 voxels of 6 x 6 x 6")


def write_npy(path, volume):
    np.save(str(path), volume.astype(np.int16))


def write_tiff(path, volume):
    import tifffile
    tifffile.imwrite(str(path), volume.astype(np.uint16))


def write_nifti(path, volume):
    import nibabel
    # NIfTI stores (x, y, z); the demo shows it as (z, y, x).
    nibabel.Nifti1Image(volume.transpose(2, 1, 0).copy(), np.eye(4)).to_filename(str(path))


@reads_files
@pytest.mark.parametrize("name, write", [
    ("volume.npy", write_npy),
    ("volume.tif", write_tiff),
    ("volume.nii.gz", write_nifti),
], ids=["npy-int16", "tiff-uint16", "nifti-float32"])
def test_each_file_format_runs_end_to_end(tmp_path, name, write):
    write(tmp_path / name, shapes_volume())
    output = tmp_path / "out.png"
    lines = check_run(run_demo(tmp_path / name, "-o", output), output)
    assert summary_value(lines, "volume").startswith("28 x 30 x 32 float32")
    assert summary_value(lines, "input") == "0 .. 100"


def write_bytes(data):
    return lambda path: path.write_bytes(data)


def write_array(array):
    return lambda path: np.save(str(path), array)


@reads_files
@pytest.mark.parametrize("name, write, reason", [
    ("flat.npy", write_array(np.zeros((8, 8), np.float32)), "holds a 2-D array of shape (8, 8); expected one 3-D volume"),
    ("series.npy", write_array(np.zeros((2, 5, 5, 5), np.float32)),
     "holds a 4-D array of shape (2, 5, 5, 5); expected one 3-D volume"),
    ("thin.npy", write_array(np.zeros((2, 5, 5), np.float32)), "every extent must be at least 3"),
    ("complex.npy", write_array(np.zeros((4, 4, 4), np.complex64)),
     "holds complex64 values; expected real numbers"),
    ("garbage.npy", write_bytes(b"not an array at all\n" * 20), "cannot be read as .npy: "),
    ("garbage.nii.gz", write_bytes(b"\x00\x01garbage" * 50), "cannot be read as NIfTI: "),
    ("garbage.tif", write_bytes(b"II*\x00garbage" * 50), "cannot be read as TIFF: | holds no image"),
    ("missing.npy", None, "no such file"),
    ("volume.txt", write_bytes(b"1 2 3\n"), "unknown file type"),
], ids=["2-D", "4-D", "too-thin", "complex", "garbage-npy", "garbage-nifti", "garbage-tiff",
        "missing", "unknown-suffix"])
def test_bad_file_gives_one_line_error(tmp_path, name, write, reason):
    path = tmp_path / name
    if write is not None:
        write(path)
    output = tmp_path / "out.png"
    result = run_demo(path, "-o", output)
    assert result.returncode == 1
    message = result.stderr.strip().splitlines()
    assert len(message) == 1, result.stderr
    assert message[0].startswith("volume_demo: error: {}: ".format(path))
    # " | " separates the reasons that either may give
    assert any(part in message[0] for part in reason.split(" | ")), message[0]
    assert "figure:" not in result.stdout and not output.exists()


def test_structure_measure_tells_ball_rod_and_slab_apart(demo, capsys):
    fields = demo.analyse(shapes_volume(), 2, demo.Progress(5))
    assert len(capsys.readouterr().out.splitlines()) == 5
    sheet, tube, blob = range(3)
    for centre, kind in [((7, 8, 8), blob), ((7, 22, 16), tube), ((20, 15, 16), sheet)]:
        assert np.argmax(fields.shapes[(slice(None),) + centre]) == kind, centre
    assert np.allclose(fields.shapes.sum(axis=0)[fields.strength > 0], 1.0)


@reads_files
def test_ball_is_the_command_lines_ball(demo, tmp_path):
    # The demo's variance under --radius 2 is `volumeops variance --element ball:2`
    # with the module's formula, which the demo calls.
    volume = shapes_volume()
    np.save(str(tmp_path / "in.npy"), volume)
    result = subprocess.run([sys.executable, "-m", "volumeChunks", "variance", str(tmp_path / "in.npy"),
                             str(tmp_path / "out.npy"), "--element", "ball:2", "--formula", "module",
                             "--quiet"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, timeout=300)
    assert result.returncode == 0, result.stderr
    fields = demo.analyse(volume, 2, demo.Progress(5))
    inside = (slice(2, -2),) * 3
    expected = np.load(str(tmp_path / "out.npy"))[inside]
    assert np.array_equal(fields.variance[inside].view(np.uint32), expected.view(np.uint32))


def test_hessian_eigenvalues_of_a_quadratic(demo):
    # f = 3z^2 + y^2 + 2x^2 + 2yz + xz has the constant Hessian below; smoothing
    # with a symmetric element only adds a constant inside, and central
    # differences are exact for quadratics.
    z, y, x = np.indices((15, 16, 17), dtype=np.float64) - 7.0
    volume = np.ascontiguousarray(3 * z * z + y * y + 2 * x * x + 2 * y * z + x * z, np.float32)
    fields = demo.analyse(volume, 1, demo.Progress(5))
    expected = np.linalg.eigvalsh(np.array([[6.0, 2.0, 1.0], [2.0, 2.0, 0.0], [1.0, 0.0, 4.0]]))
    inside = (slice(3, -3),) * 3
    assert np.allclose(fields.largest[inside], expected[2], atol=2e-3)
    assert np.allclose(fields.smallest[inside], expected[0], atol=2e-3)


MISUSE = """\
import numpy as np
import volumeOps

volume = np.zeros((4, 4, 4), np.float32)
volumeOps.average([[[1.0]]], volume, np.ones((1, 1, 1)))
volumeOps.average(volume, volume, volume, volume)
volumeOps.variance(volume, volume)
volumeOps.hessian(volume)
volumeOps.average(imIn=volume, imOu=volume, stEl=volume)
result = volumeOps.average(volume, volume, volume)
volumeOps.variance(volume, np.zeros(3), volume)
"""
MISUSE_ERROR_LINES = {6, 7, 8, 9, 10, 11}


@pytest.mark.skipif(sys.version_info < (3, 8),
                    reason="type checks run on the current CPython: the stubs use numpy.typing, "
                           "which NumPy 1.19 lacks, and the 3.6 build installs no stubs")
def test_mypy_checks_the_demo_against_the_installed_stubs(tmp_path):
    misuse = tmp_path / "misuse.py"
    misuse.write_text(MISUSE)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"),
         "--no-error-summary", DEMO, str(misuse)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert not [line for line in errors if not line.startswith(str(misuse))], result.stdout
    # Each misuse is caught, so the stubs were found and are precise.
    assert {int(line.split(":")[1]) for line in errors} == MISUSE_ERROR_LINES, result.stdout
