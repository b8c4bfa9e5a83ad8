"""volumeChunks.hessian_eigen: Gaussian smoothing, second differences and the
eigen-solver, on NumPy and dask input, with the same bits for any chunking."""
import sys

import numpy as np
import pytest

pytestmark = pytest.mark.skipif(sys.version_info < (3, 7),
                                reason="hessian_eigen is for the current CPython only")

da = pytest.importorskip("dask.array")
ndimage = pytest.importorskip("scipy.ndimage")

import volumeChunks  # noqa: E402
from volumeChunks.ops import gaussian  # noqa: E402
from volumeChunks.ops.hessian_eigen import HESSIAN_EIGEN  # noqa: E402
import reference  # noqa: E402
from reference import same_bits  # noqa: E402

MODES = ["valid", "reflect", "nearest", "mirror", "wrap", "constant"]
# scipy.ndimage's mode names -> numpy.pad's.
NUMPY_PAD = {"reflect": "symmetric", "nearest": "edge", "mirror": "reflect",
             "wrap": "wrap", "constant": "constant"}


def all_same_bits(first, second):
    return len(first) == len(second) and all(same_bits(a, b) for a, b in zip(first, second))


@pytest.fixture
def volume(rng):
    return rng.standard_normal((23, 26, 29)).astype(np.float32)


def quadratic(matrix, shape, spacing):
    """f(p) = p^T M p / 2 at physical positions p about the volume's centre."""
    axes = [(np.arange(n) - n // 2) * d for n, d in zip(shape, spacing)]
    p = np.meshgrid(*axes, indexing="ij")
    return sum(0.5 * matrix[i, j] * p[i] * p[j] for i in range(3) for j in range(3)).astype(
        np.float32)


@pytest.mark.parametrize("spacing", [(1, 1, 1), (2.0, 1.0, 0.5)], ids=["isotropic", "anisotropic"])
@pytest.mark.parametrize("matrix", [
    [[2, 0, 0], [0, -1, 0], [0, 0, 0.5]],
    [[1, 0.5, 0], [0.5, 2, -0.25], [0, -0.25, -1]],
    [[0.3, -0.2, 0.4], [-0.2, -0.6, 0.1], [0.4, 0.1, 0.9]],
], ids=["diagonal", "banded", "full"])
def test_quadratic_field_gives_its_hessian(matrix, spacing):
    matrix = np.array(matrix, np.float64)
    shape = (15, 21, 29)
    field = quadratic(matrix, shape, spacing)
    eigen = volumeChunks.hessian_eigen(field, 1.0, spacing=spacing, mode="valid")
    values, vectors = np.linalg.eigh(matrix)          # ascending
    centre = tuple(n // 2 for n in shape)
    got = [eigen[i][centre] for i in range(3)]
    np.testing.assert_allclose(got, values[::-1], atol=2e-3)
    for label, column in zip("ABC", (2, 1, 0)):
        vector = np.array([getattr(eigen, "val" + label + axis)[centre] for axis in "zyx"])
        assert abs(float(vector @ vectors[:, column])) == pytest.approx(1.0, abs=1e-3)
    # Away from the border the whole interior sees the same matrix.
    interior = eigen.valA[np.isfinite(eigen.valA)]
    np.testing.assert_allclose(interior, values[2], atol=2e-3)


@pytest.mark.parametrize("axes", [(1, 2), (0, 1), (0, 2)])
def test_rotation_by_90_degrees_permutes_the_results(volume, axes):
    eigen = volumeChunks.hessian_eigen(volume, 1.2, mode="wrap")
    turned = volumeChunks.hessian_eigen(np.rot90(volume, axes=axes), 1.2, mode="wrap")

    def rotate(array):
        return np.rot90(array, axes=axes)
    for name in ("valA", "valB", "valC"):
        np.testing.assert_allclose(getattr(turned, name), rotate(getattr(eigen, name)),
                                   atol=2e-5)
    # The vectors' components along the two rotated axes trade places (signs
    # are arbitrary); they are defined where the eigenvalues are distinct.
    distinct = rotate((np.abs(eigen.valA - eigen.valB) > 1e-2)
                      & (np.abs(eigen.valB - eigen.valC) > 1e-2))
    assert distinct.mean() > 0.5
    source = {0: 0, 1: 1, 2: 2, axes[0]: axes[1], axes[1]: axes[0]}
    for label in "ABC":
        for axis in range(3):
            got = getattr(turned, "val" + label + "zyx"[axis])
            was = rotate(getattr(eigen, "val" + label + "zyx"[source[axis]]))
            np.testing.assert_allclose(np.abs(got[distinct]), np.abs(was[distinct]), atol=2e-3)


@pytest.mark.parametrize("spacing", [(1.0, 1.0, 1.0), (3.0, 1.0, 0.5), (0.7, 1.6, 1.0)])
@pytest.mark.parametrize("sigma", [1.5, (1.5, 2.0, 1.0)], ids=["scalar", "per-axis"])
def test_smoothing_and_differences_follow_spacing(volume, sigma, spacing):
    """Against scipy's Gaussian of sigma / spacing voxels and the same
    central differences in float64, divided by the spacings."""
    sigma_voxels = np.broadcast_to(sigma, 3) / np.array(spacing)
    smooth = ndimage.gaussian_filter(volume.astype(np.float64), sigma_voxels, mode="nearest",
                                     truncate=4.0)
    d = spacing

    def at(dz, dy, dx):
        n = smooth.shape
        return smooth[1 + dz:n[0] - 1 + dz, 1 + dy:n[1] - 1 + dy, 1 + dx:n[2] - 1 + dx]
    hzz = (at(1, 0, 0) - 2 * at(0, 0, 0) + at(-1, 0, 0)) / d[0] ** 2
    hyy = (at(0, 1, 0) - 2 * at(0, 0, 0) + at(0, -1, 0)) / d[1] ** 2
    hxx = (at(0, 0, 1) - 2 * at(0, 0, 0) + at(0, 0, -1)) / d[2] ** 2
    hyz = (at(1, 1, 0) - at(1, -1, 0) - at(-1, 1, 0) + at(-1, -1, 0)) / (4 * d[0] * d[1])
    hxz = (at(1, 0, 1) - at(1, 0, -1) - at(-1, 0, 1) + at(-1, 0, -1)) / (4 * d[0] * d[2])
    hxy = (at(0, 1, 1) - at(0, 1, -1) - at(0, -1, 1) + at(0, -1, -1)) / (4 * d[1] * d[2])
    matrices = np.stack([np.stack([hzz, hyz, hxz], -1), np.stack([hyz, hyy, hxy], -1),
                         np.stack([hxz, hxy, hxx], -1)], -2)
    expected = np.linalg.eigvalsh(matrices)[..., ::-1]
    eigen = volumeChunks.hessian_eigen(volume, sigma, spacing=spacing, mode="nearest",
                                       vectors=False)
    got = np.stack([e[1:-1, 1:-1, 1:-1] for e in eigen], -1)
    np.testing.assert_allclose(got, expected, atol=1e-4 * np.abs(expected).max())


@pytest.mark.parametrize("mode", MODES[1:])
@pytest.mark.parametrize("planes", [None, 3, 1], ids=["whole", "thinner-than-halo", "one-plane"])
def test_modes_extend_the_volume_as_numpy_pad(volume, mode, planes):
    volume = volume[:planes]
    sigma = (2.0, 1.3, 0.8)
    halo = gaussian.Plan("test", sigma, 1.0, 0.0, True).halo
    extended = np.pad(volume, [(h, h) for h in halo], mode=NUMPY_PAD[mode])
    expected = volumeChunks.hessian_eigen(extended, sigma, mode="valid")
    inside = tuple(slice(h, h + n) for h, n in zip(halo, volume.shape))
    got = volumeChunks.hessian_eigen(volume, sigma, mode=mode)
    assert all_same_bits(got, [e[inside] for e in expected])


def test_valid_mode_fills_where_the_stencil_leaves_the_volume(volume):
    # sigma 1 voxel: radius 4, stencil 5 voxels from the centre.
    eigen = volumeChunks.hessian_eigen(volume, (1.0, 1.0, 0.5), mode="valid", fill=-7.0)
    inside = np.zeros(volume.shape, bool)
    inside[5:-5, 5:-5, 3:-3] = True
    for result in eigen:
        assert np.all(result[~inside] == -7.0)
        assert np.all(np.isfinite(result[inside]))


@pytest.mark.parametrize("lazy", [False, True], ids=["numpy", "dask"])
def test_volume_thinner_than_the_stencil_in_valid_mode_names_sigma_and_shape(volume, lazy):
    thin = volume[:, :, :9]
    message = (r"volumeChunks.hessian_eigen: no voxel can be computed in mode 'valid': sigma 1.0 "
               r"gives a stencil of 11 x 11 x 11 voxels \(z, y, x\), larger than the volume's "
               r"shape \(23, 26, 9\); pass a padding mode such as mode='reflect'")
    with pytest.raises(ValueError, match=message):
        volumeChunks.hessian_eigen(da.from_array(thin) if lazy else thin, 1.0, mode="valid")
    # The default mode pads: every voxel is computed.
    assert all(np.isfinite(np.asarray(r)).all() for r in volumeChunks.hessian_eigen(thin, 1.0))


@pytest.mark.parametrize("mode", ["valid", "reflect", "constant"])
@pytest.mark.parametrize("tile_voxels,threads", [(1 << 17, 1), (900, 2), (2000, 8), (60, 3)])
def test_bits_do_not_depend_on_tiles_or_threads(volume, monkeypatch, mode, tile_voxels, threads):
    expected = volumeChunks.hessian_eigen(volume, 1.1, mode=mode)
    monkeypatch.setattr(HESSIAN_EIGEN, "block_voxels", tile_voxels)
    assert all_same_bits(volumeChunks.hessian_eigen(volume, 1.1, mode=mode, threads=threads),
                         expected)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("chunks", [(23, 26, 29), (7, 11, 29), (12, 5, 9)])
def test_dask_input_gives_the_bits_of_numpy_input(volume, mode, chunks):
    expected = volumeChunks.hessian_eigen(volume, (1.0, 0.7, 1.4), mode=mode, spacing=(1, 1, 2))
    lazy = volumeChunks.hessian_eigen(da.from_array(volume, chunks=chunks), (1.0, 0.7, 1.4),
                                      mode=mode, spacing=(1, 1, 2))
    assert isinstance(lazy, volumeChunks.HessianResult)
    assert all(isinstance(result, da.Array) for result in lazy)
    got = da.compute(*lazy, scheduler="threads")
    assert all_same_bits(got, expected)


def test_eigenvalues_alone_are_the_first_three_results(volume):
    full = volumeChunks.hessian_eigen(volume, 1.0, mode="mirror")
    values = volumeChunks.hessian_eigen(volume, 1.0, mode="mirror", vectors=False)
    assert isinstance(values, volumeChunks.HessianEigenvalues)
    assert all_same_bits(values, full[:3])
    lazy = volumeChunks.hessian_eigen(da.from_array(volume, chunks=10), 1.0, mode="mirror",
                                      vectors=False)
    assert all_same_bits(da.compute(*lazy), full[:3])


@pytest.mark.parametrize("dtype", [np.float64, np.int16, np.uint8, bool])
def test_any_real_dtype_is_read_as_float32(volume, dtype):
    data = (volume * 4).astype(dtype)
    expected = volumeChunks.hessian_eigen(data.astype(np.float32), 1.0, vectors=False)
    assert all_same_bits(volumeChunks.hessian_eigen(data, 1.0, vectors=False), expected)
    strided = np.asfortranarray(data)[:, ::-1]
    assert all_same_bits(volumeChunks.hessian_eigen(strided, 1.0, vectors=False),
                         volumeChunks.hessian_eigen(strided.astype(np.float32), 1.0,
                                                    vectors=False))


@pytest.mark.parametrize("arguments,error,message", [
    (dict(volume=np.zeros((4, 4))), ValueError, "volume must have 3 dimensions"),
    (dict(volume=np.zeros((4, 4, 4), complex)), TypeError, "volume must hold real numbers"),
    (dict(sigma=0.0), ValueError, "sigma must be positive and finite"),
    (dict(sigma=(1.0, np.inf, 1.0)), ValueError, "sigma must be positive and finite"),
    (dict(sigma=(1.0, 2.0)), TypeError, "sigma must be a number or a sequence of 3"),
    (dict(sigma="1"), TypeError, "sigma must be a number"),
    (dict(spacing=(1.0, -1.0, 1.0)), ValueError, "spacing must be positive"),
    (dict(mode="same"), ValueError, "mode must be one of 'valid', 'reflect'"),
    (dict(fill="zero"), TypeError, "fill must be a real number"),
    (dict(solver="lapack"), ValueError, "solver must be 'exact' or 'fast', got 'lapack'"),
    (dict(solver=None), ValueError, "solver must be 'exact' or 'fast', got None"),
], ids=["2-D", "complex", "sigma-zero", "sigma-inf", "sigma-two", "sigma-text",
        "spacing-negative", "mode", "fill", "solver-name", "solver-none"])
def test_bad_arguments_name_the_argument(arguments, error, message):
    call = dict(volume=np.zeros((8, 8, 8), np.float32), sigma=1.0)
    call.update(arguments)
    volume = call.pop("volume")
    sigma = call.pop("sigma")
    for data in (volume, da.from_array(volume)):
        with pytest.raises(error, match="volumeChunks.hessian_eigen: " + message):
            volumeChunks.hessian_eigen(data, sigma, **call)


@pytest.mark.parametrize("solver", ["exact", "fast"])
@pytest.mark.parametrize("vectors", [False, True])
def test_working_memory_is_bounded_by_tiles(monkeypatch, vectors, solver):
    """Beyond the returned arrays, one tile's arrays: no (..., 3, 3) or float64
    volume (here 64 MB and 28 MB) is ever made."""
    import tracemalloc
    volume = np.zeros((96, 96, 96), np.float32)
    returned = (12 if vectors else 3) * volume.nbytes
    tracemalloc.start()
    try:
        volumeChunks.hessian_eigen(volume, 2.0, mode="reflect", vectors=vectors, threads=1,
                                   solver=solver)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    tile = HESSIAN_EIGEN.largest_block({"solver": solver}) * 4
    assert peak - returned < 24 * tile, (peak - returned) / 2 ** 20


# --- the fast solver ---------------------------------------------------------

EPS32 = 2.0 ** -24


def interior_hessian(volume, sigma):
    """The float32 Hessian fields hzz, hyz, hyy, hxz, hxy, hxx that hessian_eigen
    solves in the "valid" mode, and the slices of the volume they cover."""
    plan = gaussian.Plan("test", sigma, 1.0, 0.0, True)
    fields = reference.second_differences(reference.smoothed(volume, plan.weights), plan.divisors)
    return fields, tuple(slice(h, h + n) for h, n in zip(plan.halo, fields[0].shape))


@pytest.mark.parametrize("vectors", [True, False], ids=["vectors", "values"])
def test_fast_solver_is_the_kernels_solver_on_the_same_hessian(volume, vectors):
    """The smoothing and differences are those of the exact path; only the solver
    changes, so the lazy, tiled and fused forms of it all owe these bits."""
    fields, inside = interior_hessian(volume, 1.3)
    hzz, hyz, hyy, hxz, hxy, hxx = fields
    expected = volumeChunks.hessian(hzz, hyz, hxz, hyz, hyy, hxy, hxz, hxy, hxx, solver="fast")
    got = volumeChunks.hessian_eigen(volume, 1.3, mode="valid", vectors=vectors, solver="fast")
    assert all_same_bits([g[inside] for g in got], expected[:len(got)])


def test_fast_solver_agrees_with_exact_and_with_lapack(volume):
    """Eigenvalues within 4 float32 roundings of the largest magnitude of
    float64 LAPACK on the same matrices; the exact solver's results close by;
    vectors within 1e-3 rad of the exact ones where the eigenvalues are apart."""
    fields, inside = interior_hessian(volume, 1.1)
    hzz, hyz, hyy, hxz, hxy, hxx = [f.astype(np.float64) for f in fields]
    matrices = np.stack([np.stack([hzz, hyz, hxz], -1), np.stack([hyz, hyy, hxy], -1),
                         np.stack([hxz, hxy, hxx], -1)], -2)
    lapack = np.linalg.eigvalsh(matrices)[..., ::-1]
    fast = volumeChunks.hessian_eigen(volume, 1.1, mode="valid", solver="fast")
    exact = volumeChunks.hessian_eigen(volume, 1.1, mode="valid")
    values = np.stack([v[inside] for v in fast[:3]], -1).astype(np.float64)
    largest = np.abs(lapack).max(-1, keepdims=True)
    assert (np.abs(values - lapack) <= 4 * EPS32 * largest).all()
    exact_values = np.stack([v[inside] for v in exact[:3]], -1).astype(np.float64)
    assert (np.abs(values - exact_values) <= 4 * EPS32 * largest).all()
    assert not all_same_bits(fast, exact)   # the two solvers are told apart
    gaps = np.minimum(np.abs(lapack[..., 0] - lapack[..., 1]),
                      np.abs(lapack[..., 1] - lapack[..., 2]))
    apart = gaps > 1e-3 * largest[..., 0]
    assert apart.mean() > 0.9
    for k in range(3):
        a, b = (np.stack([v[inside] for v in result[3 + 3 * k:6 + 3 * k]], -1)
                for result in (fast, exact))
        cosine = np.abs((a.astype(np.float64) * b).sum(-1))
        assert (np.arccos(np.minimum(cosine[apart], 1.0)) <= 1e-3).all()


@pytest.mark.parametrize("vectors", [True, False], ids=["vectors", "values"])
@pytest.mark.parametrize("run", [
    dict(threads=1), dict(threads=3, tile_voxels=900), dict(threads=2, tile_voxels=60),
    dict(chunks=(7, 11, 29)), dict(chunks=(12, 5, 9)),
], ids=["one-thread", "three-threads-tiles", "two-threads-small-tiles", "dask-slabs",
        "dask-blocks"])
def test_fast_bits_do_not_depend_on_tiles_threads_or_chunks(volume, monkeypatch, run, vectors):
    call = dict(sigma=(1.0, 0.7, 1.4), mode="reflect", spacing=(1, 1, 2), vectors=vectors,
                solver="fast")
    expected = volumeChunks.hessian_eigen(volume, **call)
    if "chunks" in run:
        got = da.compute(*volumeChunks.hessian_eigen(da.from_array(volume, chunks=run["chunks"]),
                                                     **call), scheduler="threads")
    else:
        monkeypatch.setattr(HESSIAN_EIGEN, "block_voxels", run.get("tile_voxels", 1 << 17))
        got = volumeChunks.hessian_eigen(volume, threads=run["threads"], **call)
    assert all_same_bits(got, expected)


@pytest.mark.filterwarnings("ignore:.*non-finite voxel:RuntimeWarning")
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_fast_solver_leaves_non_finite_voxels_to_the_exact_solver(volume, value):
    """A non-finite voxel spoils the Hessians its stencil reaches; those voxels
    get the exact solver's bits, and every other voxel stays finite."""
    volume[11, 13, 14] = value
    fields, inside = interior_hessian(volume, 1.0)
    spoilt = ~np.logical_and.reduce([np.isfinite(f) for f in fields])
    assert spoilt.any() and not spoilt.all()
    fast = volumeChunks.hessian_eigen(volume, 1.0, mode="valid", solver="fast")
    exact = volumeChunks.hessian_eigen(volume, 1.0, mode="valid")
    for a, b in zip(fast, exact):
        assert same_bits(a[inside][spoilt], b[inside][spoilt])
        assert np.isfinite(a[inside][~spoilt]).all()
