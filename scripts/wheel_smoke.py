"""Smoke test of an installed wheel, run from outside the source tree by
scripts/wheels.sh: the module imports from site-packages, the three operations
give small known results, and the companion computes on a NumPy array and, once
dask is installed, on a dask array. With --bare, dask must be absent: the
companion imports and computes without it, as a plain `pip install` leaves it.
Prints one line and exits 0, or fails on the first wrong result.
"""
import importlib.util
import os
import sys

import numpy as np

import volumeOps


def bits(array):
    return np.ascontiguousarray(array, np.float32).view(np.uint32)


def check(name, got, expected):
    got = np.asarray(got, np.float32)
    expected = np.asarray(expected, np.float32)
    if got.shape != expected.shape or not np.array_equal(bits(got), bits(expected)):
        sys.exit("wheel smoke test: {} gave {}, expected {}".format(name, got.tolist(),
                                                                   expected.tolist()))


def moving_filters():
    # Weights (1, -1, 0) sum to +0.0: -inf where the window's sum is negative, NaN where it is 0.
    volume = np.array([1, 2, 3, 3, 3], np.float32).reshape(1, 1, 5)
    element = np.array([1, -1, 0], np.float32).reshape(1, 1, 3)
    out = np.full(volume.shape, 7, np.float32)
    volumeOps.average(volume, out, element)
    if not (out[0, 0, 1] == -np.inf and out[0, 0, 2] == -np.inf and np.isnan(out[0, 0, 3])):
        sys.exit("wheel smoke test: average gave {}".format(out.ravel().tolist()))
    check("average's border", out[0, 0, [0, 4]], [7, 7])

    # Windows (1, 2, 3) and (2, 3, 4) with unit weights: means 2 and 3, variances
    # (14 - 36/3)/3 and (29 - 81/3)/3, each operation rounded to float32.
    volume = np.array([1, 2, 3, 4], np.float32).reshape(1, 1, 4)
    element = np.ones((1, 1, 3), np.float32)
    out = np.zeros(volume.shape, np.float32)
    volumeOps.average(volume, out, element)
    check("average", out.ravel(), [0, 2, 3, 0])
    volumeOps.variance(volume, out, element)
    three = np.float32(3)
    check("variance", out.ravel(), [0, np.float32(2) / three, np.float32(2) / three, 0])


def hessian():
    # diag(1, 3, 2) in (z, y, x): eigenvalues 3 > 2 > 1 along y, x and z; the
    # upper triangle (hzy, hzx, hyx) is never read.
    shape = (1, 1, 2)
    zero = np.zeros(shape, np.float32)
    nan = np.full(shape, np.nan, np.float32)
    hzz, hyy, hxx = (np.full(shape, v, np.float32) for v in (1, 3, 2))
    outputs = [np.zeros(shape, np.float32) for _ in range(12)]
    volumeOps.hessian(hzz, nan, nan, zero, hyy, nan, zero, zero, hxx, *outputs)
    check("hessian values", [o[0, 0, 0] for o in outputs[:3]], [3, 2, 1])
    check("hessian vectors", [abs(o[0, 0, 1]) for o in outputs[3:]],
          [0, 1, 0, 0, 0, 1, 1, 0, 0])


def companion_on_numpy():
    import volumeChunks

    rng = np.random.default_rng(1)
    volume = rng.standard_normal((9, 8, 10)).astype(np.float32)
    element = rng.random((3, 3, 3)).astype(np.float32)
    whole = np.zeros_like(volume)
    volumeOps.average(volume, whole, element)
    interior = (slice(1, -1),) * 3
    check("volumeChunks.average on NumPy", volumeChunks.average(volume, element)[interior],
          whole[interior])
    if "dask" in sys.modules:
        sys.exit("wheel smoke test: import volumeChunks and a NumPy call imported dask")


def companion_on_dask():
    import dask.array as da
    import volumeChunks

    rng = np.random.default_rng(0)
    volume = rng.standard_normal((12, 10, 11)).astype(np.float32)
    element = rng.random((3, 3, 3)).astype(np.float32)
    whole = np.zeros_like(volume)
    volumeOps.average(volume, whole, element)
    lazy = volumeChunks.average(da.from_array(volume, chunks=(5, 6, 7)), element)
    if not isinstance(lazy, da.Array):
        sys.exit("wheel smoke test: volumeChunks.average returned {}".format(type(lazy)))
    interior = (slice(1, -1),) * 3
    check("volumeChunks.average on dask", lazy.compute()[interior], whole[interior])


def main():
    source = os.path.dirname(os.path.abspath(volumeOps.__file__))
    if "site-packages" not in source:
        sys.exit("wheel smoke test: volumeOps was imported from {}, not site-packages".format(source))
    bare = sys.argv[1:] == ["--bare"]
    if bare and importlib.util.find_spec("dask") is not None:
        sys.exit("wheel smoke test: --bare, but dask is installed")
    moving_filters()
    hessian()
    companion_on_numpy()
    if not bare:
        companion_on_dask()
    print("wheel smoke test passed: CPython {}, volumeOps from {}{}".format(
        ".".join(map(str, sys.version_info[:3])), source, ", without dask" if bare else ""))


if __name__ == "__main__":
    main()
