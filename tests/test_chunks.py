"""volumeChunks: the operations on dask arrays, equal bit for bit to one whole-volume call."""
import os

import numpy as np
import pytest

import dask
import dask.array as da

import volumeChunks
import volumeOps
from reference import same_bits

HESSIAN_OUTPUTS = volumeChunks.HessianResult._fields


def random_volume(shape, seed=0):
    return np.random.RandomState(seed).uniform(-2.0, 3.0, shape).astype(np.float32)


def whole_volume(name, volume, element, fill):
    """One volumeOps call over the whole volume, into an output filled with fill."""
    out = np.full(np.shape(volume), fill, np.float32)
    getattr(volumeOps, name)(volume, out, element)
    return out


def whole_hessian(components):
    outputs = [np.empty(components[0].shape, np.float32) for _ in HESSIAN_OUTPUTS]
    volumeOps.hessian(*(list(components) + outputs))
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


# volume shape, chunks, element shape, fill
LAYOUTS = [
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
    pytest.param((4, 12, 11), 2, (5, 3, 3), -1.0, id="volume-shorter-than-element"),
    pytest.param((12, 1, 11), 4, (3, 5, 3), -1.0, id="volume-shorter-than-half-element"),
]


@pytest.mark.parametrize("name", ["average", "variance"])
@pytest.mark.parametrize("shape, chunks, element_shape, fill", LAYOUTS)
def test_chunked_moving_filter_equals_whole_volume_call(name, shape, chunks, element_shape,
                                                       fill):
    volume = random_volume(shape)
    element = random_volume(element_shape, seed=1) + np.float32(2.0)
    result = getattr(volumeChunks, name)(da.from_array(volume, chunks=chunks), element,
                                         fill=fill)
    assert result.dtype == np.float32 and result.shape == volume.shape
    computed = result.compute(scheduler="sync")
    assert same_bits(computed, whole_volume(name, volume, element, fill))


@pytest.mark.parametrize("name", ["average", "variance"])
def test_thin_chunks_are_merged_only_along_axes_with_a_halo(name):
    volume = da.from_array(random_volume((12, 10, 10)), chunks=(2, 3, 1))
    result = getattr(volumeChunks, name)(volume, np.ones((5, 1, 7), np.float32))
    assert result.chunks[1] == (3, 3, 3, 1)
    assert all(min(axis) >= half for axis, half in zip(result.chunks, (2, 0, 3)))
    # Blocks one voxel thick are enough along an axis where the element is too.
    kept = getattr(volumeChunks, name)(volume, np.ones((3, 1, 1), np.float32), rechunk=False)
    assert kept.chunks == volume.chunks


@pytest.mark.parametrize("name", ["average", "variance"])
def test_numpy_and_float64_arguments_give_the_float32_results(name):
    volume = random_volume((11, 12, 13)).astype(np.float64) * (1 + 2.0 ** -30)
    element = random_volume((3, 3, 5), seed=1).astype(np.float64) + 2.0
    result = getattr(volumeChunks, name)(volume, element, fill=3)
    assert same_bits(result.compute(scheduler="sync"), whole_volume(name, volume, element, 3))


def test_hessian_gives_all_twelve_outputs_of_the_whole_volume_call():
    shape = (13, 11, 9)
    components = hessian_field(shape)
    expected = whole_hessian(components)
    # hzz sets the blocks; the other components arrive chunked differently.
    chunked = [da.from_array(c, chunks=((6, 7), (2, 9), (9,)) if i == 0 else 4)
               for i, c in enumerate(components)]
    result = volumeChunks.hessian(*chunked)
    assert isinstance(result, volumeChunks.HessianResult)
    computed = dask.compute(*result, scheduler="sync")
    for name, array, chunked_array in zip(HESSIAN_OUTPUTS, computed, result):
        assert chunked_array.chunks == chunked[0].chunks
        assert same_bits(array, expected[name]), name


@pytest.mark.parametrize("scheduler", ["threads", "processes"])
def test_local_schedulers_give_the_whole_volume_results(scheduler):
    volume, element = random_volume((14, 15, 16)), random_volume((3, 5, 3), seed=1) + np.float32(2.0)
    components = hessian_field((14, 15, 16))
    dask_volume = da.from_array(volume, chunks=(5, 8, 7))
    mean = volumeChunks.average(dask_volume, element, fill=np.nan)
    var = volumeChunks.variance(dask_volume, element, fill=np.nan)
    eigen = volumeChunks.hessian(*(da.from_array(c, chunks=(5, 8, 7)) for c in components))
    computed = dask.compute(mean, var, eigen.valB, eigen.valCx, scheduler=scheduler)
    expected = whole_hessian(components)
    assert same_bits(computed[0], whole_volume("average", volume, element, np.nan))
    assert same_bits(computed[1], whole_volume("variance", volume, element, np.nan))
    assert same_bits(computed[2], expected["valB"])
    assert same_bits(computed[3], expected["valCx"])


@pytest.mark.timeout(300)
def test_local_cluster_of_two_worker_processes_reads_and_writes_npy_files(tmp_path):
    from distributed import Client, LocalCluster

    volume, element = random_volume((30, 28, 26)), random_volume((5, 3, 7), seed=1) + np.float32(2.0)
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
        mean = volumeChunks.average(source, element, fill=np.nan)
        stored = da.store(mean, volumeChunks.NpyFile(target_path), lock=False, compute=False)
        client.compute(stored).result(timeout=120)
        variance = client.compute(volumeChunks.variance(source, element)).result(timeout=120)
        eigen = volumeChunks.hessian(*(da.from_array(c, chunks=5) for c in components))
        futures = client.compute(list(eigen))
        computed = [future.result(timeout=120) for future in futures]

    assert same_bits(np.load(target_path), whole_volume("average", volume, element, np.nan))
    assert same_bits(variance, whole_volume("variance", volume, element, 0.0))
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
    pytest.param(lambda f: f(da.zeros((10, 10)), CUBE), ValueError, "volume must have 3 dim",
                 id="2-d-volume"),
    pytest.param(lambda f: f(da.zeros((4, 4, 4, 2)), CUBE), ValueError,
                 "volume must have 3 dim", id="4-d-volume"),
    pytest.param(lambda f: f(np.array([[["a"]]]), CUBE), TypeError, "volume must hold real",
                 id="text-volume"),
    pytest.param(lambda f: f(THIN, CUBE, dtype=np.float64), TypeError, "dtype must be float32",
                 id="float64-result"),
    pytest.param(lambda f: f(THIN, CUBE, dtype=">f4"), TypeError, "dtype must be float32",
                 id="big-endian-result"),
    pytest.param(lambda f: f(THIN, CUBE, fill="zero"), TypeError, "fill must be a real",
                 id="text-fill"),
    pytest.param(lambda f: f(da.zeros((10, 10, 10), chunks=(5, 1, 5)), np.ones((5, 5, 5)),
                           rechunk=False),
                 ValueError, "volume chunks .* thinner than", id="thin-chunks-without-rechunk"),
]


@pytest.mark.parametrize("name", ["average", "variance"])
@pytest.mark.parametrize("call, exception, text", MOVING_ERRORS)
def test_moving_filter_rejects_bad_arguments_when_building_the_graph(name, call, exception,
                                                                     text):
    with pytest.raises(exception, match="volumeChunks." + name + ": " + text):
        call(getattr(volumeChunks, name))


def hessian_with(**replaced):
    arguments = dict(zip(["hzz", "hzy", "hzx", "hyz", "hyy", "hyx", "hxz", "hxy", "hxx"],
                         [THIN] * 9))
    dtype = replaced.pop("dtype", np.float32)
    arguments.update(replaced)
    return volumeChunks.hessian(dtype=dtype, **arguments)


@pytest.mark.parametrize("replaced, exception, text", [
    pytest.param({"hzz": da.zeros((10, 10))}, ValueError, "hzz must have 3 dim", id="2-d-hzz"),
    pytest.param({"hxy": da.zeros((10, 10, 9))}, ValueError, "hxy must have the shape of hzz",
                 id="hxy-of-another-shape"),
    pytest.param({"hyy": np.array([[["a"]]])}, TypeError, "hyy must hold real",
                 id="text-hyy"),
    pytest.param({"dtype": np.float64}, TypeError, "dtype must be float32",
                 id="float64-result"),
])
def test_hessian_rejects_bad_arguments_when_building_the_graph(replaced, exception, text):
    with pytest.raises(exception, match="volumeChunks.hessian: " + text):
        hessian_with(**replaced)
