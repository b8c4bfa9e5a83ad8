"""volumeChunks.vesselness on phantoms with known answers, against the same
formula on scikit-image's Hessians, and with the same bits for any chunking."""
import sys

import numpy as np
import pytest

pytestmark = pytest.mark.skipif(sys.version_info < (3, 7),
                                reason="vesselness is for the current CPython only")

da = pytest.importorskip("dask.array")

import volumeChunks  # noqa: E402
from volumeChunks.engine import slabs  # noqa: E402
from volumeChunks.ops.vesselness import VESSELNESS  # noqa: E402
from reference import same_bits  # noqa: E402

SHAPE = (48, 48, 48)
SIGMAS = [1, 2, 3, 4]
# Dark tubes on a bright background: centre point, direction, radius (the
# standard deviation of the Gaussian profile across the tube).
TUBES = [((24, 10, 10), (1, 0, 0), 1.0),
         ((12, 24, 38), (0, 1, 0), 2.0),
         ((36, 36, 24), (0, 0, 1), 3.5),
         ((24, 24, 24), (1, 1, 1), 1.5)]


def distance_to_line(shape, point, direction):
    grid = np.stack(np.indices(shape).astype(np.float64), -1) - np.asarray(point, np.float64)
    unit = np.asarray(direction, np.float64) / np.linalg.norm(direction)
    along = grid @ unit
    return np.sqrt(np.maximum((grid * grid).sum(-1) - along * along, 0.0))


def dark_tubes(tubes):
    volume = np.ones(SHAPE)
    for point, direction, radius in tubes:
        volume -= np.exp(-distance_to_line(SHAPE, point, direction) ** 2 / (2 * radius ** 2))
    return volume.astype(np.float32)


@pytest.fixture(scope="module")
def tubes():
    """The three axis-aligned tubes (the diagonal one would cross them)."""
    volume = dark_tubes(TUBES[:3])
    return volume, volumeChunks.vesselness(volume, SIGMAS, directions=True)


@pytest.mark.parametrize("tube", TUBES[:3], ids=["radius-1-along-z", "radius-2-along-y",
                                                 "radius-3.5-along-x"])
def test_tube_peaks_on_its_centreline_along_its_axis(tubes, tube):
    _, found = tubes
    point, direction, radius = tube
    # One gamma over all the scales: each tube answers against the
    # strongest structure of the volume at any scale.
    assert found.vesselness[point] > 0.65
    # Across the tube, along each axis perpendicular to it, the peak is the centre.
    for axis in range(3):
        if direction[axis]:
            continue
        line = list(point)
        line[axis] = slice(None)
        assert np.argmax(found.vesselness[tuple(line)]) == point[axis]
    vector = np.array([found.dz[point], found.dy[point], found.dx[point]])
    assert abs(vector @ np.asarray(direction, np.float64)) > 0.999


def test_best_scale_grows_with_the_radius(tubes):
    _, found = tubes
    scales = [float(found.sigma[point]) for point, _, _ in TUBES[:3]]
    assert scales == sorted(scales) and scales[0] < scales[-1]
    assert scales[0] == 1.0


def test_diagonal_tube_direction_and_polarity():
    volume = dark_tubes(TUBES[3:])
    point, direction, _ = TUBES[3]
    found = volumeChunks.vesselness(volume, [1, 1.5, 2], directions=True)
    vector = np.array([found.dz[point], found.dy[point], found.dx[point]])
    assert abs(vector @ np.asarray(direction) / np.sqrt(3.0)) > 0.99
    assert found.vesselness[point] > 0.7
    # The same tube bright on a dark background is found only with black_ridges=False.
    assert volumeChunks.vesselness(1 - volume, [1, 1.5, 2])[point] == 0.0
    bright = volumeChunks.vesselness(1 - volume, [1, 1.5, 2], black_ridges=False)
    np.testing.assert_allclose(bright, found.vesselness, atol=1e-5)


def test_plate_and_blob_respond_weakly():
    z, y, x = np.indices(SHAPE).astype(np.float64)
    volume = np.ones(SHAPE)
    plate = (np.abs(y - 24) < 20) & (np.abs(x - 24) < 20)
    volume -= np.exp(-(z - 10) ** 2 / (2 * 2.0 ** 2)) * plate
    volume -= np.exp(-((z - 36) ** 2 + (y - 10) ** 2 + (x - 38) ** 2) / (2 * 3.0 ** 2))
    volume -= np.exp(-distance_to_line(SHAPE, (34, 34, 34), (0, 1, 1)) ** 2 / (2 * 2.0 ** 2))
    found = volumeChunks.vesselness(volume.astype(np.float32), SIGMAS)
    tube = found[34, 34, 34]
    assert tube > 0.65
    assert found[5:15, 14:34, 14:34].max() < 0.05 * tube      # the plate
    assert found[36, 10, 38] < 0.2 * tube                      # the blob's centre
    assert found[30:42, 4:16, 32:44].max() < 0.5 * tube        # anywhere on the blob


def reference_vesselness(volume, sigmas, alpha=0.5, beta=0.5):
    """The same definition from scikit-image's Gaussian-derivative Hessians
    (times sigma^2) and numpy.linalg.eigvalsh, in float64."""
    feature = pytest.importorskip("skimage.feature")
    best = np.zeros(volume.shape)
    for sigma in sigmas:
        hzz, hzy, hzx, hyy, hyx, hxx = (
            h * sigma ** 2 for h in feature.hessian_matrix(
                volume.astype(np.float64), sigma, mode="reflect", use_gaussian_derivatives=True))
        matrices = np.stack([np.stack([hzz, hzy, hzx], -1), np.stack([hzy, hyy, hyx], -1),
                             np.stack([hzx, hyx, hxx], -1)], -2)
        values = np.linalg.eigvalsh(matrices)
        values = np.take_along_axis(values, np.argsort(np.abs(values), -1), -1)
        l1, l2, l3 = np.moveaxis(values, -1, 0)
        s = np.sqrt((values ** 2).sum(-1))
        gamma = s.max() / 2
        with np.errstate(divide="ignore", invalid="ignore"):
            ra = np.abs(l2) / np.abs(l3)
            rb = np.abs(l1) / np.sqrt(np.abs(l2 * l3))
            response = ((1 - np.exp(-ra ** 2 / (2 * alpha ** 2)))
                        * np.exp(-rb ** 2 / (2 * beta ** 2))
                        * (1 - np.exp(-s ** 2 / (2 * gamma ** 2))))
        response[~((l2 > 0) & (l3 > 0))] = 0
        best = np.maximum(best, response)
    return best


def test_agrees_with_the_formula_on_scikit_image_hessians(rng):
    volume = dark_tubes(TUBES[:3]) + rng.normal(0, 0.1, SHAPE).astype(np.float32)
    sigmas = [1.5, 2.5, 3.5]
    ours = volumeChunks.vesselness(volume, sigmas)
    theirs = reference_vesselness(volume, sigmas)
    inner = (slice(8, -8),) * 3
    correlation = np.corrcoef(ours[inner].ravel(), theirs[inner].ravel())[0, 1]
    assert correlation >= 0.95


@pytest.fixture(scope="module")
def noisy():
    volume = dark_tubes(TUBES[:3])
    volume += np.random.default_rng(7).normal(0, 0.2, SHAPE).astype(np.float32)
    return volume[:30, :37, :41]


@pytest.mark.parametrize("gamma", [None, 0.3], ids=["gamma-default", "gamma-given"])
@pytest.mark.parametrize("directions", [False, True], ids=["response", "directions"])
def test_bits_do_not_depend_on_chunks_or_threads(noisy, monkeypatch, gamma, directions):
    call = dict(gamma=gamma, directions=directions, spacing=(1.0, 0.8, 1.2), mode="nearest")
    expected = volumeChunks.vesselness(noisy, [1.0, 2.0], **call)
    expected = list(expected) if directions else [expected]
    for tile_voxels, threads in ((700, 2), (5000, 8)):
        monkeypatch.setattr(VESSELNESS, "block_voxels", tile_voxels)
        got = volumeChunks.vesselness(noisy, [1.0, 2.0], threads=threads, **call)
        assert all(same_bits(a, b) for a, b in zip(got if directions else [got], expected))
    for chunks in ((30, 37, 41), (10, 12, 41), (7, 19, 9)):
        lazy = volumeChunks.vesselness(da.from_array(noisy, chunks=chunks), [1.0, 2.0], **call)
        got = da.compute(*lazy) if directions else [lazy.compute()]
        assert all(same_bits(a, b) for a, b in zip(got, expected))


@pytest.mark.parametrize("mode", ["reflect", "mirror", "wrap", "constant"])
def test_modes_on_dask_and_numpy_input(noisy, mode, monkeypatch):
    # NumPy input in slabs (each padded on its own, or with several scales
    # and the fast solver as views of one padded copy) against dask's blocks.
    for sigmas, solver in (([1.5], "exact"), ([1.0, 1.5], "fast")):
        lazy = volumeChunks.vesselness(da.from_array(noisy, chunks=(16, 20, 20)), sigmas,
                                       mode=mode, solver=solver)
        assert isinstance(lazy, da.Array)
        expected = lazy.compute()
        assert same_bits(volumeChunks.vesselness(noisy, sigmas, mode=mode, solver=solver),
                         expected)
        with monkeypatch.context() as patched:  # slabs of two planes
            patched.setattr(VESSELNESS, "block_voxels", 4000)
            patched.setattr(slabs, "SLAB_VOXELS_MIN", 1000)
            assert same_bits(volumeChunks.vesselness(noisy, sigmas, mode=mode, solver=solver,
                                                     threads=2), expected)


@pytest.mark.parametrize("arguments,error,message", [
    (dict(sigmas=[]), TypeError, "sigmas must be a number or a non-empty sequence"),
    (dict(sigmas=[1.0, 0.0]), ValueError, "sigmas must be positive and finite"),
    (dict(sigmas="big"), TypeError, "sigmas must be"),
    (dict(alpha=0.0), ValueError, "alpha must be positive and finite"),
    (dict(beta="half"), TypeError, "beta must be a number"),
    (dict(gamma=-1.0), ValueError, "gamma must be positive and finite"),
    (dict(mode="valid"), ValueError, "mode must be one of 'reflect'"),
    (dict(spacing=(1.0, 1.0)), TypeError, "spacing must be a number or a sequence of 3"),
    (dict(volume=np.zeros((8, 8))), ValueError, "volume must have 3 dimensions"),
], ids=["no-sigmas", "zero-sigma", "text-sigmas", "alpha", "beta", "gamma", "valid-mode",
        "spacing", "2-D"])
def test_bad_arguments_name_the_argument(arguments, error, message):
    call = dict(volume=np.zeros((8, 8, 8), np.float32), sigmas=[1.0])
    call.update(arguments)
    volume = call.pop("volume")
    sigmas = call.pop("sigmas")
    for data in (volume, da.from_array(volume)):
        with pytest.raises(error, match="volumeChunks.vesselness: " + message):
            volumeChunks.vesselness(data, sigmas, **call)


CPU_FEATURES_RUNNER = r"""
import hashlib, sys
import numpy as np
import volumeChunks
try:
    from numpy._core import _multiarray_umath as umath
except ImportError:
    from numpy.core import _multiarray_umath as umath
off = [f for f in sys.argv[1].split() if umath.__cpu_features__.get(f)]
assert not off, "NumPy still uses " + " ".join(off)
volume = np.load(sys.argv[2])
found = volumeChunks.vesselness(volume, [1.0, 2.0], directions=True, solver="exact")
print(hashlib.sha256(b"".join(np.ascontiguousarray(a).tobytes() for a in found)).hexdigest())
"""


def test_exact_bits_do_not_follow_numpys_cpu_dispatch(noisy, tmp_path):
    """The exact solver's vesselness in a process whose NumPy has its
    dispatched instruction sets (AVX2, AVX-512, ...) turned off by
    NPY_DISABLE_CPU_FEATURES: the same bits as here."""
    import hashlib
    import os
    import subprocess
    try:
        from numpy._core import _multiarray_umath as umath
    except ImportError:
        from numpy.core import _multiarray_umath as umath
    dispatched = [f for f in umath.__cpu_dispatch__ if umath.__cpu_features__.get(f)]
    if not dispatched:
        pytest.skip("this CPU has none of the instruction sets NumPy dispatches to")
    np.save(str(tmp_path / "volume.npy"), noisy)
    env = dict(os.environ, NPY_DISABLE_CPU_FEATURES=" ".join(dispatched))
    ran = subprocess.run([sys.executable, "-c", CPU_FEATURES_RUNNER, " ".join(dispatched),
                          str(tmp_path / "volume.npy")], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, universal_newlines=True, timeout=600)
    assert ran.returncode == 0, ran.stderr
    here = volumeChunks.vesselness(noisy, [1.0, 2.0], directions=True, solver="exact")
    expected = hashlib.sha256(b"".join(np.ascontiguousarray(a).tobytes() for a in here))
    assert ran.stdout.split()[-1] == expected.hexdigest()
