"""The fast eigen-solver (volumeChunks._kernels.eigen_fast): accuracy against
LAPACK in float64 on hard classes of matrices, the same bits on every
instruction-set path, the exact solver for non-finite matrices, and its checks.
"""
import collections
import sys

import numpy as np
import pytest

from reference import same_bits
from hessian_fields import LOWER, field_runner, fields_of, with_nans
from targets import TARGETS, target_param

pytestmark = pytest.mark.skipif(sys.version_info < (3, 7),
                                reason="the companion package needs CPython 3.7 or later")

EPS32 = 2.0 ** -24
SMALLEST = 2.0 ** -149  # float32's subnormal step: results there are rounded to it


def kernels():
    from volumeChunks import _kernels
    return _kernels


def solve(matrices, count=12):
    outputs = [np.full((1, 1, len(matrices)), -7.25, np.float32) for _ in range(count)]
    kernels().eigen_fast(fields_of(matrices), outputs)
    return [o.reshape(-1) for o in outputs]


def rotated(rng, values):
    q, r = np.linalg.qr(rng.standard_normal((len(values), 3, 3)))
    q = q * np.sign(np.diagonal(r, axis1=1, axis2=2))[:, None, :]
    return np.einsum("nij,nj,nkj->nik", q, values, q)


def symmetric32(matrices):
    m = np.asarray(matrices, np.float32)
    return np.triu(m) + np.swapaxes(np.triu(m, 1), 1, 2)


def hard_class(name, rng, n=4000):
    """n float32 symmetric matrices of one hard class, in random orientations."""
    values = rng.standard_normal((n, 3))
    if name == "random":
        pass
    elif name == "near-pair":
        values[:, 1] = values[:, 0] * (1 + 1e-6 * rng.standard_normal(n))
    elif name == "pair-1e-3-apart":
        values[:, 1] = values[:, 0] * (1 + 1e-3 * rng.choice([-1.5, 1.5], n))
    elif name == "near-triple":
        values = values[:, :1] + 1e-7 * values
    elif name == "rank-1":
        values[:, 1:] = 0
    elif name == "zero":
        values[:] = 0
    elif name == "offset-1e4":
        values += 1e4
    elif name == "magnitudes-1e-20-to-1e20":
        values *= 10.0 ** rng.integers(-20, 20, (n, 3))
    elif name == "huge":
        values *= 1e37
    elif name == "tiny":
        values *= 1e-30
    elif name == "subnormal":
        values *= 1e-40
    matrices = rotated(rng, values)
    if name == "diagonal":
        matrices = np.einsum("ni,ij->nij", values, np.eye(3))
    return symmetric32(matrices)


CLASSES = ["random", "near-pair", "pair-1e-3-apart", "near-triple", "rank-1", "zero", "offset-1e4",
           "magnitudes-1e-20-to-1e20", "huge", "tiny", "subnormal", "diagonal"]


@pytest.mark.parametrize("name", CLASSES)
def test_values_and_vectors_match_lapack_in_double(name, rng):
    matrices = hard_class(name, rng)
    out = solve(matrices)
    w, v = np.linalg.eigh(matrices.astype(np.float64))
    ref = w[:, ::-1]                                     # valA >= valB >= valC
    got = np.stack(out[:3], 1).astype(np.float64)
    largest = np.abs(ref).max(1)
    # Within 4 float32 roundings of the largest magnitude (plus, for results in
    # float32's subnormal range, its fixed step).
    assert (np.abs(got - ref) <= 4 * EPS32 * largest[:, None] + SMALLEST).all()
    assert (got[:, 0] >= got[:, 1]).all() and (got[:, 1] >= got[:, 2]).all()
    vectors = np.stack([np.stack(out[3 + 3 * k:6 + 3 * k], 1) for k in range(3)], 1)
    vectors = vectors.astype(np.float64)
    # Orthonormal however close the eigenvalues are.
    gram = np.einsum("nki,nli->nkl", vectors, vectors)
    assert np.abs(gram - np.eye(3)).max() < 1e-6
    # Each vector within 1e-3 rad where its eigenvalue is 1e-3 of the largest
    # magnitude away from the others.
    for k in range(3):
        gaps = np.abs(ref - ref[:, k:k + 1])
        gaps[:, k] = np.inf
        separated = gaps.min(1) > 1e-3 * largest
        cosine = np.abs(np.einsum("ni,ni->n", vectors[:, k], v[:, :, 2 - k]))
        assert (np.arccos(np.minimum(cosine[separated], 1.0)) <= 1e-3).all()


@pytest.mark.parametrize("count", [3, 12], ids=["values", "vectors"])
def test_a_close_pair_is_resolved_near_zero_too(rng, count):
    """Two eigenvalues closer than 1e-7 of the largest, near 0 or not: each is
    within its own float32 rounding (plus 1e-13 of the largest) of LAPACK's,
    so a pair member keeps its sign; the closed form alone would give the
    pair's mean, 1e-8 of the largest off."""
    n = 3000
    base = rng.uniform(0.5, 2.0, n) * rng.choice([-1.0, 1.0], n)
    centre = np.where(np.arange(n) < n // 2, 0.0, rng.uniform(-1.0, 1.0, n))
    values = np.stack([base, centre + rng.uniform(-1e-7, 1e-7, n),
                       centre + rng.uniform(-1e-7, 1e-7, n)], 1)
    matrices = symmetric32(rotated(rng, values))
    got = np.stack(solve(matrices, count)[:3], 1).astype(np.float64)
    ref = np.linalg.eigvalsh(matrices.astype(np.float64))[:, ::-1]
    largest = np.abs(ref).max(1, keepdims=True)
    assert (np.abs(got - ref) <= EPS32 * np.abs(ref) + 1e-13 * largest).all()
    assert (np.sign(got) == np.sign(ref)).all()


def test_values_alone_have_the_bits_of_the_full_call(rng):
    matrices = hard_class("random", rng, 1001)
    assert same_bits(np.stack(solve(matrices, 3)), np.stack(solve(matrices)[:3]))


def test_non_finite_matrices_take_the_exact_solver(rng):
    matrices = hard_class("random", rng, 37)
    for n, value in ((3, np.nan), (10, np.inf), (11, -np.inf), (36, np.nan)):
        matrices[n, 2, 1] = matrices[n, 1, 2] = value
    fast = np.stack(solve(matrices))
    exact = [np.empty((1, 1, 37), np.float32) for _ in range(12)]
    hzz, hyz, hyy, hxz, hxy, hxx = fields_of(matrices)
    kernels().hessian(hzz, hyz, hxz, hyz, hyy, hxy, hxz, hxy, hxx, *exact)
    exact = np.stack([e.reshape(-1) for e in exact])
    bad = [3, 10, 11, 36]
    assert np.array_equal(np.isnan(fast[:, bad]), np.isnan(exact[:, bad]))
    finite = ~np.isnan(exact[:, bad])
    assert same_bits(fast[:, bad][finite], exact[:, bad][finite])
    assert np.isfinite(np.delete(fast, bad, axis=1)).all()


@pytest.mark.parametrize("count, message", [
    (5, "eigen_fast: fields must be 6 arrays (hzz, hyz, hyy, hxz, hxy, hxx), got 5"),
    (4, "eigen_fast: outputs must be 3 arrays (valA, valB, valC) or 12 (with the vectors), got 4"),
])
def test_wrong_array_counts_are_refused(count, message):
    fields = [np.zeros((1, 1, 4), np.float32) for _ in range(count if count == 5 else 6)]
    outputs = [np.zeros((1, 1, 4), np.float32) for _ in range(count if count == 4 else 3)]
    with pytest.raises(ValueError) as error:
        kernels().eigen_fast(fields, outputs)
    assert str(error.value) == message


def test_a_short_output_is_refused_before_anything_is_written():
    fields = [np.ones((1, 1, 8), np.float32) for _ in range(6)]
    outputs = [np.full((1, 1, 8), 3.0, np.float32) for _ in range(2)] + [np.zeros(7, np.float32)]
    with pytest.raises(ValueError, match="valC"):
        kernels().eigen_fast(fields, outputs)
    assert (outputs[0] == 3.0).all()


# --- volumeChunks.hessian(..., solver="fast") --------------------------------

@pytest.mark.filterwarnings("ignore:.*non-finite voxels:RuntimeWarning")
@pytest.mark.parametrize("run", [dict(threads=1), dict(threads=3), dict(chunks=(3, 4, 5)),
                                 dict(chunks=(9, 2, 11))],
                         ids=["one-thread", "three-threads", "dask-blocks", "dask-rows"])
def test_the_matrix_field_function_gives_the_kernels_bits(rng, run):
    """Any threads or chunks: the bits of one kernel call, the exact solver's
    where a matrix holds a NaN or an infinity."""
    da = pytest.importorskip("dask.array")
    import volumeChunks
    shape = (9, 10, 11)
    matrices = hard_class("random", rng, int(np.prod(shape)))
    matrices[::97, 1, 2] = matrices[::97, 2, 1] = np.nan
    matrices[5::89, 0, 0] = np.inf
    expected = solve(matrices)
    hzz, hyz, hyy, hxz, hxy, hxx = [f.reshape(shape) for f in fields_of(matrices)]
    nine = [hzz, hyz, hxz, hyz, hyy, hxy, hxz, hxy, hxx]
    if "chunks" in run:
        got = da.compute(*volumeChunks.hessian(*[da.from_array(f, chunks=run["chunks"])
                                                 for f in nine], solver="fast"))
    else:
        got = volumeChunks.hessian(*nine, threads=run["threads"], solver="fast")
    assert same_bits(np.stack([g.reshape(-1) for g in got]), np.stack(expected))
    exact = volumeChunks.hessian(*nine)
    bad = ~np.isfinite(matrices).all((1, 2))
    assert same_bits(np.stack([g.reshape(-1)[bad] for g in got]),
                     np.stack([e.reshape(-1)[bad] for e in exact]))


@pytest.mark.parametrize("solver", ["Fast", "lapack", None, 1])
def test_the_matrix_field_function_names_a_wrong_solver(solver):
    import volumeChunks
    one = np.ones((2, 2, 2), np.float32)
    with pytest.raises(ValueError) as error:
        volumeChunks.hessian(*[one] * 9, solver=solver)
    assert str(error.value) == ("volumeChunks.hessian: solver must be 'exact' or 'fast', "
                                "got {!r}".format(solver))


# --- the same bits on every path -------------------------------------------

def run_case(case, reads):
    """One case in a target's process (see hessian_fields.field_runner)."""
    from volumeChunks import _kernels
    outputs = [np.full((1, 1, case["n"]), -7.25, np.float32) for _ in range(case["outputs"])]
    if case["layout"] == "aliased":
        outputs[:6] = reads
    before = _kernels.path_counts()
    _kernels.eigen_fast(reads, outputs)
    after = _kernels.path_counts()
    return {case["id"]: np.stack([o.reshape(-1) for o in outputs]),
            case["id"] + ":path": np.array([k for k in after if after[k] != before[k]])}


Case = collections.namedtuple("Case", "id n outputs layout")
CASES = ([Case("values-" + str(n), n, 3, "separate") for n in (1, 7, 33, 1000)]
         + [Case("vectors-" + str(n), n, 12, "separate") for n in (5, 1003)]
         + [Case("aliased", 203, 12, "aliased")])


@pytest.fixture(scope="module")
def run_target(tmp_path_factory):
    rng = np.random.default_rng(22)
    arrays = {}
    for c in CASES:
        parts = [hard_class(name, rng, c.n) for name in CLASSES]
        pick = rng.integers(0, len(CLASSES), c.n)
        arrays[c.id] = with_nans(np.stack(parts)[pick, np.arange(c.n)], rng, 50)
    return field_runner(tmp_path_factory.mktemp("fast_eigen"), run_case, CASES, arrays)


@pytest.mark.parametrize("target", [target_param(*t) for t in TARGETS if t[0] != "sequential"])
def test_every_path_gives_the_sequential_bits_and_runs_its_own_loops(run_target, target):
    results, reference = run_target(target), run_target("sequential")
    chosen = str(results["target"])
    for c in CASES:
        assert same_bits(results[c.id], reference[c.id]), c.id
        assert list(results[c.id + ":path"]) == ["eigen." + chosen], c.id
