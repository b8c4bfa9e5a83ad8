"""Argument checks and chunk layouts for the chunked operations.

Checks run when the graph is built, before any block is computed, and raise
the same exception types as volumeOps with messages naming the argument.
"""
import numpy as np

import dask.array as da


def check_dtype(function, dtype):
    """The result dtype: float32 only, as volumeOps writes nothing else."""
    if np.dtype(dtype) != np.dtype(np.float32):
        raise TypeError("{}: dtype must be float32, got {}; volumeOps writes only float32 "
                        "results".format(function, np.dtype(dtype)))


def check_real(function, name, dtype):
    if np.dtype(dtype).kind not in "biuf":
        raise TypeError("{}: {} must hold real numbers, got dtype {}".format(
            function, name, np.dtype(dtype)))


def check_volume_shape(function, name, shape):
    if len(shape) != 3:
        raise ValueError("{}: {} must have 3 dimensions (z, y, x), got {} with shape {}".format(
            function, name, len(shape), tuple(shape)))


def dask_volume(function, name, volume):
    """volume as a 3-D dask array of real numbers."""
    if not isinstance(volume, da.Array):
        volume = da.asarray(volume)
    check_volume_shape(function, name, volume.shape)
    check_real(function, name, volume.dtype)
    return volume


def element_array(function, element):
    """The structuring element as the C-contiguous float32 array volumeOps reads."""
    element = np.asarray(element)
    check_volume_shape(function, "element", element.shape)
    check_real(function, "element", element.dtype)
    if any(extent % 2 == 0 for extent in element.shape):
        raise ValueError("{}: element must have odd extents along z, y and x, got {}".format(
            function, " x ".join(str(extent) for extent in element.shape)))
    return np.ascontiguousarray(element, np.float32)


def fill_value(function, fill):
    fill = np.asarray(fill)
    if fill.ndim != 0 or fill.dtype.kind not in "biuf":
        raise TypeError("{}: fill must be a real number, got {!r}".format(function, fill))
    return fill[()]


def merged_chunks(chunks, minimum):
    """Chunks along one axis, neighbours merged until each holds at least minimum."""
    merged = []
    pending = 0
    for chunk in chunks:
        pending += chunk
        if pending >= minimum:
            merged.append(pending)
            pending = 0
    if pending:
        if merged:
            merged[-1] += pending
        else:
            merged.append(pending)
    return tuple(merged)


def halo_chunks(function, volume, depth, rechunk):
    """volume with every block at least as deep as its halo along each axis.

    dask takes a block's halo from its neighbours only, so a thinner block
    would leave windows short of input.
    """
    chunks = tuple(merged_chunks(axis, h) if h else axis
                   for axis, h in zip(volume.chunks, depth))
    if chunks == volume.chunks:
        return volume
    if not rechunk:
        raise ValueError("{}: volume chunks {} have blocks thinner than the element's "
                         "half-extents {}; rechunk the volume or pass rechunk=True".format(
                             function, volume.chunks, tuple(depth)))
    return volume.rechunk(chunks)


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
