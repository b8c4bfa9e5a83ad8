"""The constants of the vesselness measures, checked once per call, and the
default gamma from the first pass's largest S^2."""
import math
from typing import Any, Optional, Sequence

import numpy as np

from . import gaussian


class Measure(object):
    """The constants of the response, from the call's checked keywords
    (checks.ridge_keywords)."""

    def __init__(self, function: str, sigmas: Sequence[float], black_ridges: bool,
                 alpha: float, beta: float, gamma: Optional[float], spacing: Any) -> None:
        self.sigmas = list(sigmas)
        self.plans = [gaussian.Plan(function, s, spacing, 0.0, True) for s in self.sigmas]
        self.halo = tuple(max(plan.halo[axis] for plan in self.plans) for axis in range(3))
        self.black_ridges = bool(black_ridges)
        self.alpha, self.beta, self.gamma = alpha, beta, gamma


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
