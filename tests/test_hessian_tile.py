"""The fused Hessian tile: bit for bit the separate steps it fuses (three
moving averages, the float32 differences, then an eigen-solver or one scale of
a ridge measure), taken by tests/reference.py and the kernels' own row
kernels, on every instruction-set path; the exact solver's Frangi response
against a float64 reference."""
import collections

import numpy as np
import pytest

import reference
from targets import TARGETS, target_param, target_runner
from volumeChunks import _kernels
from volumeChunks.ops import gaussian

Case = collections.namedtuple("Case", "id shape sigma spacing cut")
CASES = [Case("isotropic", (21, 19, 23), 1.0, (1.0, 1.0, 1.0), (0, 0, 0)),
         Case("anisotropic-cut", (30, 27, 33), 1.5, (2.0, 1.0, 0.7), (1, 3, 2)),
         Case("thin", (9, 40, 11), 0.6, (1.0, 1.0, 1.0), (0, 2, 0))]
SUFFIX = {"fast": "", "exact": "-exact"}
RIDGES = [("frangi", True, (0.5, 0.5, 3.0)), ("sato", False, (0.25, 0.5, 1.0)),
          ("jerman", True, (0.4, 0.0, 0.0))]


def block_of(rng, shape):
    """Noise with a bright tube, a NaN and an infinity (their stencils go to the
    exact solver or give NaN)."""
    z, y, x = np.indices(shape)
    block = np.exp(-((y - shape[1] / 2.0) ** 2 + (x - shape[2] / 2.0) ** 2) / 6.0)
    block = (block + 0.05 * rng.standard_normal(shape)).astype(np.float32)
    block[shape[0] // 2, shape[1] // 3, shape[2] // 2] = np.nan
    block[shape[0] // 2, 2 * shape[1] // 3, shape[2] // 3] = np.inf
    return block


def fused(case, block):
    """Every output of the fused kernel for one case: {name: array}."""
    plan = gaussian.Plan("test", case.sigma, case.spacing, 0.0, True)
    shape = tuple(n - 2 * c - 2 * h for n, c, h in zip(block.shape, case.cut, plan.halo))
    found = {}
    for count in (3, 12):
        for solver in ("fast", "exact"):
            outputs = [np.zeros(shape, np.float32) for _ in range(count)]
            gaussian.tile(block, case.cut, plan, outputs, solver=solver)
            found["eigen{}{}".format(count, SUFFIX[solver])] = np.stack(outputs)
    for measure, black, parameters in RIDGES:
        outputs = [np.zeros(shape, np.float32) for _ in range(5)]
        for first, scale in ((True, 1.0), (False, 2.25)):
            gaussian.tile(block, case.cut, plan, outputs, measure, black, parameters, scale,
                          np.sqrt(scale), first)
        found[measure] = np.stack(outputs)
        found[measure + "-largest"] = np.array(gaussian.tile(
            block, case.cut, plan, [], measure, black, parameters, 1.0, 1.0, True,
            largest_only=True))
        # The same through a smoothed box kept by the first pass, read by the second.
        kept = gaussian.kept_box(block.shape, case.cut, plan, [])
        found[measure + "-largest-kept"] = np.array(gaussian.tile(
            block, case.cut, plan, [], measure, black, parameters, 1.0, 1.0, True,
            largest_only=True, keep=kept))
        outputs = [np.zeros(shape, np.float32) for _ in range(5)]
        for first, scale in ((True, 1.0), (False, 2.25)):
            gaussian.from_kept(kept, plan, outputs, measure, black, parameters, scale,
                               np.sqrt(scale), first)
        found[measure + "-kept"] = np.stack(outputs)
    for count in (3, 12):
        for solver in ("fast", "exact"):
            outputs = [np.zeros(shape, np.float32) for _ in range(count)]
            gaussian.from_kept(kept, plan, outputs, solver=solver)
            found["eigen{}{}-kept".format(count, SUFFIX[solver])] = np.stack(outputs)
    return found


def with_kept(found):
    """The separate steps' outputs under the names of the kept box's too."""
    for name in list(found):
        found[name.replace("-largest", "") + ("-largest-kept" if "largest" in name
                                               else "-kept")] = found[name]
    return found


def separate(case, block):
    """The same outputs by the separate steps."""
    plan = gaussian.Plan("test", case.sigma, case.spacing, 0.0, True)
    box = np.ascontiguousarray(block[tuple(slice(c, n - c) for c, n in zip(case.cut, block.shape))])
    shape = tuple(n - 2 * h for n, h in zip(box.shape, plan.halo))
    fields = reference.second_differences(reference.smoothed(box, plan.weights), plan.divisors)
    assert fields[0].shape == shape
    found = {}
    for count in (3, 12):
        outputs = [np.zeros(shape, np.float32) for _ in range(count)]
        _kernels.eigen_fast(fields, outputs)
        found["eigen{}".format(count)] = np.stack(outputs)
        exact = _kernels_hessian(fields)
        found["eigen{}-exact".format(count)] = np.stack(exact[:count])
    for measure, black, parameters in RIDGES:
        outputs = [np.zeros(shape, np.float32) for _ in range(5)]
        for first, scale in ((True, 1.0), (False, 2.25)):
            _kernels.ridge_scale(fields, outputs, measure, black, parameters, scale,
                                 np.sqrt(scale), first)
        found[measure] = np.stack(outputs)
        found[measure + "-largest"] = np.array(_kernels.ridge_scale(
            fields, [], measure, black, parameters, 1.0, 1.0, True, largest_only=True))
    return with_kept(found)


def _kernels_hessian(fields):
    """The module's eigen-solver on fields hzz, hyz, hyy, hxz, hxy, hxx."""
    hzz, hyz, hyy, hxz, hxy, hxx = fields
    outputs = [np.zeros(hzz.shape, np.float32) for _ in range(12)]
    _kernels.hessian(hzz, hyz, hxz, hyz, hyy, hxy, hxz, hxy, hxx, *outputs)
    return outputs


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32 if a.dtype == np.float32
                                                        else np.uint64),
                                                  b.view(np.uint32 if b.dtype == np.float32
                                                         else np.uint64))


@pytest.fixture(scope="module")
def blocks():
    rng = np.random.default_rng(31)
    return {c.id: block_of(rng, c.shape) for c in CASES}


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_the_tile_gives_the_bits_of_the_separate_steps(blocks, case):
    got, expected = fused(case, blocks[case.id]), separate(case, blocks[case.id])
    for name in expected:
        assert same_bits(got[name], expected[name]), name
    # The NaN and the infinity reach some voxels, not all.
    assert 0 < np.isnan(got["frangi"][0]).sum() < got["frangi"][0].size


RUNNER = r"""
import json, sys
import numpy as np
sys.path.insert(0, {folder!r})
from test_hessian_tile import Case, fused
from volumeChunks import _kernels
cases = json.load(open(sys.argv[1]))
arrays = np.load(sys.argv[2])
results = {{"target": np.array(_kernels.kernel_target())}}
for case in cases:
    case = Case(**{{k: tuple(v) if isinstance(v, list) else v for k, v in case.items()}})
    for name, array in fused(case, arrays[case.id]).items():
        results[case.id + "/" + name] = array
np.savez(sys.argv[3], **results)
"""


@pytest.fixture(scope="module")
def run_target(tmp_path_factory, blocks):
    import os
    runner = RUNNER.format(folder=os.path.dirname(os.path.abspath(__file__)))
    return target_runner(tmp_path_factory.mktemp("tile_targets"), runner, CASES, blocks)


@pytest.mark.parametrize("target", [target_param(*t) for t in TARGETS if t[0] != "sequential"])
def test_every_path_gives_the_sequential_bits(run_target, target):
    got, expected = run_target(target), run_target("sequential")
    assert expected["target"] == "sequential"
    for key in expected:
        if key != "target":
            assert same_bits(got[key], expected[key]), key


@pytest.mark.parametrize("change, message", [
    (dict(source=np.zeros((8, 30, 30), np.float32)), "the block is too small for the offset and the weights"),
    (dict(outputs=2), "outputs must be 3 arrays"),
    (dict(measure="frangi", outputs=3), "outputs must be 1 array"),
    (dict(measure="hessian"), "measure must be 'frangi', 'sato' or 'jerman'"),
    (dict(weights=2), "weights must be 3 arrays"),
    (dict(outputs="source"), "outputs and source share memory"),
    (dict(keep=(2, 30, 30)), r"keep \(argument 13\) must hold at least 10648 float32 values"),
    (dict(keep="source"), "keep and source share memory"),
], ids=["small", "eigen-count", "ridge-count", "measure", "weights", "overlap", "keep-small",
        "keep-overlap"])
def test_bad_calls_are_refused(change, message):
    plan = gaussian.Plan("test", 1.0, 1, 0.0, True)
    source = change.get("source", np.zeros((30, 30, 30), np.float32))
    inner = tuple(max(1, n - 2 * h) for n, h in zip(source.shape, plan.halo))
    count = change.get("outputs", 3)
    if count == "source":  # the first output is the source's own memory
        outputs = [source.reshape(-1)[:int(np.prod(inner))].reshape(inner)]
        outputs += [np.zeros(inner, np.float32) for _ in range(2)]
    else:
        outputs = [np.zeros(inner, np.float32) for _ in range(count)]
    keep = change.get("keep")
    keep = source if keep == "source" else None if keep is None else np.zeros(keep, np.float32)
    with pytest.raises(ValueError, match="hessian_tile: " + message):
        _kernels.hessian_tile(source, (0, 0, 0), list(plan.weights)[:change.get("weights", 3)],
                              plan.divisors, outputs, change.get("measure", ""), keep=keep)


def test_a_kept_box_too_small_is_refused():
    with pytest.raises(ValueError, match="hessian_kept: the smoothed box must be at least 3"):
        _kernels.hessian_kept(np.zeros((2, 5, 5), np.float32), (1.0,) * 6,
                              [np.zeros(9, np.float32)] * 3)


@pytest.mark.parametrize("black", [True, False], ids=["black", "bright"])
@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_the_exact_frangi_response_is_the_float64_formula(blocks, case, black):
    """The exact solver's Frangi response, its scale and l1's vector over two
    scales, and its first pass's largest S^2, against tests/reference.py in
    float64 on the module's eigen-results: the kernels' float32 operations
    and their own exp stay within float32's roundings of it."""
    # The tube dark or bright; the NaN and the infinity (whose stencils cover
    # most of the small blocks) made 0.
    block = np.nan_to_num(-blocks[case.id] if black else blocks[case.id], nan=0, posinf=0, neginf=0)
    plan = gaussian.Plan("test", case.sigma, case.spacing, 0.0, True)
    box = np.ascontiguousarray(block[tuple(slice(c, n - c) for c, n in zip(case.cut, block.shape))])
    eigen = _kernels_hessian(reference.second_differences(reference.smoothed(box, plan.weights),
                                                          plan.divisors))
    shape = eigen[0].shape
    parameters = (0.5, 0.5, 0.05)
    outputs = [np.zeros(shape, np.float32) for _ in range(5)]
    best = sigma = from_ = None
    undecided = np.zeros(shape, bool)
    for first, scale in ((True, 1.0), (False, 2.25)):
        gaussian.tile(block, case.cut, plan, outputs, "frangi", black, parameters, scale,
                      np.sqrt(scale), first, solver="exact")
        response, l1 = reference.frangi_scale(eigen, scale, black, *parameters)
        if first:
            best, sigma, from_ = response, np.full(shape, 1.0), l1
            continue
        undecided |= ((np.abs(response - best) <= 1e-5 * np.maximum(response, best) + 1e-7)
                      & (response != best))
        take = response > best
        best = np.where(take, response, best)
        sigma = np.where(take, np.sqrt(scale), sigma)
        from_ = np.where(take, l1, from_)
    finite = np.all([np.isfinite(e) for e in eigen], axis=0)
    assert (best[finite] > 0.1).any()
    np.testing.assert_allclose(outputs[0][finite], best[finite], rtol=1e-5, atol=1e-6)
    # Where the scales' responses and the two smallest magnitudes stand apart,
    # the same scale and the same eigenvector.
    magnitudes = np.sort(np.abs(np.stack(eigen[:3])), axis=0)
    undecided |= magnitudes[1] - magnitudes[0] < 1e-4 * magnitudes[2]
    decided = finite & ~undecided
    assert decided.sum() > 0.5 * finite.sum()
    assert np.array_equal(outputs[1][decided], sigma[decided].astype(np.float32))
    for axis in range(3):
        expected = np.choose(from_, [eigen[3 + axis], eigen[6 + axis], eigen[9 + axis]])
        assert same_bits(outputs[2 + axis][decided], expected[decided]), axis
    largest = gaussian.tile(block, case.cut, plan, [], "frangi", black, parameters, 2.25, 1.5,
                            True, largest_only=True, solver="exact")
    s2 = sum((e.astype(np.float64) * 2.25) ** 2 for e in eigen[:3])
    assert largest == pytest.approx(s2[finite].max(), rel=1e-6)


@pytest.mark.parametrize("measure", ["sato", "jerman"])
def test_the_exact_solver_takes_frangi_alone(measure):
    plan = gaussian.Plan("test", 1.0, 1, 0.0, True)
    source = np.zeros((12, 12, 12), np.float32)
    with pytest.raises(ValueError, match="hessian_tile: solver 'exact' takes measure 'frangi'"):
        _kernels.hessian_tile(source, (0, 0, 0), plan.weights, plan.divisors,
                              [np.zeros((6, 6, 6), np.float32)], measure, solver="exact")
