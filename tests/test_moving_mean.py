"""average: the moving weighted mean's window geometry and its edge cases."""
import numpy as np
import pytest

import volumeOps
from reference import same_values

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
