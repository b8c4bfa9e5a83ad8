"""Argument checks for the user functions.

Checks run before any work starts (for dask input, when the graph is built)
and raise TypeError or ValueError with messages naming the function and the
argument, what it was and what was expected.
"""
import math
import numbers
import os

import numpy as np

from .engine.boundaries import MODES, PADDING_MODES  # noqa: F401 (the functions check against both)
from .engine.graph import is_dask  # noqa: F401 (the functions tell NumPy from dask input)


def check_dtype(function, dtype):
    """The result dtype: float32 only, as the kernels write nothing else."""
    if np.dtype(dtype) != np.dtype(np.float32):
        raise TypeError("{}: dtype must be float32, got {}; the kernels write only float32 "
                        "results".format(function, np.dtype(dtype)))


def check_real(function, name, dtype):
    if np.dtype(dtype).kind not in "biuf":
        raise TypeError("{}: {} must hold real numbers, got dtype {}".format(
            function, name, np.dtype(dtype)))


def check_volume_shape(function, name, shape):
    if len(shape) != 3:
        raise ValueError("{}: {} must have 3 dimensions (z, y, x), got {} with shape {}".format(
            function, name, len(shape), tuple(shape)))


def numpy_volume(function, name, volume):
    """volume as a 3-D NumPy array of real numbers, not yet converted to float32."""
    volume = np.asarray(volume)
    check_volume_shape(function, name, volume.shape)
    check_real(function, name, volume.dtype)
    return volume


def dask_volume(function, name, volume):
    """volume as a 3-D dask array of real numbers."""
    import dask.array as da

    if not isinstance(volume, da.Array):
        volume = da.asarray(volume)
    check_volume_shape(function, name, volume.shape)
    check_real(function, name, volume.dtype)
    return volume


def element_array(function, element):
    """The structuring element as the C-contiguous float32 array the kernels read."""
    element = np.asarray(element)
    check_volume_shape(function, "element", element.shape)
    check_real(function, "element", element.dtype)
    if any(extent % 2 == 0 for extent in element.shape):
        raise ValueError("{}: element must have odd extents along z, y and x, got {}".format(
            function, " x ".join(str(extent) for extent in element.shape)))
    return np.ascontiguousarray(element, np.float32)


def variance_weights(function, element):
    """The centred variance's weights (a float32 element): finite and >= 0, with
    a positive sum; the module's formula takes any weights."""
    flat = element.reshape(-1)
    bad = flat[~(np.isfinite(flat) & (flat >= 0))]
    if bad.size:
        raise ValueError("{}: the weights must be finite and >= 0 for the centred variance, "
                         "got {} (formula 'module' takes any weights)".format(
                             function, float(bad[0])))
    if not np.any(flat > 0):
        raise ValueError("{}: the weights must have a positive sum for the centred variance, "
                         "got all 0".format(function))


def real_number(function, name, value):
    """A scalar real number (fill, cval) as float32, the dtype it is written in."""
    array = np.asarray(value)
    if array.ndim != 0 or array.dtype.kind not in "biuf":
        raise TypeError("{}: {} must be a real number, got {!r}".format(function, name, value))
    return np.float32(array[()])


def check_mode(function, mode, modes=MODES):
    if not isinstance(mode, str):
        raise TypeError("{}: mode must be a string, one of {}, got {!r}".format(
            function, ", ".join(repr(m) for m in modes), mode))
    if mode not in modes:
        raise ValueError("{}: mode must be one of {}, got {!r}".format(
            function, ", ".join(repr(m) for m in modes), mode))
    return mode


def thread_count(function, threads):
    """threads as a positive int; None means one per core."""
    if threads is None:
        if hasattr(os, "sched_getaffinity"):  # the cores this process may run on
            return len(os.sched_getaffinity(0))
        return os.cpu_count() or 1
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise TypeError("{}: threads must be a positive integer or None, got {!r}".format(
            function, threads))
    if threads < 1:
        raise ValueError("{}: threads must be at least 1, got {}".format(function, threads))
    return int(threads)


def per_axis(function, name, value):
    """Three positive finite floats (z, y, x), from one number or three."""
    values = np.asarray(value)
    if values.dtype.kind not in "iuf" or values.shape not in ((), (3,)):
        raise TypeError("{}: {} must be a number or a sequence of 3 numbers (z, y, x), "
                        "got {!r}".format(function, name, value))
    values = np.broadcast_to(values.astype(np.float64), (3,))
    if not np.all(np.isfinite(values) & (values > 0)):
        raise ValueError("{}: {} must be positive and finite along every axis, got {!r}".format(
            function, name, value))
    return tuple(float(v) for v in values)


# Voxel sizes outside these bounds come from a broken header or a typing
# slip; every length derived from them would overflow or vanish.
SMALLEST_STEP, LARGEST_STEP = 1e-12, 1e12


def voxel_size(function, spacing):
    """spacing as three floats (z, y, x), each from SMALLEST_STEP to LARGEST_STEP."""
    values = per_axis(function, "spacing", spacing)
    if not all(SMALLEST_STEP <= v <= LARGEST_STEP for v in values):
        raise ValueError("{}: spacing must be from {:g} to {:g} along every axis, got {!r}".format(
            function, SMALLEST_STEP, LARGEST_STEP, spacing))
    return values


def positive_number(function, name, value):
    """A positive finite real scalar as a float (alpha, beta, gamma, tau)."""
    if isinstance(value, (bool, np.bool_)) or np.asarray(value).dtype.kind not in "iuf" \
            or np.ndim(value) != 0:
        raise TypeError("{}: {} must be a number, got {!r}".format(function, name, value))
    value = float(value)
    if not (math.isfinite(value) and value > 0):
        raise ValueError("{}: {} must be positive and finite, got {!r}".format(
            function, name, value))
    return value


def non_negative_number(function, name, value):
    """positive_number, or 0."""
    return 0.0 if value == 0 and not isinstance(value, bool) else \
        positive_number(function, name, value)


# The eigen-solvers: the module's, and the kernels' own closed-form one.
SOLVERS = ("exact", "fast")


def check_solver(function, solver):
    """solver, one of SOLVERS, or a ValueError naming function."""
    if not isinstance(solver, str) or solver not in SOLVERS:
        raise ValueError("{}: solver must be 'exact' or 'fast', got {!r}".format(function, solver))
    return solver


def scales(function, sigmas):
    """sigmas as a list of positive finite floats (one number or a sequence)."""
    values = np.atleast_1d(np.asarray(sigmas))
    if values.ndim != 1 or values.size == 0 or values.dtype.kind not in "iuf":
        raise TypeError("{}: sigmas must be a number or a non-empty sequence of numbers, "
                        "got {!r}".format(function, sigmas))
    values = [float(s) for s in values]
    if not all(math.isfinite(s) and s > 0 for s in values):
        raise ValueError("{}: sigmas must be positive and finite, got {}".format(
            function, values))
    return values


def ridge_keywords(function, measures, measure, solver, sigmas, alpha, beta, gamma, tau,
                   gamma12, gamma23):
    """vesselness's keywords, checked in one go: the measure (one of
    measures) and its solver, the scales and the measures' constants."""
    if measure not in measures:
        raise ValueError("{}: measure must be 'frangi', 'sato' or 'jerman', got {!r}".format(
            function, measure))
    solver = check_solver(function, solver)
    if measure != "frangi" and solver != "fast":
        raise ValueError("{}: measure {!r} takes solver='fast'".format(function, measure))
    values = {"kind": measure, "solver": solver, "sigmas": scales(function, sigmas),
              "alpha": positive_number(function, "alpha", alpha),
              "beta": positive_number(function, "beta", beta),
              "gamma": None if gamma is None else positive_number(function, "gamma", gamma),
              "tau": positive_number(function, "tau", tau),
              "gamma12": non_negative_number(function, "gamma12", gamma12),
              "gamma23": non_negative_number(function, "gamma23", gamma23)}
    if values["tau"] > 1:
        raise ValueError("{}: tau must be in (0, 1], got {!r}".format(function, tau))
    return values


def gaussian_arguments(function, sigma, spacing, fill, truncate, largest_reach):
    """A Gaussian's (spacing, sigma, fill): the voxel size, sigma per axis
    reaching at most largest_reach voxels at truncate standard deviations,
    and the fill value."""
    spacing = voxel_size(function, spacing)
    sigma = per_axis(function, "sigma", sigma)
    for axis, (s, d) in enumerate(zip(sigma, spacing)):
        voxels = s / d
        if not truncate * voxels + 0.5 < largest_reach + 1:
            raise ValueError(
                "{}: sigma {:g} with spacing {:g} reaches {:g} voxels along {}; a Gaussian "
                "may reach at most {} voxels".format(function, s, d, truncate * voxels,
                                                     "zyx"[axis], largest_reach))
    return spacing, sigma, real_number(function, "fill", fill)
