"""volumeChunks' user functions: NumPy input computed on threads over slabs, dask
input lazily block by block, both equal bit for bit to one whole-volume kernel
call (on the padded volume, for the padding modes): volumeOps' for average and
for variance's formula "module" ("variance-module" here), the companion's
centred kernel for variance's default."""
import os

import numpy as np
import pytest

import dask
import dask.array as da

import volumeChunks
import volumeOps
from reference import same_bits
from volumeChunks import _kernels
from volumeChunks.engine import slabs
from volumeChunks.ops import moving

HESSIAN_OUTPUTS = volumeChunks.HessianResult._fields
PADDING_MODES = ["reflect", "nearest", "mirror", "wrap", "constant"]
# NumPy's name for each of SciPy's padding modes
NUMPY_PAD = {"reflect": "symmetric", "mirror": "reflect", "nearest": "edge", "wrap": "wrap",
             "constant": "constant"}


def random_volume(shape, seed=0):
    return np.random.RandomState(seed).uniform(-2.0, 3.0, shape).astype(np.float32)


def random_element(shape):
    return random_volume(shape, seed=1) + np.float32(2.0)


# The whole-volume kernel behind each name.
KERNELS = {"average": volumeOps.average, "variance": _kernels.variance_centred,
           "variance-module": volumeOps.variance}


def one_call(name, volume, element, mode="valid", fill=np.nan, cval=0.0):
    """One kernel call over the whole volume: into an output filled with fill
    ("valid"), or over the volume padded by NumPy, keeping the interior."""
    volume = np.ascontiguousarray(volume, np.float32)
    element = np.ascontiguousarray(element, np.float32)
    if mode == "valid":
        out = np.full(volume.shape, fill, np.float32)
        KERNELS[name](volume, out, element)
        return out
    half = [m // 2 for m in element.shape]
    options = {"constant_values": cval} if mode == "constant" else {}
    padded = np.pad(volume, [(h, h) for h in half], mode=NUMPY_PAD[mode], **options)
    out = np.empty_like(padded)
    KERNELS[name](padded, out, element)
    return out[tuple(slice(h, h + n) for h, n in zip(half, volume.shape))]


@pytest.fixture
def thin_slabs(monkeypatch):
    """Slabs down to one plane, so that small test volumes run in many slabs."""
    monkeypatch.setattr(slabs, "SLAB_VOXELS_MIN", 1)


# How the volume is given and computed: NumPy on 1, 2 or 8 threads, or dask
# with thin chunks merged (the default) or kept.
KINDS = ["numpy-1-thread", "numpy-2-threads", "numpy-8-threads", "dask", "dask-unmerged"]


def compute(name, volume, chunks, element, kind, **options):
    if name == "variance-module":
        name, options = "variance", dict(options, formula="module")
    function = getattr(volumeChunks, name)
    if kind.startswith("numpy"):
        result = function(volume, element, threads=int(kind.split("-")[1]), **options)
        assert type(result) is np.ndarray and result.flags.c_contiguous
    else:
        result = function(da.from_array(volume, chunks=chunks), element,
                          rechunk=kind == "dask", **options)
        assert isinstance(result, da.Array)
        result = result.compute(scheduler="sync")
    assert result.dtype == np.float32 and result.shape == volume.shape
    return result


# volume shape, chunks, element shape, fill
VALID_LAYOUTS = [
    pytest.param((23, 19, 17), ((5, 9, 9), (7, 12), (4, 4, 9)), (3, 5, 3), 0.0,
                 id="uneven-chunks"),
    pytest.param((20, 18, 16), (2, 1, 3), (7, 5, 9), np.nan, id="chunks-thinner-than-halo"),
    pytest.param((21, 9, 14), ((1, 1, 18, 1), 1, (10, 1, 3)), (5, 3, 3), -2.5,
                 id="thin-chunks-at-the-edges"),
    pytest.param((16, 17, 18), (4, 5, 6), (1, 5, 9), np.nan, id="anisotropic-1x5x9"),
    pytest.param((16, 17, 18), (5, 3, 4), (9, 1, 3), 7.0, id="anisotropic-9x1x3"),
    pytest.param((12, 13, 11), (5, 4, 3), (1, 1, 1), np.nan, id="element-1x1x1"),
    pytest.param((9, 10, 11), -1, (3, 3, 3), np.nan, id="single-block"),
    pytest.param((5, 12, 11), 2, (5, 3, 3), np.nan, id="volume-as-long-as-element"),
    pytest.param((0, 5, 6), 2, (3, 3, 3), 1.0, id="empty-volume"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", ["average", "variance", "variance-module"])
@pytest.mark.parametrize("shape, chunks, element_shape, fill", VALID_LAYOUTS)
def test_valid_mode_equals_whole_volume_call(thin_slabs, name, kind, shape, chunks,
                                             element_shape, fill):
    volume, element = random_volume(shape), random_element(element_shape)
    result = compute(name, volume, chunks, element, kind, mode="valid", fill=fill)
    assert same_bits(result, one_call(name, volume, element, fill=fill))


@pytest.mark.parametrize("kind", ["numpy-2-threads", "dask"])
@pytest.mark.parametrize("shape, element_shape", [((4, 12, 11), (5, 3, 3)),
                                                  ((12, 1, 11), (3, 5, 3))],
                         ids=["volume-shorter-than-element", "volume-shorter-than-half-element"])
def test_valid_mode_with_an_element_that_fits_nowhere_names_it(kind, shape, element_shape):
    volume, element = random_volume(shape), random_element(element_shape)
    message = (r"volumeChunks.average: no voxel can be computed in mode 'valid': the element "
               r"gives a stencil of {} voxels \(z, y, x\), larger than the volume's shape "
               r"\({}\)".format(" x ".join(map(str, element_shape)), ", ".join(map(str, shape))))
    with pytest.raises(ValueError, match=message):
        compute("average", volume, 2, element, kind, mode="valid")


# volume shape, chunks, element shape
PADDED_LAYOUTS = [
    pytest.param((17, 15, 13), ((5, 9, 3), (7, 8), (4, 4, 5)), (3, 5, 7), id="uneven-chunks"),
    pytest.param((12, 11, 10), (1, 2, 3), (5, 3, 7), id="chunks-thinner-than-halo"),
    pytest.param((4, 3, 9), 2, (11, 9, 3), id="element-longer-than-volume"),
    pytest.param((1, 6, 2), 1, (3, 5, 7), id="one-voxel-thick"),
    pytest.param((10, 11, 12), -1, (1, 3, 1), id="single-block"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", ["average", "variance", "variance-module"])
@pytest.mark.parametrize("mode", PADDING_MODES)
@pytest.mark.parametrize("shape, chunks, element_shape", PADDED_LAYOUTS)
def test_padding_modes_equal_one_call_on_the_padded_volume(thin_slabs, name, kind, mode, shape,
                                                           chunks, element_shape):
    volume, element = random_volume(shape), random_element(element_shape)
    result = compute(name, volume, chunks, element, kind, mode=mode, cval=-1.5, fill=99.0)
    assert same_bits(result, one_call(name, volume, element, mode, cval=-1.5))


@pytest.mark.parametrize("mode", PADDING_MODES)
@pytest.mark.parametrize("shape, element_shape", [((14, 13, 12), (3, 5, 7)),
                                                  ((3, 9, 2), (7, 3, 5))],
                         ids=["element-fits", "element-longer-than-volume"])
def test_padding_modes_mean_what_they_mean_in_scipy(mode, shape, element_shape):
    ndimage = pytest.importorskip("scipy.ndimage", reason="SciPy is the peer these modes follow")
    volume = random_volume(shape).astype(np.float64)
    element = random_element(element_shape).astype(np.float64)
    total = element.sum()
    mean = ndimage.correlate(volume, element, mode=mode, cval=0.75) / total
    squares = ndimage.correlate(volume ** 2, element, mode=mode, cval=0.75 ** 2) / total
    var = squares - mean ** 2

    got_mean = volumeChunks.average(volume, element, mode=mode, cval=0.75)
    got_var = volumeChunks.variance(volume, element, mode=mode, cval=0.75)
    # float32 rounding of sums of a few hundred terms of magnitude up to 25
    np.testing.assert_allclose(got_mean, mean, rtol=0, atol=2e-5 * np.abs(volume).max())
    np.testing.assert_allclose(got_var, var, rtol=1e-6, atol=1e-12 * squares.max())


@pytest.mark.parametrize("workers", [1, 2, 8])
def test_dask_threaded_scheduler_gives_the_same_bits_with_any_number_of_threads(workers):
    volume, element = random_volume((30, 22, 26)), random_element((5, 3, 7))
    chunked = da.from_array(volume, chunks=(7, 11, 6))
    results = dask.compute(volumeChunks.average(chunked, element, mode="valid"),
                           volumeChunks.variance(chunked, element, mode="wrap"),
                           scheduler="threads", num_workers=workers)
    assert same_bits(results[0], one_call("average", volume, element))
    assert same_bits(results[1], one_call("variance", volume, element, "wrap"))


@pytest.mark.parametrize("name", ["average", "variance"])
def test_valid_mode_on_float32_numpy_input_reads_views(monkeypatch, thin_slabs, name):
    """Every kernel call reads the volume's own memory: no slab of it is copied."""
    volume, element = random_volume((20, 9, 10)), random_element((3, 3, 5))
    calls = []

    class Recording(object):
        def __getattr__(self, operation):
            def call(source, out, weights):
                calls.append((source, out))
                getattr(_kernels, operation)(source, out, weights)
            return call

    monkeypatch.setattr(moving, "_kernels", Recording())
    result = getattr(volumeChunks, name)(volume, element, mode="valid", threads=2)
    assert len(calls) > 1
    assert all(np.shares_memory(source, volume) for source, _ in calls)
    assert same_bits(result, one_call(name, volume, element))


def converted_inputs(volume):
    """volume as other dtypes and memory layouts, each read as its float32 values."""
    return [volume.astype(np.float64), (volume * 1000).astype(np.int16), volume > 0,
            volume.astype(">f4"), np.asfortranarray(volume),
            np.repeat(volume, 2, axis=2)[:, :, ::2]]


@pytest.mark.parametrize("mode", ["valid", "mirror"])
@pytest.mark.parametrize("name", ["average", "variance"])
def test_any_real_dtype_and_layout_is_read_as_float32(thin_slabs, name, mode):
    volume, element = random_volume((13, 12, 11)), random_element((3, 3, 5)).astype(np.float64)
    function = getattr(volumeChunks, name)
    for given in converted_inputs(volume):
        expected = one_call(name, given.astype(np.float32), element, mode)
        assert same_bits(function(given, element, mode=mode, threads=3), expected), given.dtype
        lazy = function(da.from_array(given, chunks=5), element, mode=mode)
        assert same_bits(lazy.compute(scheduler="sync"), expected), given.dtype


@pytest.mark.parametrize("name", ["average", "variance"])
def test_thin_chunks_are_merged_only_along_axes_with_a_halo(name):
    volume = da.from_array(random_volume((12, 10, 10)), chunks=(2, 3, 1))
    result = getattr(volumeChunks, name)(volume, np.ones((5, 1, 7), np.float32))
    assert result.chunks[1] == (3, 3, 3, 1)
    assert all(min(axis) >= half for axis, half in zip(result.chunks, (2, 0, 3)))
    kept = getattr(volumeChunks, name)(volume, np.ones((5, 1, 7), np.float32), rechunk=False)
    assert kept.chunks == volume.chunks


def whole_hessian(components):
    outputs = [np.empty(np.shape(components[0]), np.float32) for _ in HESSIAN_OUTPUTS]
    volumeOps.hessian(*([np.ascontiguousarray(c, np.float32) for c in components] + outputs))
    return dict(zip(HESSIAN_OUTPUTS, outputs))


def hessian_field(shape):
    """Nine components of a random symmetric field; the unread upper ones hold other values."""
    lower = {name: random_volume(shape, seed) for seed, name in
             enumerate(["hzz", "hyz", "hyy", "hxz", "hxy", "hxx"])}
    upper = {name: random_volume(shape, seed) for seed, name in
             enumerate(["hzy", "hzx", "hyx"], start=10)}
    lower.update(upper)
    return [lower[name] for name in
            ["hzz", "hzy", "hzx", "hyz", "hyy", "hyx", "hxz", "hxy", "hxx"]]


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_hessian_of_numpy_components_gives_the_whole_volume_results(thin_slabs, threads):
    components = hessian_field((13, 11, 9))
    expected = whole_hessian(components)
    # Components of other dtypes and layouts are read as float32.
    components[3] = components[3].astype(np.float64)
    components[8] = np.asfortranarray(components[8])
    result = volumeChunks.hessian(*components, threads=threads)
    assert isinstance(result, volumeChunks.HessianResult)
    for name, array in zip(HESSIAN_OUTPUTS, result):
        assert type(array) is np.ndarray and same_bits(array, expected[name]), name


def test_hessian_of_dask_components_gives_the_whole_volume_results():
    components = hessian_field((13, 11, 9))
    expected = whole_hessian(components)
    # hzz sets the blocks; the other components arrive chunked differently or as NumPy.
    chunked = [da.from_array(c, chunks=((6, 7), (2, 9), (9,)) if i == 0 else 4)
               for i, c in enumerate(components)]
    chunked[4] = components[4]
    result = volumeChunks.hessian(*chunked)
    computed = dask.compute(*result, scheduler="sync")
    for name, array, lazy in zip(HESSIAN_OUTPUTS, computed, result):
        assert lazy.chunks == chunked[0].chunks
        assert same_bits(array, expected[name]), name


@pytest.mark.parametrize("scheduler", ["threads", "processes"])
def test_local_schedulers_give_the_whole_volume_results(scheduler):
    volume, element = random_volume((14, 15, 16)), random_element((3, 5, 3))
    components = hessian_field((14, 15, 16))
    dask_volume = da.from_array(volume, chunks=(5, 8, 7))
    mean = volumeChunks.average(dask_volume, element, mode="valid")
    var = volumeChunks.variance(dask_volume, element, mode="reflect")
    eigen = volumeChunks.hessian(*(da.from_array(c, chunks=(5, 8, 7)) for c in components))
    computed = dask.compute(mean, var, eigen.valB, eigen.valCx, scheduler=scheduler)
    expected = whole_hessian(components)
    assert same_bits(computed[0], one_call("average", volume, element))
    assert same_bits(computed[1], one_call("variance", volume, element, "reflect"))
    assert same_bits(computed[2], expected["valB"])
    assert same_bits(computed[3], expected["valCx"])


@pytest.mark.timeout(300)
def test_local_cluster_of_two_worker_processes_reads_and_writes_npy_files(tmp_path):
    from distributed import Client, LocalCluster

    volume, element = random_volume((30, 28, 26)), random_element((5, 3, 7))
    components = hessian_field((10, 11, 12))
    source_path, target_path = str(tmp_path / "volume.npy"), str(tmp_path / "mean.npy")
    np.save(source_path, volume)
    target = np.lib.format.open_memmap(target_path, mode="w+", dtype=np.float32,
                                       shape=volume.shape)
    del target

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None, local_directory=str(tmp_path)) as cluster, \
            Client(cluster, timeout=60) as client:
        worker_pids = set(client.run(os.getpid).values())
        assert len(worker_pids) == 2 and os.getpid() not in worker_pids

        source = da.from_array(volumeChunks.NpyFile(source_path), chunks=(11, 9, 13))
        mean = volumeChunks.average(source, element, mode="valid")
        stored = da.store(mean, volumeChunks.NpyFile(target_path), lock=False, compute=False)
        client.compute(stored).result(timeout=120)
        variance = client.compute(volumeChunks.variance(source, element, mode="nearest"))
        variance = variance.result(timeout=120)
        eigen = volumeChunks.hessian(*(da.from_array(c, chunks=5) for c in components))
        futures = client.compute(list(eigen))
        computed = [future.result(timeout=120) for future in futures]

    assert same_bits(np.load(target_path), one_call("average", volume, element))
    assert same_bits(variance, one_call("variance", volume, element, "nearest"))
    expected = whole_hessian(components)
    for name, array in zip(HESSIAN_OUTPUTS, computed):
        assert same_bits(array, expected[name]), name


THIN = da.zeros((10, 10, 10), chunks=2, dtype=np.float32)
CUBE = np.ones((3, 3, 3), np.float32)

# call, exception, text the message must contain
MOVING_ERRORS = [
    pytest.param(lambda f: f(THIN, np.ones((3, 4, 3))), ValueError, "element must have odd",
                 id="even-element"),
    pytest.param(lambda f: f(THIN, np.ones((3, 3))), ValueError, "element must have 3 dim",
                 id="2-d-element"),
    pytest.param(lambda f: f(THIN, [[["a"]]]), TypeError, "element must hold real",
                 id="text-element"),
    pytest.param(lambda f: f(np.zeros((10, 10)), CUBE), ValueError, "volume must have 3 dim",
                 id="2-d-volume"),
    pytest.param(lambda f: f(da.zeros((4, 4, 4, 2)), CUBE), ValueError,
                 "volume must have 3 dim", id="4-d-dask-volume"),
    pytest.param(lambda f: f(np.array([[["a"]]]), CUBE), TypeError, "volume must hold real",
                 id="text-volume"),
    pytest.param(lambda f: f(np.zeros((2, 2, 2), complex), CUBE), TypeError,
                 "volume must hold real", id="complex-volume"),
    pytest.param(lambda f: f(THIN, CUBE, mode="same"), ValueError, "mode must be one of",
                 id="unknown-mode"),
    pytest.param(lambda f: f(THIN, CUBE, mode=None), TypeError, "mode must be a string",
                 id="mode-not-a-string"),
    pytest.param(lambda f: f(THIN, CUBE, fill="zero"), TypeError, "fill must be a real",
                 id="text-fill"),
    pytest.param(lambda f: f(THIN, CUBE, mode="constant", cval=[1, 2]), TypeError,
                 "cval must be a real", id="array-cval"),
    pytest.param(lambda f: f(CUBE, CUBE, threads=0), ValueError, "threads must be at least 1",
                 id="no-threads"),
    pytest.param(lambda f: f(CUBE, CUBE, threads=2.0), TypeError,
                 "threads must be a positive integer", id="float-threads"),
    pytest.param(lambda f: f(THIN, CUBE, dtype=np.float64), TypeError, "dtype must be float32",
                 id="float64-result"),
    pytest.param(lambda f: f(THIN, CUBE, dtype=">f4"), TypeError, "dtype must be float32",
                 id="big-endian-result"),
]


@pytest.mark.parametrize("name", ["average", "variance"])
@pytest.mark.parametrize("call, exception, text", MOVING_ERRORS)
def test_moving_filter_rejects_bad_arguments_before_any_work(name, call, exception, text):
    with pytest.raises(exception, match="volumeChunks." + name + ": " + text):
        call(getattr(volumeChunks, name))


def test_keywords_come_after_the_data():
    with pytest.raises(TypeError):
        volumeChunks.average(CUBE, CUBE, "reflect")


def hessian_with(**replaced):
    arguments = dict(zip(["hzz", "hzy", "hzx", "hyz", "hyy", "hyx", "hxz", "hxy", "hxx"],
                         [THIN] * 9))
    arguments.update(replaced)
    return volumeChunks.hessian(**arguments)


@pytest.mark.parametrize("replaced, exception, text", [
    pytest.param({"hzz": da.zeros((10, 10))}, ValueError, "hzz must have 3 dim", id="2-d-hzz"),
    pytest.param({"hxy": da.zeros((10, 10, 9))}, ValueError, "hxy must have the shape of hzz",
                 id="hxy-of-another-shape"),
    pytest.param({"hyy": np.array([[["a"]]])}, TypeError, "hyy must hold real",
                 id="text-hyy"),
    pytest.param({"dtype": np.float64}, TypeError, "dtype must be float32",
                 id="float64-result"),
    pytest.param({"threads": -1}, ValueError, "threads must be at least 1", id="negative-threads"),
])
def test_hessian_rejects_bad_arguments_before_any_work(replaced, exception, text):
    with pytest.raises(exception, match="volumeChunks.hessian: " + text):
        hessian_with(**replaced)
