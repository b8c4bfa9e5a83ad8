"""The constants of the vesselness measures, checked once per call, and the
default gamma from the first pass's largest S^2."""
import math
from typing import Any

import numpy as np

from . import gaussian


class Measure(object):
    """The constants of the response, checked once per call."""

    def __init__(self, function: str, sigmas: Any, black_ridges: bool, alpha: Any, beta: Any,
                 gamma: Any, spacing: Any) -> None:
        values = np.atleast_1d(np.asarray(sigmas))
        if values.ndim != 1 or values.size == 0 or values.dtype.kind not in "iuf":
            raise TypeError("{}: sigmas must be a number or a non-empty sequence of numbers, "
                            "got {!r}".format(function, sigmas))
        self.sigmas = [float(s) for s in values]
        if not all(math.isfinite(s) and s > 0 for s in self.sigmas):
            raise ValueError("{}: sigmas must be positive and finite, got {}".format(
                function, self.sigmas))
        self.plans = [gaussian.Plan(function, s, spacing, 0.0, True) for s in self.sigmas]
        self.halo = tuple(max(plan.halo[axis] for plan in self.plans) for axis in range(3))
        self.black_ridges = bool(black_ridges)
        self.plate = np.float32(2.0 * positive(function, "alpha", alpha) ** 2)
        self.blob = np.float32(2.0 * positive(function, "beta", beta) ** 2)
        self.gamma = None if gamma is None else positive(function, "gamma", gamma)


def positive(function: str, name: str, value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or np.asarray(value).dtype.kind not in "iuf" \
            or np.ndim(value) != 0:
        raise TypeError("{}: {} must be a number, got {!r}".format(function, name, value))
    value = float(value)
    if not (math.isfinite(value) and value > 0):
        raise ValueError("{}: {} must be positive and finite, got {!r}".format(
            function, name, value))
    return value


def structure_divisor(gamma: float) -> np.float32:
    """2 gamma^2, the divisor of S^2 in the structure term."""
    return np.float32(2.0 * gamma * gamma)


def default_gamma(largest_s2: float) -> float:
    """Half the largest S at one scale, from the largest S^2; 1 for a flat volume."""
    gamma = math.sqrt(float(largest_s2)) / 2.0
    return gamma if gamma > 0 else 1.0


def default_divisors(largest_s2: np.ndarray) -> np.ndarray:
    """2 gamma^2 for every scale, from each scale's largest S^2: the default
    gamma is half the largest S over all the scales, one constant, so that the
    sigma^2-scaled S still compares across the scales."""
    divisor = structure_divisor(default_gamma(max(float(v) for v in largest_s2)))
    return np.full(len(largest_s2), divisor, np.float32)
