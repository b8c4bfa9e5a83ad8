"""volumeChunks.engine: blocks read from any source and written to any
target (run_into), block shapes under a budget, and the package's contracts
on imports and threads."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import volumeChunks
from volumeChunks import engine, ops
from reference import same_bits


class Source(object):
    """A file-like source: ascending slices only, counting its reads."""
    thread_safe = False

    def __init__(self, array):
        self.array, self.shape, self.dtype, self.reads = array, array.shape, array.dtype, 0

    def __getitem__(self, index):
        assert len(index) == 3 and all(s.step in (None, 1) for s in index)
        self.reads += 1
        return np.array(self.array[index])


CASES = [
    ("average", {"kernel": "average", "element": np.ones((3, 5, 3), np.float32)}),
    ("variance", {"kernel": "variance", "element": np.ones((5, 1, 3), np.float32)}),
    ("hessian_eigen", {"plan": ops.gaussian.Plan("t", 1.0, 1.0, np.nan, True)}),
    ("vesselness", {"measure": ops.vesselness_terms.Measure("t", [1.0, 1.5], True, 0.5, 0.5,
                                                            None, 1.0),
                    "directions": True, "kind": "frangi", "solver": "exact", "alpha": 0.5,
                    "beta": 0.5}),
]


@pytest.mark.parametrize("mode", ["valid", "reflect", "wrap", "constant", "nearest"])
@pytest.mark.parametrize("block", [(4, 30, 19), (5, 7, 6), (40, 40, 40)], ids=str)
@pytest.mark.parametrize("name,params", CASES, ids=[c[0] for c in CASES])
def test_run_into_writes_the_in_memory_results(name, params, block, mode, rng):
    if name == "vesselness" and mode == "valid":
        pytest.skip("vesselness pads")
    volume = rng.standard_normal((17, 30, 19)).astype(np.float32)
    op = ops.OPERATIONS[name]
    expected = engine.run(op, params, volume, mode=mode, cval=1.5, fill=-7.0, threads=2)
    targets = [np.full(volume.shape, 99.0, np.float32) for _ in expected]
    stages = []
    engine.run_into(op, params, Source(volume), targets, block, mode=mode, cval=1.5, fill=-7.0,
                    threads=3, progress=lambda *state: stages.append(state))
    assert all(same_bits(a, b) for a, b in zip(targets, expected))
    blocks = int(np.prod([-(-n // b) for n, b in zip(volume.shape, block)]))
    assert stages[-1] == ("compute", blocks, blocks)


def staged_operation():
    """Two stages, each with a first pass: the first adds the volume's largest
    value, the second adds twice the source that its first pass kept."""
    def reduce(params, sources):
        partial = np.array([sources[0].max()])
        return engine.Kept(partial, [sources[0] * 2]) if params["stage"] else partial

    def compute(params, sources, targets):
        core = sources[0][1:-1, 1:-1, 1:-1]
        if params["stage"]:
            targets[0] += core
        else:
            targets[0][...] = core + params["largest"]
    return engine.Operation(
        "staged-test", outputs=lambda params: ("out",), halo=lambda params: (1, 1, 1),
        compute=compute, bytes_per_voxel=lambda params: 8, reduce=reduce,
        combine=lambda params, partials: {"largest": max(p[0] for p in partials)},
        stages=lambda params: [dict(params, stage=0), dict(params, stage=1)], home=__name__)


@pytest.mark.parametrize("threads", [1, 3])
def test_stages_run_in_order_each_compute_on_its_kept_sources(threads, rng):
    # "valid" leaves the tiles' boxes of the results non-contiguous: the
    # second stage reads what the first wrote through a copy.
    volume = rng.random((40, 64, 64)).astype(np.float32)
    counts = []
    got, = engine.run(staged_operation(), {}, volume, mode="valid", fill=-1.0, threads=threads,
                      progress=lambda *state: counts.append(state))
    core = volume[1:-1, 1:-1, 1:-1]
    assert same_bits(got[1:-1, 1:-1, 1:-1], (core + volume.max()) + core * 2)
    assert (got[0] == -1).all() and (got[:, :, -1] == -1).all()
    # One count over all passes: a task that also ran the next stage's first
    # pass counts two.
    assert {name for name, _, _ in counts} == {"compute"} and len(counts) > 4
    done = [done for _, done, _ in counts]
    assert done == sorted(set(done)) and {total for _, _, total in counts} == {done[-1]}


@pytest.mark.parametrize("shape,halo,bytes_per_voxel,budget,workers", [
    ((100, 200, 300), (3, 3, 3), 16, 64 << 20, 2),
    ((1000, 2000, 2000), (9, 9, 9), 128, 256 << 20, 4),
    ((10, 10, 10), (0, 0, 0), 72, 1 << 30, 1),
])
def test_block_shape_fits_the_budget(shape, halo, bytes_per_voxel, budget, workers):
    block = engine.block_shape(shape, halo, bytes_per_voxel, budget, workers)
    assert all(1 <= b <= n for b, n in zip(block, shape))
    with_halo = np.prod([b + 2 * h for b, h in zip(block, halo)])
    least = all(b == min(n, max(1, h)) for b, n, h in zip(block, shape, halo))
    assert least or with_halo * bytes_per_voxel * (workers + 1) <= budget


def test_operations_travel_by_name():
    import pickle
    assert set(ops.OPERATIONS) == {"average", "variance", "hessian", "hessian_eigen",
                                   "vesselness"}
    for name, op in ops.OPERATIONS.items():
        assert op.name == name and pickle.loads(pickle.dumps(op)) is op


BLOCK_DASK = textwrap.dedent("""
    import sys

    class Blocker(object):
        def find_spec(self, name, path=None, target=None):
            if name == "dask" or name.startswith("dask."):
                raise ImportError("dask is blocked in this test")

    sys.meta_path.insert(0, Blocker())
    import numpy as np
    import volumeChunks
    from volumeChunks.elements import ball
    volume = np.arange(9 * 10 * 11, dtype=np.float32).reshape(9, 10, 11)
    volumeChunks.average(volume, ball(1), mode="reflect", threads=2)
    volumeChunks.variance(volume, ball(1))
    volumeChunks.hessian(*[volume] * 9)
    volumeChunks.hessian_eigen(volume, 1.0, mode="nearest")
    volumeChunks.vesselness(volume, [1.0], directions=True)
    assert not any(m == "dask" or m.startswith("dask.") for m in sys.modules), "dask imported"
    print("ok", volumeChunks.__version__)
""")


def test_import_and_numpy_calls_need_no_dask():
    done = subprocess.run([sys.executable, "-c", BLOCK_DASK], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, timeout=300,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stdout
    assert done.stdout.startswith("ok ")


FUNCTIONS = {
    "average": lambda v, **k: volumeChunks.average(v, np.ones((3, 3, 3)), **k),
    "variance": lambda v, **k: volumeChunks.variance(v, np.ones((3, 3, 3)), **k),
    "hessian": lambda v, **k: volumeChunks.hessian(*[v] * 9, **k),
    "hessian_eigen": lambda v, **k: volumeChunks.hessian_eigen(v, 1.0, **k),
    "vesselness": lambda v, **k: volumeChunks.vesselness(v, [1.0], **k),
}


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
@pytest.mark.parametrize("threads,error", [(0, ValueError), (1.5, TypeError), (True, TypeError)])
def test_every_function_checks_threads(name, threads, error):
    volume = np.zeros((12, 12, 12), np.float32)
    with pytest.raises(error, match=r"volumeChunks\.{}: threads must".format(name)):
        FUNCTIONS[name](volume, threads=threads)


# name, call, half the stencil (z, y, x)
STENCILS = [
    ("average", lambda v: volumeChunks.average(v, np.ones((3, 5, 1))), (1, 2, 0)),
    ("variance", lambda v: volumeChunks.variance(v, np.ones((1, 3, 3)), mode="wrap"), (0, 1, 1)),
    ("hessian_eigen", lambda v: volumeChunks.hessian_eigen(v, 1.0, vectors=False), (5, 5, 5)),
    ("vesselness", lambda v: volumeChunks.vesselness(v, [1.0, 1.5]), (8, 8, 8)),
]


@pytest.mark.parametrize("lazy", [False, True], ids=["numpy", "dask"])
@pytest.mark.parametrize("name,call,half", STENCILS, ids=[s[0] for s in STENCILS])
def test_one_nan_voxel_changes_nothing_beyond_its_stencil(name, call, half, lazy, rng):
    """A bright tube (vesselness' largest S lies on it) in noise; one NaN away from it."""
    _, y, x = np.indices((26, 28, 30))
    volume = rng.normal(0, 0.1, (26, 28, 30)) + np.exp(-((y - 20) ** 2 + (x - 20) ** 2) / 4.0)
    volume = volume.astype(np.float32)
    spoiled = volume.copy()
    spoiled[9, 8, 10] = np.nan

    def results(v):
        if lazy:
            import dask
            da = pytest.importorskip("dask.array")
            got = call(da.from_array(v, chunks=(7, 9, 8)))
            return [np.asarray(r) for r in dask.compute(*(got if isinstance(got, tuple)
                                                          else [got]))]
        got = call(v)
        return list(got) if isinstance(got, tuple) else [got]

    expected = results(volume)
    # The same one warning on dask input, given as the graph is computed.
    with pytest.warns(RuntimeWarning) as caught:
        got = results(spoiled)
    assert [str(w.message).split(";")[0] for w in caught] == [
        "volumeChunks.{}: the input holds 1 non-finite voxel (NaN or infinite)".format(name)]
    reach = np.zeros(volume.shape, bool)
    reach[tuple(slice(c - h, c + h + 1) for c, h in zip((9, 8, 10), half))] = True
    for a, b in zip(got, expected):
        assert same_bits(a[~reach], b[~reach])
        assert not np.isfinite(a[9, 8, 10])


def test_run_into_warns_once_with_the_count_of_non_finite_voxels(rng):
    volume = rng.standard_normal((17, 30, 19)).astype(np.float32)
    volume[[0, 8, 16], [0, 15, 29], [0, 9, 18]] = [np.nan, np.inf, -np.inf]
    params = {"kernel": "average", "element": np.ones((3, 3, 3), np.float32)}
    targets = [np.empty(volume.shape, np.float32)]
    with pytest.warns(RuntimeWarning, match="the input holds 3 non-finite voxels") as caught:
        engine.run_into(ops.OPERATIONS["average"], params, Source(volume), targets, (5, 7, 19),
                        mode="valid", threads=2)
    assert len(caught) == 1
