"""Hostile inputs, options and signals: each refused in one line before any
work (tests/hostile_cases.py, the table the probe runs too), the same limits
in the functions, geometry written back that is always finite, and a signal
at any moment of a run, the imports included, ending it in one line with
exit status 130 or 143."""
import math
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

from file_formats import require_file_formats

nibabel, tifffile, zarr = require_file_formats()

import volumeChunks  # noqa: E402
from hostile_cases import CASES, argv_of  # noqa: E402
from test_cli import subprocess_env, volumeops  # noqa: E402


@pytest.mark.timeout(120)
@pytest.mark.parametrize("case", list(CASES))
def test_a_hostile_case_is_refused_in_one_line_before_any_work(tmp_path, case):
    (tmp_path / "out").mkdir()
    argv = argv_of(case, str(tmp_path), str(tmp_path / "out"))
    if argv is None:
        pytest.skip("the machine cannot make this case (a device needs root)")
    status, _, err = volumeops(*argv, "--quiet")
    assert status in (1, 2), err
    assert err.count("\n") == 1 and err.startswith("volumeops: ") and "Traceback" not in err, err
    assert CASES[case].says in err, err
    # Named by the file or the option, and not a bare exception's name.
    assert "in." in err or "--s" in err, err
    assert "Error:" not in err, err
    assert os.listdir(str(tmp_path / "out")) == []


@pytest.mark.parametrize("call, says", [
    (lambda v: volumeChunks.hessian_eigen(v, 1e7), "may reach at most"),
    (lambda v: volumeChunks.hessian_eigen(v, 1e30, vectors=False), "may reach at most"),
    (lambda v: volumeChunks.hessian_eigen(v, 1.0, spacing=(1e-300, 1, 1)), "spacing must be"),
    (lambda v: volumeChunks.hessian_eigen(v, 1.0, spacing=(1e-310, 1, 1)), "spacing must be"),
    (lambda v: volumeChunks.hessian_eigen(v, 1.0, spacing=(1, 1e13, 1)), "spacing must be"),
    (lambda v: volumeChunks.vesselness(v, [1.0, 1e30]), "may reach at most"),
    (lambda v: volumeChunks.vesselness(v, [1.0], spacing=(1, 1, 1e-310)), "spacing must be"),
])
def test_the_functions_refuse_a_reach_or_a_spacing_before_building_anything(call, says):
    with pytest.raises(ValueError) as raised:
        call(np.zeros((8, 8, 8), np.float32))
    assert says in str(raised.value) and "\n" not in str(raised.value)


def test_the_largest_reach_allowed_still_computes(tmp_path):
    # The limit leaves ordinary scales alone: sigma 2 with a fine spacing
    # reaches 80 voxels, past this volume, refused by the command line only.
    volume = np.random.default_rng(2).random((6, 7, 8), dtype=np.float32)
    result = volumeChunks.hessian_eigen(volume, 2.0, spacing=(0.1, 1, 1), vectors=False)
    assert all(np.all(np.isfinite(r)) for r in result)
    np.save(str(tmp_path / "in.npy"), volume)
    status, _, err = volumeops("hessian", tmp_path / "in.npy", tmp_path / "out.npy", "--sigma",
                               "2", "--spacing", "0.1", "1", "1", "--no-vectors")
    assert status == 2 and "--sigma: reaches 81 voxels along z" in err


@pytest.mark.parametrize("spacing", [1e-12, 2e-10, 1e-5, 1.0 / 3, 7e9, 1e12])
def test_a_tiff_output_keeps_any_allowed_voxel_size(tmp_path, spacing):
    """ImageJ's rationals of 32-bit integers cannot hold every size; those
    outside them go into OME-XML, and verify passes."""
    source = zarr.open_array(str(tmp_path / "in.zarr"), mode="w", shape=(4, 5, 6), dtype="f4")
    source[...] = 1
    source.attrs["spacing"] = [1.0, spacing, spacing]
    status, _, err = volumeops("average", tmp_path / "in.zarr", tmp_path / "out.tif",
                               "--element", "box:1", "--quiet")
    assert status == 0, err
    from volumeChunks import io as formats
    written = formats.open_volume(str(tmp_path / "out.tif")).spacing
    assert all(math.isclose(a, b, rel_tol=1e-6) for a, b in zip(written, (1.0, spacing, spacing)))
    assert volumeops("verify", tmp_path / "out.tif")[0] == 0


def test_a_zarr_store_linking_inside_itself_is_read_and_hashed(tmp_path):
    path = tmp_path / "in.zarr"
    array = zarr.open_array(str(path), mode="w", shape=(4, 5, 6), chunks=(2, 5, 6), dtype="f4",
                            zarr_format=2)
    array[...] = 2
    os.symlink(str(path / ".zarray"), str(path / "copy-of-zarray"))
    status, _, err = volumeops("average", path, tmp_path / "out.npy", "--element", "box:1",
                               "--quiet")
    assert status == 0, err
    assert np.all(np.load(str(tmp_path / "out.npy")) == 2)


# --- signals at any moment ------------------------------------------------------------

# A child that runs the console script's entry and, at a chosen moment, makes
# MARKER and waits there for the test's signal: no sleep decides the moment.
# The moment "import" is the first import of NumPy, after the handlers and
# before anything heavy; "write" is the first block written into a file;
# "hash" the first output hashed, its files complete and not yet moved.
CHILD = """
import os, sys, time
MARKER, MOMENT = sys.argv[1], sys.argv[2]
sys.argv = ["volumeops"] + sys.argv[3:]

def wait_here():
    # A plain descriptor: the signal may come before it is closed, and a
    # file object left open would warn, in the child's own lines.
    os.close(os.open(MARKER, os.O_CREAT | os.O_WRONLY))
    while True:
        time.sleep(0.01)

class StopAtNumPy(object):
    def find_spec(self, name, path=None, target=None):
        if name == "numpy":
            wait_here()

if MOMENT == "import":
    sys.meta_path.insert(0, StopAtNumPy())
from volumeChunks.cli import run
def stop_after(target):
    write = target.__setitem__
    def stopping(self, index, value):
        write(self, index, value)
        wait_here()
    target.__setitem__ = stopping

if MOMENT == "write":
    from volumeChunks.io import base, zarr_store
    stop_after(base.FileTarget)
    stop_after(zarr_store.ZarrTarget)
if MOMENT == "hash":
    from volumeChunks import io as formats
    def hashing(*args, **kwargs):
        wait_here()
    formats.array_sha256 = hashing
run()
"""


def interrupted(tmp_path, moment, numbers, *argv, ignored=None):
    """(status, stderr) of a run given the signals numbers once it reaches
    moment; ignored: a signal the child starts with ignored, as nohup does."""
    marker = tmp_path / "marker"
    process = subprocess.Popen(
        [sys.executable, "-W", "always", "-c", CHILD, str(marker), moment] + [str(a) for a in argv],
        env=subprocess_env(), stderr=subprocess.PIPE,
        preexec_fn=ignored and (lambda: signal.signal(ignored, signal.SIG_IGN)))
    while not marker.exists():
        assert process.poll() is None, process.stderr.read().decode()
        try:
            process.wait(0.01)
        except subprocess.TimeoutExpired:
            pass
    for number in numbers:
        process.send_signal(number)
    _, err = process.communicate(timeout=120)
    return process.returncode, err.decode()


SIGNALS = {"SIGINT": (signal.SIGINT, 130), "SIGTERM": (signal.SIGTERM, 143)}
# (moment, output, signal): every moment with both signals into a .nii (whose
# writer once left its file open on SIGINT), and the writes of every format.
MOMENTS = ([(moment, "out.nii", name) for moment in ("import", "write", "hash")
            for name in SIGNALS]
           + [("write", output, name) for output, name in (
               ("out.nii.gz", "SIGINT"), ("out.npy", "SIGTERM"), ("out.tif", "SIGINT"),
               ("out.zarr", "SIGTERM"))]
           + [("hash", "out.tif", "SIGTERM")])


@pytest.mark.parametrize("moment, output, name", MOMENTS,
                         ids=["-".join(m) for m in MOMENTS])
def test_a_signal_at_any_moment_ends_the_run_in_one_line(tmp_path, moment, output, name):
    number, status = SIGNALS[name]
    np.save(str(tmp_path / "in.npy"), np.ones((16, 16, 16), np.float32))
    code, err = interrupted(tmp_path, moment, [number], "average", tmp_path / "in.npy",
                            tmp_path / output, "--element", "box:1", "--quiet")
    assert code == status, err
    # One line, no traceback and no warning of a file left open (-W always).
    assert err == "volumeops: interrupted by {}; no output was written\n".format(name), err
    assert sorted(os.listdir(str(tmp_path))) == ["in.npy", "marker"]


def test_a_signal_the_parent_ignores_stays_ignored(tmp_path):
    # Under nohup a hangup must not end the run; SIGTERM still does.
    np.save(str(tmp_path / "in.npy"), np.ones((16, 16, 16), np.float32))
    code, err = interrupted(tmp_path, "write", [signal.SIGHUP, signal.SIGTERM], "average",
                            tmp_path / "in.npy", tmp_path / "out.npy", "--element", "box:1",
                            "--quiet", ignored=signal.SIGHUP)
    assert code == 143 and "interrupted by SIGTERM" in err, err
