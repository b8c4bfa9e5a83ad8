"""average: the moving weighted mean, bit for bit, its window geometry and its edge cases."""
import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import volumeOps
from reference import (average_reference, same_bits, same_values, sequential_filter,
                       spread_floats)

ELEMENTS = [(1, 1, 1), (3, 3, 3), (5, 5, 5), (7, 7, 7), (1, 1, 7), (7, 1, 1), (1, 5, 1),
            (3, 5, 7), (7, 3, 1), (5, 1, 3)]


def shape_id(shape):
    return "x".join(str(n) for n in shape)


@pytest.mark.parametrize("element_shape", ELEMENTS, ids=shape_id)
def test_matches_the_sequential_loops_bit_for_bit(element_shape, spread):
    volume, element, output = spread((10, 12, 17)), spread(element_shape), spread((10, 12, 17))
    expected = average_reference(volume, element, output)
    volumeOps.average(volume, output, element)
    assert same_bits(output, expected)
    if element.size >= 27:
        # The data must tell summation orders apart, or equal bits would prove little:
        # the same windows summed backwards give other bits.
        backwards = average_reference(volume[::-1, ::-1, ::-1], element[::-1, ::-1, ::-1],
                                      output[::-1, ::-1, ::-1])[::-1, ::-1, ::-1]
        assert not same_bits(output, backwards)


odd = st.integers(0, 3).map(lambda half: 2 * half + 1)


@settings(max_examples=50, deadline=None)
@given(volume_shape=st.tuples(st.integers(0, 9), st.integers(0, 9), st.integers(0, 9)),
       element_shape=st.tuples(odd, odd, odd), seed=st.integers(0, 2 ** 32 - 1))
def test_any_shapes_match_the_sequential_loops(volume_shape, element_shape, seed):
    rng = np.random.default_rng(seed)
    volume, element = spread_floats(rng, volume_shape), spread_floats(rng, element_shape)
    output = spread_floats(rng, volume_shape)
    expected = average_reference(volume, element, output)
    volumeOps.average(volume, output, element)
    assert same_bits(output, expected)


S = -9.5  # what the output held before the call: voxels left untouched keep it
nan, inf = np.nan, np.inf


def ramp(shape):
    return np.arange(np.prod(shape), dtype=np.float32).reshape(shape)


def line(*values):
    return np.array(values, np.float32).reshape(1, 1, -1)


def spike():
    volume = np.zeros((5, 5, 5), np.float32)
    volume[2, 2, 2] = 27.0
    return volume


def interior_of(shape, values, half=(1, 1, 1)):
    """An output of S with `values` in the interior region of the given half-widths."""
    out = np.full(shape, S, np.float32)
    out[tuple(slice(h, n - h) for n, h in zip(shape, half))] = values
    return out


LINEAR = 25 * np.arange(5)[:, None, None] + 5 * np.arange(5)[:, None] + np.arange(5)

EDGE_CASES = [
    ("spike-spreads-evenly", spike(), np.ones((3, 3, 3)), interior_of((5, 5, 5), 1.0)),
    ("linear-volume-kept", LINEAR, np.ones((3, 3, 3)),
     interior_of((5, 5, 5), LINEAR[1:4, 1:4, 1:4])),
    ("element-not-mirrored", line(10, 20, 30, 40, 50), line(1, 0, 0), line(S, 10, 20, 30, S)),
    ("weights-1-2-1", line(0, 4, 8, 4, 0), line(1, 2, 1), line(S, 4, 6, 4, S)),
    ("single-weight-copies-but-negative-zero", line(-0.0, 1.5, -2.0, 0.0),
     np.ones((1, 1, 1)), line(0.0, 1.5, -2.0, 0.0)),
    ("element-as-long-as-volume", ramp((3, 2, 2)), np.ones((3, 1, 1)),
     np.array([[[S, S], [S, S]], [[4, 5], [6, 7]], [[S, S], [S, S]]], np.float32)),
    ("zero-weight-sum", line(1, 2, 3, 3, 3), line(1, -1, 0), line(S, -inf, -inf, nan, S)),
    ("zero-weight-sum-positive", line(-1, -2, -3, -3), line(1, -1, 0), line(S, inf, inf, S)),
    ("negative-zero-products-sum-to-positive-zero", np.full((3, 3, 3), -0.0),
     np.ones((3, 3, 3)), interior_of((3, 3, 3), 0.0)),
    ("infinity-under-zero-weight", line(inf, 1, 1), line(0, 1, 1), line(S, nan, S)),
    ("shorter-than-element", ramp((2, 5, 5)), np.ones((3, 3, 3)), np.full((2, 5, 5), S)),
    ("one-plane-element-three", ramp((1, 5, 5)), np.ones((3, 1, 1)), np.full((1, 5, 5), S)),
    ("shorter-than-half-element", ramp((1, 5, 5)), np.ones((5, 3, 3)), np.full((1, 5, 5), S)),
    ("empty-volume", np.zeros((0, 4, 4)), np.ones((3, 3, 3)), np.zeros((0, 4, 4))),
]


@pytest.mark.parametrize("volume, element, expected",
                         [pytest.param(*case[1:], id=case[0]) for case in EDGE_CASES])
def test_edge_cases(volume, element, expected):
    output = np.full(np.shape(volume), S, np.float32)
    assert volumeOps.average(np.asarray(volume, np.float32), output,
                             np.asarray(element, np.float32)) is None
    assert same_values(output, expected)


@pytest.mark.parametrize("element_shape", [(3, 3, 3), (1, 3, 5)], ids=["3x3x3", "1x3x5"])
def test_in_place_call_reads_the_values_already_written(element_shape, spread):
    volume, element = spread((5, 6, 7)), spread(element_shape)
    out_of_place = average_reference(volume, element, volume)
    in_place = volume.copy()
    volumeOps.average(in_place, in_place, element)
    expected = volume.copy()
    sequential_filter("mean", expected, element, expected)
    assert same_bits(in_place, expected)
    assert not same_bits(in_place, out_of_place)
