"""Every instruction-set path of hessian gives the bits of the sequential solver.

The vectorised solvers repeat the sequential one's operations lane by lane; the
matrices below aim at each of its branches (deflation, the shift's special
cases, each branch of the rotations, ties in the sort), at voxels that leave the
vector loops (non-finite components), at every tail length and at outputs that
are the input arrays themselves. Each path runs in a subprocess of its own
(VOLUMEOPS_SIMD is read once per process); the parent compares bits.
"""
import collections
import sys
import zlib

import numpy as np
import pytest

from reference import same_bits
from targets import TARGETS, target_param, target_runner

READS = ("hzz", "hyz", "hyy", "hxz", "hxy", "hxx")
OFF_DIAGONAL = (1, 3, 4)  # hyz, hxz, hxy in READS

# Runs every case with the path that VOLUMEOPS_SIMD names and saves the twelve
# outputs of each (after the call, so outputs that are inputs show what was written).
RUNNER = r"""
import json, sys
import numpy as np
import volumeOps

cases = json.load(open(sys.argv[1]))
arrays = np.load(sys.argv[2])
results = {}
for case in cases:
    name, shape = case["id"], tuple(case["shape"])
    count = int(np.prod(shape))
    flat = arrays[name]
    if case["layout"] == "unaligned":
        # Every array a float32 view one byte into a buffer of its own.
        def place(values):
            raw = np.zeros(values.size * 4 + 1, np.uint8)
            view = raw[1:].view(np.float32).reshape(shape)
            view[...] = values.reshape(shape)
            return view
    else:
        def place(values):
            return values.reshape(shape).copy()
    reads = [place(flat[i]) for i in range(6)]
    outputs = [place(np.full(count, -7.25, np.float32)) for _ in range(12)]
    for output, read in case["aliases"]:
        outputs[output] = reads[read]
    if case["layout"] == "shifted":
        # valA one float further into the buffer that holds hxx.
        buffer = np.concatenate([flat[5], [np.float32(-7.25)]]).astype(np.float32)
        reads[5] = buffer[:count].reshape(shape)
        outputs[0] = buffer[1:].reshape(shape)
    hzz, hyz, hyy, hxz, hxy, hxx = reads
    volumeOps.hessian(hzz, hyz, hxz, hyz, hyy, hxy, hxz, hxy, hxx, *outputs)
    results[name] = np.stack([o.reshape(-1) for o in outputs])
np.savez(sys.argv[3], **results)
"""

Case = collections.namedtuple("Case", "id kind shape layout aliases")


def case(id, kind=None, shape=(1, 1, 3000), layout="separate", aliases=()):
    return Case(id, kind or id, shape, layout, [list(a) for a in aliases])


def wide(rng, n):
    """Both signs, magnitudes 2^-60 .. 2^60."""
    return rng.choice([-1.0, 1.0], n) * 2.0 ** rng.uniform(-60, 60, n)


def from_eigen(rng, values):
    """Symmetric matrices Q diag(values) Q^T for random rotations Q, (n, 3, 3)."""
    g = rng.standard_normal((len(values), 3, 3))
    _, q = np.linalg.eigh(g + g.transpose(0, 2, 1))  # orthogonal (eigh takes stacks on NumPy 1.19)
    return np.einsum("nij,nj,nkj->nik", q, values, q)


def lower(matrices):
    """(6, n) rows hzz, hyz, hyy, hxz, hxy, hxx of (n, 3, 3) matrices."""
    return np.stack([matrices[:, i, j] for i, j in ((0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2))])


def smoothed_second_differences(rng, shape):
    """The six second differences of a box-smoothed random volume, inside it."""
    volume = rng.standard_normal(tuple(s + 2 for s in shape)).astype(np.float32)
    for _ in range(2):
        for axis in range(3):
            volume = (np.roll(volume, 1, axis) + volume + np.roll(volume, -1, axis)) / np.float32(3)
    v = volume

    def at(dz, dy, dx):
        return v[1 + dz:v.shape[0] - 1 + dz, 1 + dy:v.shape[1] - 1 + dy, 1 + dx:v.shape[2] - 1 + dx]

    def cross(a, b):
        step = [[0, 0, 0] for _ in range(4)]
        for k, (sa, sb) in enumerate(((1, 1), (1, -1), (-1, 1), (-1, -1))):
            step[k][a], step[k][b] = sa, sb
        return (at(*step[0]) - at(*step[1]) - at(*step[2]) + at(*step[3])) / np.float32(4)

    def second(a):
        plus, minus = [0, 0, 0], [0, 0, 0]
        plus[a], minus[a] = 1, -1
        return at(*plus) - np.float32(2) * at(0, 0, 0) + at(*minus)

    return [second(0), cross(0, 1), second(1), cross(0, 2), cross(1, 2), second(2)]


def field(c):
    """The case's six components, (6, voxels) float32, the same on every run."""
    rng = np.random.default_rng(zlib.crc32(c.id.encode()))
    n = int(np.prod(c.shape))
    kind = c.kind
    if kind in ("normal", "tail", "aliased", "aliased-with-nan", "shifted-output", "unaligned"):
        data = rng.standard_normal((6, n))
    elif kind == "uniform":
        data = rng.uniform(-1, 1, (6, n))
    elif kind == "wide":
        data = wide(rng, (6, n))
    elif kind == "diagonal":
        data = rng.standard_normal((6, n))
        data[list(OFF_DIAGONAL)] = 0
    elif kind == "identity":
        data = np.zeros((6, n))
        data[[0, 2, 5]] = np.where(np.arange(n) % 2, 1.0, wide(rng, n))
    elif kind == "rank-1":
        v = rng.standard_normal((n, 3)).astype(np.float32)
        data = lower(v[:, :, None] * v[:, None, :])
    elif kind == "repeated":
        # Exactly repeated eigenvalues (integer a*I + b*u*u^T), and rounded ones.
        u = rng.integers(-2, 3, (n, 3)).astype(np.float64)
        a, b = rng.integers(-3, 4, (2, n, 1, 1))
        exact = a * np.eye(3) + b * u[:, :, None] * u[:, None, :]
        pairs = rng.standard_normal((n, 2))
        rounded = from_eigen(rng, pairs[:, [0, 0, 1]])
        data = lower(np.where(np.arange(n)[:, None, None] % 2, exact, rounded))
    elif kind == "small-integers":
        data = rng.integers(-2, 3, (6, n))
    elif kind == "zero":
        data = np.where(rng.integers(0, 2, (6, n)), -0.0, 0.0)
    elif kind == "denormals":
        bits = rng.integers(0, 0x00800000, (6, n), dtype=np.uint32)
        bits |= np.where(rng.integers(0, 2, (6, n)), np.uint32(0x80000000), np.uint32(0))
        data = bits.view(np.float32).astype(np.float64)
        mixed = rng.integers(0, 3, (6, n)) == 0
        data[mixed] = rng.standard_normal(mixed.sum())
    elif kind.startswith("zero-off-diagonal"):
        data = rng.standard_normal((6, n))
        zeros = int(kind[-1])  # a bit per off-diagonal position
        for bit, position in enumerate(OFF_DIAGONAL):
            if zeros & (1 << bit):
                data[position] = 0
    elif kind.startswith("nonfinite"):
        # Every 3rd voxel has the special value in one position, the rest normal.
        _, position, special = kind.split("-", 2)
        data = rng.standard_normal((6, n))
        data[READS.index(position), ::3] = float(special)
    elif kind == "smoothed":
        data = np.stack([f.reshape(-1) for f in smoothed_second_differences(rng, c.shape)])
    else:
        raise ValueError(kind)
    return np.asarray(data, np.float32).reshape(6, n)


CASES = (
    [case(kind) for kind in ("normal", "uniform", "wide", "diagonal", "identity", "rank-1",
                             "repeated", "small-integers", "zero", "denormals")]
    + [case("zero-off-diagonal-{}".format(zeros)) for zeros in range(1, 8)]
    + [case("nonfinite-{}-{}".format(position, special), shape=(1, 1, 300))
       for position in READS for special in ("nan", "inf", "-inf")]
    + [case("smoothed", shape=(14, 15, 16))]
    # Every tail length of 8- and 16-lane groups, one or two groups on.
    + [case("tail-{}".format(n), "tail", shape=(1, 1, n)) for n in list(range(1, 34)) + [47, 49]]
    # Outputs that are the input arrays: each voxel reads before it writes.
    + [case("aliased", shape=(3, 7, 41), aliases=[(0, 0), (1, 2), (2, 5), (4, 1), (8, 3), (11, 4)]),
       case("aliased-with-nan", "aliased-with-nan", shape=(1, 1, 301),
            aliases=[(o, o % 6) for o in range(12)])]
    # Sharing memory otherwise, and unaligned arrays: the sequential path.
    + [case("shifted-output", shape=(1, 1, 203), layout="shifted"),
       case("unaligned", shape=(1, 1, 203), layout="unaligned")]
)


@pytest.fixture(scope="module")
def run_target(tmp_path_factory):
    """run_target(name) -> {case id: (12, voxels) outputs}, one subprocess per target."""
    folder = tmp_path_factory.mktemp("hessian_targets")
    arrays = {}
    for c in CASES:
        data = field(c)
        if c.kind == "aliased-with-nan":
            data[np.arange(6), np.arange(6) * 17] = np.nan
        arrays[c.id] = data
    return target_runner(folder, RUNNER, CASES, arrays)


@pytest.mark.parametrize("target", [target_param(*t) for t in TARGETS if t[0] != "sequential"])
@pytest.mark.parametrize("c", CASES, ids=[c.id for c in CASES])
def test_every_path_gives_the_sequential_bits(run_target, c, target):
    assert same_bits(run_target(target)[c.id], run_target("sequential")[c.id])


def test_cases_reach_the_branches_they_aim_at(run_target):
    # Guards the cases above: equal bits would prove little if the data never
    # made the sequential solver give NaN, exact zeros or exact repeated values.
    results = run_target("sequential")
    assert np.isnan(results["nonfinite-hxy-nan"]).any()
    values = results["repeated"][:3]
    assert ((values[0] == values[1]) | (values[1] == values[2])).mean() > 0.4
    assert (results["zero"][:3] == 0).all()
    # Aliased outputs were written over the inputs they replace.
    assert not same_bits(results["aliased"][0], field(CASES[[c.id for c in CASES].index("aliased")])[0])


@pytest.fixture
def kernels():
    if sys.version_info < (3, 7):
        pytest.skip("the companion package needs CPython 3.7 or later")
    from volumeChunks import _kernels
    return _kernels


def hessian_call(kernels, reads, outputs):
    hzz, hyz, hyy, hxz, hxy, hxx = reads
    before = kernels.path_counts()
    kernels.hessian(hzz, hyz, hxz, hyz, hyy, hxy, hxz, hxy, hxx, *outputs)
    after = kernels.path_counts()
    return [name for name in after if after[name] != before[name]]


@pytest.mark.parametrize("layout, vectorised", [
    ("separate", True), ("outputs-are-inputs", True), ("shifted-output", False),
    ("unaligned-output", False)])
def test_plain_calls_run_the_vectorised_solver(kernels, layout, vectorised, rng):
    # Equal bits alone would hide a dispatch that always falls back.
    target = kernels.kernel_target()
    if target not in ("avx2", "avx512"):
        pytest.skip("this CPU has no AVX2: hessian runs the sequential solver")
    shape = (2, 3, 50)
    reads = [rng.standard_normal(shape).astype(np.float32) for _ in range(6)]
    outputs = [np.zeros(shape, np.float32) for _ in range(12)]
    if layout == "outputs-are-inputs":
        outputs[:6] = reads
    elif layout == "shifted-output":
        buffer = np.zeros(reads[0].size + 1, np.float32)
        buffer[:-1] = reads[0].reshape(-1)
        reads[0] = buffer[:-1].reshape(shape)
        outputs[3] = buffer[1:].reshape(shape)
    elif layout == "unaligned-output":
        outputs[7] = np.zeros(reads[0].size * 4 + 1, np.uint8)[1:].view(np.float32).reshape(shape)
    expected = "hessian." + (target if vectorised else "sequential")
    assert hessian_call(kernels, reads, outputs) == [expected]
