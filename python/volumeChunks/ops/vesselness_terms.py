"""The vesselness response from the Hessian's eigenvalues at one scale, and
its running maximum over the scales, in float32 element-wise operations of a
fixed order."""
import math
from typing import Any, List, Optional, Sequence, Tuple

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
        self.plate = np.float32(2.0 * alpha ** 2)
        self.blob = np.float32(2.0 * beta ** 2)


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


def by_magnitude(values: Sequence[np.ndarray]
                 ) -> Tuple[List[np.ndarray], List[np.ndarray], List[np.ndarray]]:
    """The eigenvalues A >= B >= C sorted by magnitude, |l1| <= |l2| <= |l3|:
    the magnitudes, the signed l2 and l3, and which of A, B, C is l1, as the
    masks (B is l1, C is l3): l1 is B, else A where C is l3, else C.

    As B lies between A and C, l3 is A or C (C on a tie), and l1 is the smaller
    in magnitude of B and the other one (B on a tie)."""
    a, b, c = values
    magnitude_a, magnitude_b, magnitude_c = np.abs(a), np.abs(b), np.abs(c)
    c_largest = magnitude_c >= magnitude_a
    l3 = np.where(c_largest, c, a)
    other = np.where(c_largest, a, c)
    magnitude_3 = np.maximum(magnitude_a, magnitude_c)
    magnitude_other = np.minimum(magnitude_a, magnitude_c)
    b_smallest = magnitude_b <= magnitude_other
    l2 = np.where(b_smallest, other, b)
    magnitudes = [np.minimum(magnitude_b, magnitude_other),
                  np.maximum(magnitude_b, magnitude_other), magnitude_3]
    return magnitudes, [l2, l3], [b_smallest, c_largest]


def scale_terms(eigen: Sequence[np.ndarray], measure: Measure,
                sigma: float) -> Tuple[np.ndarray, np.ndarray, List[np.ndarray]]:
    """From one tile's twelve eigen-results at one scale: the product of the
    plate and blob terms (zero where l2 and l3 lack the ridges' sign), S^2 of
    the sigma^2-scaled eigenvalues, and which eigenvector belongs to l1."""
    scale = np.float32(sigma * sigma)
    values = [v * scale for v in eigen[:3]]
    (a1, a2, a3), (l2, l3), which = by_magnitude(values)
    if measure.black_ridges:         # dark tubes: the intensity rises across them
        sign = (l2 > 0) & (l3 > 0)
    else:
        sign = (l2 < 0) & (l3 < 0)
    with np.errstate(divide="ignore", invalid="ignore"):
        ra = a2 / a3
        rb = a1 / np.sqrt(a2 * a3)
    terms = np.float32(1.0) - np.exp(-(ra * ra) / measure.plate)
    terms *= np.exp(-(rb * rb) / measure.blob)
    terms[~sign] = 0.0
    s2 = values[0] * values[0]
    s2 += values[1] * values[1]
    s2 += values[2] * values[2]
    return terms, s2, which


def response(terms: np.ndarray, s2: np.ndarray, divisor: np.float32) -> np.ndarray:
    """terms * (1 - exp(-S^2 / 2 gamma^2))."""
    structure = np.float32(1.0) - np.exp(-s2 / divisor)
    return terms * structure


def l1_vector(eigen: Sequence[np.ndarray], which: Sequence[np.ndarray]) -> List[np.ndarray]:
    """The (z, y, x) components of l1's unit eigenvector, from by_magnitude's masks."""
    b_smallest, c_largest = which
    return [np.where(b_smallest, eigen[6 + axis], np.where(c_largest, eigen[3 + axis],
                                                          eigen[9 + axis]))
            for axis in range(3)]


class Running(object):
    """The running maximum over scales, with the winning scale and direction,
    in the arrays given: the response, then the scale and the direction's
    (z, y, x) when directions are kept."""

    def __init__(self, arrays: Sequence[np.ndarray]) -> None:
        self.best = arrays[0]
        self.extra = list(arrays[1:])

    def update(self, where: Tuple[slice, ...], first: bool, value: np.ndarray, sigma: float,
               vector: Optional[Sequence[np.ndarray]]) -> None:
        """Voxels in where take this scale's value when it is larger than the
        best so far (the first scale always); ties keep the earlier scale."""
        best = self.best[where]
        mask = None if first else value > best
        np.copyto(best, value, where=True if mask is None else mask)
        if self.extra:
            parts = [np.float32(sigma)] + list(vector or [])  # type: List[Any]
            for target, part in zip(self.extra, parts):
                np.copyto(target[where], part, where=True if mask is None else mask)
