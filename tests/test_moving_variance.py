"""variance: the moving weighted variance's worked values and edge cases."""
import numpy as np
import pytest

import volumeOps
from reference import same_values

S = -9.5  # what the output held before the call: voxels left untouched keep it
nan, inf = np.nan, np.inf
RAMP27 = np.arange(27, dtype=np.float32).reshape(3, 3, 3)
LINEAR = 25 * np.arange(5)[:, None, None] + 5 * np.arange(5)[:, None] + np.arange(5)


def centre(value, shape=(3, 3, 3)):
    """An output of S with `value` in the interior region of a 3x3x3 element."""
    out = np.full(shape, S, np.float32)
    out[tuple(slice(1, n - 1) for n in shape)] = value
    return out


def alternating():
    weights = np.array([1.0, -1.0] * 13 + [0.0], np.float32)
    return weights.reshape(3, 3, 3)


def zero_first_weight():
    weights = np.ones((3, 3, 3), np.float32)
    weights[0, 0, 0] = 0.0
    return weights


def inf_at_first():
    volume = RAMP27.copy()
    volume[0, 0, 0] = inf
    return volume


def line(*values):
    return np.array(values, np.float32).reshape(1, 1, -1)


def column(*values):
    return np.array(values, np.float32).reshape(1, -1, 1)


EDGE_CASES = [
    ("ones", RAMP27, np.ones((3, 3, 3)), centre(60.666668)),
    ("weight-2", RAMP27, np.full((3, 3, 3), 2.0), centre(290.33334)),
    ("weight-half-negative", RAMP27, np.full((3, 3, 3), 0.5), centre(-54.166668)),
    ("linear-volume", LINEAR, np.ones((3, 3, 3)), centre(434.0, (5, 5, 5))),
    ("weights-1-2-1-along-y", column(1, 2, 4), column(1, 2, 1), column(S, 3.1875, S)),
    ("single-weight-1", line(0, 1, 2, -3.5), np.ones((1, 1, 1)), line(0, 0, 0, 0)),
    ("single-weight-3", line(*range(8)), np.full((1, 1, 1), 3.0),
     line(0, 2, 8, 18, 32, 50, 72, 98)),
    ("order-of-operations", line(0.3, 0.7, 1.1), np.ones((1, 1, 3)), line(S, 0.10666672, S)),
    ("constant-3", np.full((4, 4, 5), 3.0), np.ones((3, 3, 3)), centre(0.0, (4, 4, 5))),
    ("constant-0.3-negative", np.full((3, 3, 3), 0.3), np.ones((3, 3, 3)), centre(-5.2981907e-08)),
    ("zero-weight-sum", RAMP27, alternating(), centre(-inf)),
    ("all-weights-zero", RAMP27, np.zeros((3, 3, 3)), centre(nan)),
    ("infinity-under-zero-weight", inf_at_first(), zero_first_weight(), centre(nan)),
    ("shorter-than-element", RAMP27[:2], np.ones((3, 3, 3)), np.full((2, 3, 3), S)),
    ("shorter-than-half-element", RAMP27[:, :1], np.ones((3, 5, 3)), np.full((3, 1, 3), S)),
]


@pytest.mark.parametrize("volume, element, expected",
                         [pytest.param(*case[1:], id=case[0]) for case in EDGE_CASES])
def test_edge_cases(volume, element, expected):
    output = np.full(np.shape(volume), S, np.float32)
    assert volumeOps.variance(np.ascontiguousarray(volume, np.float32), output,
                              np.asarray(element, np.float32)) is None
    assert same_values(output, expected)
