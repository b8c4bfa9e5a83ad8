"""volumeChunks.variance's default formula: sum(w (v - m)^2) / sum(w) on offset
data against a float64 two-pass reference, its exact zeros and limits, its
weights, and its bits across threads and chunkings (the targets are in
test_dispatch.py)."""
import io
import sys

import numpy as np
import pytest

import dask.array as da

import volumeChunks
from reference import same_bits, variance_float64
from volumeChunks import _kernels
from volumeChunks.cli import entry as _cli


def ball(radius):
    z, y, x = np.indices((2 * radius + 1,) * 3) - radius
    return (z * z + y * y + x * x <= radius * radius).astype(np.float32)


def intensities(mean, noise, shape=(24, 26, 28), seed=0):
    """16-bit intensities: integers around mean, clipped to 0 .. 65535."""
    values = mean + noise * np.random.default_rng(seed).standard_normal(shape)
    return np.clip(np.round(values), 0, 65535).astype(np.float32)


def interior(result, element):
    return result[tuple(slice(m // 2, n - m // 2) for n, m in zip(result.shape, element.shape))]


# Box elements (every weight the same) take the separable sums.
ELEMENTS = {"box3": np.ones((3, 3, 3), np.float32), "ball2": ball(2),
            "box3x5x7": np.full((3, 5, 7), 0.5, np.float32),
            "weights": (np.arange(45, dtype=np.float32).reshape(3, 3, 5) % 7) / 4}


@pytest.mark.parametrize("element", ELEMENTS.values(), ids=list(ELEMENTS))
@pytest.mark.parametrize("mean, noise", [(30000, 1), (30000, 10), (60000, 1), (60000, 10)])
def test_offset_intensities_within_1e_5_of_the_variance_and_never_negative(mean, noise,
                                                                           element):
    volume = intensities(mean, noise)
    expected = variance_float64(volume, element)
    got = interior(volumeChunks.variance(volume, element, mode="valid"), element)
    assert np.all(got >= 0) and np.all(expected > 0)
    assert np.max(np.abs(got - expected) / expected) <= 1e-5
    # The fixture shows the module formula's fault that the default fixes.
    module = interior(volumeChunks.variance(volume, element, mode="valid", formula="module"),
                      element)
    assert np.max(np.abs(module - expected) / expected) > 1e-2


@pytest.mark.parametrize("value", [3.0, 0.3, 1e6, -7e20, 1e30, 3e38])
@pytest.mark.parametrize("element", ELEMENTS.values(), ids=list(ELEMENTS))
def test_constant_windows_give_exactly_zero(value, element):
    volume = np.full((7, 8, 9), value, np.float32)
    result = volumeChunks.variance(volume, element, mode="nearest")
    assert same_bits(result, np.zeros_like(result))  # +0.0, not -0.0 nor a tiny value


def test_values_near_1e30_that_differ_give_inf_beyond_float32():
    volume = np.full((5, 5, 5), 1e30, np.float32)
    volume[2, 2, 2] = 1.5e30
    result = volumeChunks.variance(volume, np.ones((3, 3, 3)), mode="valid")
    assert result[2, 2, 2] == np.inf
    assert variance_float64(volume, np.ones((3, 3, 3)))[0, 0, 0] > np.finfo(np.float32).max


def test_zero_weights_are_not_read_and_positive_ones_carry_nan():
    volume = intensities(30000, 10, (5, 5, 5))
    element = ball(1)
    expected = volumeChunks.variance(volume, element, mode="valid")
    for spot, value in (((1, 1, 1), np.nan), ((3, 1, 3), np.inf)):
        changed = volume.copy()
        changed[spot] = value                  # under a corner of (2, 2, 2)'s ball: weight 0
        with pytest.warns(RuntimeWarning, match="non-finite"):
            got = volumeChunks.variance(changed, element, mode="valid")
        assert same_bits(got[2, 2, 2], expected[2, 2, 2])
        assert np.isnan(got[spot])             # the centre of its own window: weight 1


def test_shift_off_the_centre_on_a_ring_element():
    """A ring (zero centre) shifts by its first largest weight; the window's
    centre value, far from the rest, then does not count."""
    ring = np.ones((3, 3, 3), np.float32)
    ring[1, 1, 1] = 0
    volume = intensities(60000, 1, (9, 10, 11))
    volume[4, 5, 5] = 0
    expected = variance_float64(volume, ring)
    got = interior(volumeChunks.variance(volume, ring, mode="valid"), ring)
    assert np.max(np.abs(got - expected) / expected) <= 1e-5


@pytest.mark.parametrize("element", [ball(2), np.ones((5, 3, 5), np.float32)],
                         ids=["ball2", "box-separable"])
def test_same_bits_over_threads_chunkings_and_the_whole_volume_kernel(element):
    volume = intensities(60000, 10, (21, 19, 23))
    whole = np.full(volume.shape, np.nan, np.float32)
    _kernels.variance_centred(volume, whole, element)
    results = [volumeChunks.variance(volume, element, mode="valid", threads=t) for t in (1, 3)]
    results += [volumeChunks.variance(da.from_array(volume, chunks=c), element, mode="valid")
                .compute(scheduler="threads") for c in ((5, 19, 23), (7, 4, 9), (2, 2, 2))]
    assert all(same_bits(result, whole) for result in results)


BAD_WEIGHTS = [
    ("negative", np.array([[[1.0, -0.5, 1.0]]]), "be finite and >= 0 for the centred variance, "
                                                 "got -0.5"),
    ("nan", np.array([[[1.0, np.nan, 1.0]]]), "be finite and >= 0 for the centred variance, got nan"),
    ("inf", np.array([[[1.0, 1.0, np.inf]]]), "be finite and >= 0 for the centred variance, got inf"),
    ("all-zero", np.zeros((1, 1, 3)), "have a positive sum for the centred variance, got all 0"),
]


@pytest.mark.parametrize("element, text", [pytest.param(*c[1:], id=c[0]) for c in BAD_WEIGHTS])
def test_weights_outside_its_domain_are_refused_before_any_work(element, text):
    volume = np.ones((4, 4, 4), np.float32)
    with pytest.raises(ValueError, match="^volumeChunks.variance: the weights must " + text):
        volumeChunks.variance(da.from_array(volume, chunks=2), element)
    with pytest.raises(ValueError, match="^variance_centred: the weights must"):
        _kernels.variance_centred(volume, np.empty_like(volume), element.astype(np.float32))
    # The module's formula takes them.
    volumeChunks.variance(volume, element, formula="module")


def test_unknown_formula_names_the_known_ones():
    with pytest.raises(ValueError,
                       match="formula must be one of 'centred', 'module', got 'two-pass'"):
        volumeChunks.variance(np.ones((3, 3, 3)), np.ones((1, 1, 1)), formula="two-pass")


@pytest.mark.skipif(sys.version_info < (3, 7),
                    reason="the command line and its file formats need CPython 3.7 or later")
def test_command_line_formulas_and_refused_weights(tmp_path):
    volume = intensities(30000, 10, (12, 12, 12))
    np.save(str(tmp_path / "in.npy"), volume)
    np.save(str(tmp_path / "negative.npy"), -np.ones((3, 3, 3), np.float32))

    def volumeops(*argv):
        err = io.StringIO()
        status = _cli.main([str(arg) for arg in argv] + ["--quiet"], stdout=io.StringIO(),
                           stderr=err)
        return status, err.getvalue()

    for formula, extra in (("centred", []), ("module", ["--formula", "module"])):
        out = tmp_path / (formula + ".npy")
        status, _ = volumeops("variance", tmp_path / "in.npy", out, "--element", "ball:2", *extra)
        assert status == 0
        expected = volumeChunks.variance(volume, ball(2), formula=formula)
        assert same_bits(np.load(str(out)), expected)
    status, err = volumeops("variance", tmp_path / "in.npy", tmp_path / "bad.npy",
                            "--element", tmp_path / "negative.npy")
    assert status == 2 and len(err.strip().splitlines()) == 1
    assert "weights must be finite and >= 0" in err and not (tmp_path / "bad.npy").exists()


def test_box_calls_sharing_memory_or_unaligned_give_the_separate_arrays_bits():
    """The separable sums read planes after writing earlier ones: an output
    that is the input, or arrays at odd byte offsets, take copies."""
    volume = intensities(30000, 10, (7, 8, 21))
    element = np.full((3, 5, 3), 2.0, np.float32)
    expected = volume.copy()
    _kernels.variance_centred(volume, expected, element)
    shared = volume.copy()
    _kernels.variance_centred(shared, shared, element)
    assert same_bits(shared, expected)
    raw = bytearray(2 * volume.nbytes + 1)
    unaligned_in = np.ndarray(volume.shape, np.float32, raw, offset=1)
    unaligned_out = np.ndarray(volume.shape, np.float32, raw, offset=1 + volume.nbytes)
    unaligned_in[...], unaligned_out[...] = volume, volume
    _kernels.variance_centred(unaligned_in, unaligned_out, element)
    assert same_bits(unaligned_out, expected)
