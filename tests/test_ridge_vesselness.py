"""vesselness with the fast solver and the three measures: phantoms (tubes of
several radii and directions, a Y junction, a plate, a blob), agreement with
the exact path, and bits that depend on neither chunks, threads nor NumPy's
CPU dispatch.
"""
import os
import subprocess
import sys

import numpy as np
import pytest

from reference import same_bits

pytestmark = pytest.mark.skipif(sys.version_info < (3, 7),
                                reason="the companion package needs CPython 3.7 or later")

MEASURES = ["frangi", "sato", "jerman"]
N = 40


def vesselness(volume, sigmas, **options):
    import volumeChunks
    return volumeChunks.vesselness(volume, sigmas, solver="fast", directions=True, **options)


def tube(radius, direction, centre=(N / 2,) * 3):
    """A bright Gaussian tube of the given radius through centre along direction."""
    grid = np.stack(np.mgrid[:N, :N, :N], -1) - np.asarray(centre)
    d = np.asarray(direction, float) / np.linalg.norm(direction)
    across = grid - (grid @ d)[..., None] * d
    return np.exp(-(across ** 2).sum(-1) / (2 * radius ** 2)).astype(np.float32)


@pytest.mark.parametrize("measure", MEASURES)
@pytest.mark.parametrize("radius, direction", [(1.0, (1, 0, 0)), (2.0, (0, 1, 1)),
                                               (3.0, (1, 1, 1))],
                         ids=["r1-z", "r2-yx", "r3-diagonal"])
def test_a_tube_is_found_along_its_axis_at_its_scale(measure, radius, direction):
    found = vesselness(tube(radius, direction), [1.0, 2.0, 3.0], black_ridges=False,
                       measure=measure)
    c = N // 2
    assert found.vesselness[c, c, c] > 0.2
    d = np.array([float(v[c, c, c]) for v in found[2:]])
    axis = np.asarray(direction, float) / np.linalg.norm(direction)
    assert abs(d @ axis) > 0.999
    # The scale follows the radius (the table below).
    assert abs(found.sigma[c, c, c] - radius) <= 0.25 * radius
    # Dark tubes are not bright ones.
    dark = vesselness(-tube(radius, direction), [1.0, 2.0, 3.0], black_ridges=False,
                      measure=measure)
    assert dark.vesselness[c, c, c] == 0


SIGMAS = [0.5 + 0.25 * k for k in range(31)]  # 0.5 .. 8


def straight_tube(radius, size=48, length=6):
    """A bright Gaussian tube (profile of standard deviation radius) along z,
    on its axis at the centre of the y, x plane."""
    y, x = np.mgrid[:size, :size].astype(np.float64) - size // 2
    profile = np.exp(-(y * y + x * x) / (2 * radius ** 2)).astype(np.float32)
    return np.broadcast_to(profile, (length, size, size)).copy()


@pytest.mark.parametrize("measure", MEASURES)
@pytest.mark.parametrize("radius", [1.0, 1.5, 2.0, 3.0, 4.0, 5.0])
def test_the_best_scale_is_the_tubes_radius(measure, radius):
    """The sigma^2-scaled Hessian of a Gaussian tube of standard deviation r
    is largest at sigma = r on its axis; Frangi's default gamma, one constant
    over all the scales, keeps that, and so does Sato's measure; Jerman's,
    1 at every scale there, takes of those the scale with the largest scaled
    l2. On the axis the best sigma is r (to the step of the scales); over the
    tube's core (within r/2 of the axis) its median is within 25% of r."""
    found = vesselness(straight_tube(radius), SIGMAS, black_ridges=False, measure=measure,
                       mode="nearest")
    size = found.sigma.shape[1]
    y, x = np.mgrid[:size, :size] - size // 2
    core = np.sqrt(y * y + x * x) <= radius / 2
    sigma = found.sigma[found.sigma.shape[0] // 2]
    assert abs(sigma[size // 2, size // 2] - radius) <= 0.125
    assert abs(np.median(sigma[core]) - radius) <= 0.25 * radius


@pytest.mark.parametrize("measure", MEASURES)
def test_a_y_junction_keeps_each_branch_direction(measure):
    c = N // 2
    stem = tube(1.5, (1, 0, 0), (c, c, c)) * (np.arange(N) < c)[:, None, None]
    left = tube(1.5, (1, 1, 0), (c, c, c)) * (np.arange(N) >= c)[:, None, None]
    right = tube(1.5, (1, -1, 0), (c, c, c)) * (np.arange(N) >= c)[:, None, None]
    found = vesselness(np.maximum(stem, np.maximum(left, right)), [1.0, 2.0], black_ridges=False,
                       measure=measure)
    for point, axis in (((8, c, c), (1, 0, 0)), ((c + 8, c + 8, c), (1, 1, 0)),
                        ((c + 8, c - 8, c), (1, -1, 0))):
        d = np.array([float(v[point]) for v in found[2:]])
        assert found.vesselness[point] > 0.1
        assert abs(d @ np.asarray(axis) / np.linalg.norm(axis)) > 0.99


@pytest.mark.parametrize("measure", MEASURES)
def test_plates_and_blobs_answer_far_less_than_tubes(measure):
    # Jerman's measure is 1 wherever l2 >= l_rho / 2, blobs included: only its
    # plate is checked.
    c = N // 2
    grid = np.mgrid[:N, :N, :N].astype(np.float32) - c
    plate = np.exp(-grid[0] ** 2 / 4.0)
    blob = np.exp(-(grid ** 2).sum(0) / 4.0)
    line = vesselness(tube(1.5, (1, 0, 0)), [1.0, 2.0], black_ridges=False, measure=measure)
    for shape in (plate,) if measure == "jerman" else (plate, blob):
        other = vesselness(shape, [1.0, 2.0], black_ridges=False, measure=measure)
        assert other.vesselness[c, c, c] < 0.2 * line.vesselness[c, c, c]


def test_fast_frangi_is_within_float32_rounding_of_the_exact_path(rng):
    import volumeChunks
    volume = rng.random((24, 25, 26), dtype=np.float32)
    exact = volumeChunks.vesselness(volume, [1, 2], directions=True)
    fast = vesselness(volume, [1, 2])
    assert np.abs(exact.vesselness - fast.vesselness).max() < 1e-6
    assert (exact.sigma == fast.sigma).mean() > 0.999


@pytest.mark.parametrize("options, message", [
    ({"measure": "hessian"}, "measure must be 'frangi', 'sato' or 'jerman', got 'hessian'"),
    ({"solver": "quick"}, "solver must be 'exact' or 'fast', got 'quick'"),
    ({"measure": "sato", "solver": "exact"}, "measure 'sato' takes solver='fast'"),
    ({"tau": 1.5}, "tau must be in (0, 1], got 1.5"),
    ({"gamma12": -1.0}, "gamma12 must be positive and finite"),
])
def test_bad_keywords_are_refused(options, message):
    import volumeChunks
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")
                       .replace("[", r"\[")):
        volumeChunks.vesselness(np.zeros((8, 8, 8), np.float32), [1.0], **options)


@pytest.mark.parametrize("measure", ["frangi", "jerman"])
@pytest.mark.parametrize("black_ridges", [True, False], ids=["black", "bright"])
def test_the_response_alone_has_the_bits_it_has_beside_the_directions(measure, black_ridges):
    # Without directions, voxels whose pair sums rule out a response are set
    # aside before the solver and the rest analysed packed together; with
    # directions every voxel is analysed in place.
    import volumeChunks
    volume = tube(2.0, (0, 1, 1)) - tube(1.0, (1, 0, 0), centre=(N / 2, N / 3, N / 2))
    volume += 0.05 * np.random.default_rng(9).standard_normal(volume.shape).astype(np.float32)
    volume[5, 7, 9], volume[30, 20, 11] = np.nan, np.inf
    volume[12:16, 12:16, 12:16] = 0.0  # flat: traces of exactly 0
    options = dict(measure=measure, black_ridges=black_ridges, solver="fast")
    with pytest.warns(RuntimeWarning, match="2 non-finite voxels"):
        alone = volumeChunks.vesselness(volume, [1.0, 2.0, 3.0], **options)
        beside = volumeChunks.vesselness(volume, [1.0, 2.0, 3.0], directions=True, **options)
    assert same_bits(alone, beside.vesselness)
    assert 0 < np.count_nonzero(alone > 0) < alone.size and np.isnan(alone).any()


BITS = r"""
import sys
import numpy as np
import volumeChunks
volume = np.random.default_rng(5).random((60, 31, 33), dtype=np.float32)
parts = []
for measure in ("frangi", "sato", "jerman"):
    found = volumeChunks.vesselness(volume, [1.0, 2.0], measure=measure, solver="fast",
                                    directions=True, threads=int(sys.argv[2]))
    parts += list(found)
np.save(sys.argv[1], np.stack(parts))
"""


def test_bits_do_not_depend_on_threads_chunks_or_numpys_dispatch(tmp_path):
    import dask.array as da
    import volumeChunks
    results = []
    for features, threads in (("", 2), ("X86_V3 X86_V4 AVX512_ICL AVX512_SPR AVX2 FMA3", 1)):
        env = dict(os.environ, NPY_DISABLE_CPU_FEATURES=features)
        path = str(tmp_path / "bits-{}.npy".format(threads))
        subprocess.run([sys.executable, "-c", BITS, path, str(threads)], env=env, check=True)
        results.append(np.load(path))
    assert same_bits(results[0], results[1])
    # NumPy input runs Frangi and Jerman a scale at a time, in slabs (two
    # with two threads), each keeping its smoothed box between its passes;
    # dask input runs both passes on each block.
    volume = np.random.default_rng(5).random((60, 31, 33), dtype=np.float32)
    for measure, first in (("frangi", 0), ("jerman", 10)):
        lazy = volumeChunks.vesselness(da.from_array(volume, chunks=(11, 16, 33)), [1.0, 2.0],
                                       measure=measure, solver="fast", directions=True)
        assert same_bits(np.stack([part.compute() for part in lazy]),
                         results[0][first:first + 5]), measure
