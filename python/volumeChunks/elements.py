"""Structuring elements for the moving filters, shared by the functions, the
command line, the demo and the viewer plugin: balls, boxes, and the
``ball:R`` / ``box:R`` / ``box:RZ,RY,RX`` text that names them."""
import math
import numbers
from typing import Optional, Sequence, Union

import numpy as np

__all__ = ["ball", "box", "parse", "TEXT_FORMS"]

TEXT_FORMS = "ball:R (R >= 0), box:R or box:RZ,RY,RX (whole numbers >= 0)"
# Larger elements would not fit any volume the module can hold in memory.
LARGEST_RADIUS = 1000


def ball(radius: float, weights: str = "uniform", sigma: Optional[float] = None) -> np.ndarray:
    """The voxels within ``radius`` of the centre: offsets with d^2 <= radius^2.

    Parameters
    ----------
    radius : float
        The ball's radius in voxels, >= 0; the element has extents
        2 floor(radius) + 1.
    weights : {"uniform", "gaussian"}
        "uniform" gives 1 inside the ball; "gaussian" gives exp(-d^2 / 2 sigma^2)
        there. Both give 0 outside it.
    sigma : float, optional
        The Gaussian's standard deviation in voxels; radius / 2 (at least 0.5)
        by default.

    Returns
    -------
    numpy.ndarray
        float32, C-contiguous, of odd cubic shape. The Gaussian weights are
        computed by the C library's exp, not NumPy's, so that they have the
        same bits on every CPU.

    Examples
    --------
    >>> import volumeChunks.elements as elements
    >>> int(elements.ball(1).sum()), elements.ball(2).shape
    (7, (5, 5, 5))
    """
    radius = _radius(radius)
    reach = int(math.floor(radius))
    offsets = np.arange(-reach, reach + 1, dtype=np.int64)
    d2 = offsets[:, None, None] ** 2 + offsets[None, :, None] ** 2 + offsets[None, None, :] ** 2
    inside = d2 <= radius * radius
    if weights == "uniform":
        return inside.astype(np.float32)
    if weights != "gaussian":
        raise ValueError("ball: weights must be 'uniform' or 'gaussian', got {!r}".format(weights))
    sigma = max(radius / 2.0, 0.5) if sigma is None else float(sigma)
    if not (math.isfinite(sigma) and sigma > 0):
        raise ValueError("ball: sigma must be positive and finite, got {!r}".format(sigma))
    # Few distinct squared distances: one exp per distance.
    table = {int(v): np.float32(math.exp(-v / (2.0 * sigma * sigma))) for v in np.unique(d2)}
    element = np.zeros(d2.shape, np.float32)
    for value, weight in table.items():
        element[(d2 == value) & inside] = weight
    return element


def box(radius: Union[int, Sequence[int]]) -> np.ndarray:
    """Ones of extents 2 r + 1, from one radius or three (z, y, x).

    Examples
    --------
    >>> import volumeChunks.elements as elements
    >>> elements.box(1).shape, elements.box((0, 1, 2)).shape
    ((3, 3, 3), (1, 3, 5))
    """
    radii = list(radius) if isinstance(radius, (tuple, list)) else [radius] * 3
    if len(radii) != 3 or not all(isinstance(r, numbers.Integral) and not isinstance(r, bool)
                                  and 0 <= r < LARGEST_RADIUS for r in radii):
        raise ValueError("box: radius must be a whole number >= 0 or three of them (z, y, x), "
                         "got {!r}".format(radius))
    return np.ones(tuple(2 * int(r) + 1 for r in radii), np.float32)


def parse(text: str) -> np.ndarray:
    """The element named by ``ball:R``, ``box:R`` or ``box:RZ,RY,RX``.

    Raises ValueError naming the forms accepted when text is none of them.

    Examples
    --------
    >>> import volumeChunks.elements as elements
    >>> elements.parse("box:0,1,2").shape, elements.parse("ball:1.5").shape
    ((1, 3, 5), (3, 3, 3))
    """
    kind, colon, size = str(text).partition(":")
    try:
        if colon and kind == "ball":
            return ball(float(size))
        if colon and kind == "box":
            radii = [int(part) for part in size.split(",")]
            if len(radii) in (1, 3):
                return box(radii * 3 if len(radii) == 1 else radii)
    except ValueError:
        pass
    raise ValueError("expected {}, got {!r}".format(TEXT_FORMS, text))


def _radius(radius: float) -> float:
    if isinstance(radius, bool) or not isinstance(radius, numbers.Real):
        raise TypeError("ball: radius must be a number, got {!r}".format(radius))
    radius = float(radius)
    if not (0 <= radius < LARGEST_RADIUS):
        raise ValueError("ball: radius must be >= 0 and below {}, got {!r}".format(
            LARGEST_RADIUS, radius))
    return radius
