"""Both moving filters against the sequential loops, bit for bit: any element, any shape,
and in-place calls that read the values already written."""
import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import volumeOps
from reference import (average_reference, same_bits, sequential_filter, spread_floats,
                       variance_reference)

# (module function, NumPy reference, sequential kind, exponent range for in-place data)
FILTERS = {
    "average": (volumeOps.average, average_reference, "mean", (-12, 12)),
    # squares of large values would overflow once a window reads earlier results
    "variance": (volumeOps.variance, variance_reference, "variance", (-4, 4)),
}
ELEMENTS = [(1, 1, 1), (3, 3, 3), (5, 5, 5), (7, 7, 7), (1, 1, 7), (7, 1, 1), (1, 5, 1),
            (3, 5, 7), (7, 3, 1), (5, 1, 3)]


def shape_id(shape):
    return "x".join(str(n) for n in shape)


@pytest.mark.parametrize("element_shape", ELEMENTS, ids=shape_id)
@pytest.mark.parametrize("name", list(FILTERS))
def test_matches_the_sequential_loops_bit_for_bit(name, element_shape, spread):
    function, reference = FILTERS[name][:2]
    volume, element, output = spread((10, 12, 17)), spread(element_shape), spread((10, 12, 17))
    expected = reference(volume, element, output)
    function(volume, output, element)
    assert same_bits(output, expected)
    if element.size >= 27:
        # The data must tell summation orders apart, or equal bits would prove little:
        # the same windows summed backwards give other bits.
        backwards = reference(volume[::-1, ::-1, ::-1], element[::-1, ::-1, ::-1],
                              output[::-1, ::-1, ::-1])[::-1, ::-1, ::-1]
        assert not same_bits(output, backwards)


odd = st.integers(0, 3).map(lambda half: 2 * half + 1)


@pytest.mark.parametrize("name", list(FILTERS))
@settings(max_examples=50, deadline=None)
@given(volume_shape=st.tuples(st.integers(0, 9), st.integers(0, 9), st.integers(0, 9)),
       element_shape=st.tuples(odd, odd, odd), seed=st.integers(0, 2 ** 32 - 1))
def test_any_shapes_match_the_sequential_loops(name, volume_shape, element_shape, seed):
    function, reference = FILTERS[name][:2]
    rng = np.random.default_rng(seed)
    volume, element = spread_floats(rng, volume_shape), spread_floats(rng, element_shape)
    output = spread_floats(rng, volume_shape)
    expected = reference(volume, element, output)
    function(volume, output, element)
    assert same_bits(output, expected)


@pytest.mark.parametrize("element_shape", [(3, 3, 3), (1, 3, 5)], ids=["3x3x3", "1x3x5"])
@pytest.mark.parametrize("name", list(FILTERS))
def test_in_place_call_reads_the_values_already_written(name, element_shape, spread):
    function, reference, kind, (low, high) = FILTERS[name]
    volume, element = spread((5, 6, 7), low, high), spread(element_shape, low, high)
    out_of_place = reference(volume, element, volume)
    in_place = volume.copy()
    function(in_place, in_place, element)
    expected = volume.copy()
    sequential_filter(kind, expected, element, expected)
    assert same_bits(in_place, expected)
    assert not same_bits(in_place, out_of_place)
