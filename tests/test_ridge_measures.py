"""The ridge measures of volumeChunks._kernels.ridge_scale (Frangi, Sato's
generalised form, Jerman) against float64 NumPy transcriptions of each paper's
formula on the same Hessians, the fold over scales, and the same bits on every
instruction-set path.
"""
import collections
import sys

import numpy as np
import pytest

from reference import same_bits
from hessian_fields import field_runner, fields_of, with_nans
from targets import TARGETS, target_param

pytestmark = pytest.mark.skipif(sys.version_info < (3, 7),
                                reason="the companion package needs CPython 3.7 or later")

def kernels():
    from volumeChunks import _kernels
    return _kernels


def hessians(rng, n):
    """float32 symmetric matrices (n, 3, 3) with eigenvalues of every sign
    pattern, magnitudes 0.01 .. 10, in random orientations."""
    values = rng.choice([-1.0, 1.0], (n, 3)) * 10.0 ** rng.uniform(-2, 1, (n, 3))
    q, r = np.linalg.qr(rng.standard_normal((n, 3, 3)))
    m = np.einsum("nij,nj,nkj->nik", q, values, q).astype(np.float32)
    return np.triu(m) + np.swapaxes(np.triu(m, 1), 1, 2)


def edge_hessians(rng, n, black, size=1.0, measure="frangi"):
    """float32 symmetric matrices (n, 3, 3) of about `size` at the edge of the
    test that sets voxels aside before the solver. Frangi's and Jerman's:
    eigenvalues -x, x (1 + gap), y (times the ridges' sign; y >= x), one pair
    sum within 1e-8 .. 1e-3 of 0 relative to x, on either side, or exactly 0.
    Sato's: x, gap x, -y (times minus the ridges' sign), the middle one as
    near 0."""
    x = rng.uniform(0.1, 1.0, n)
    y = x * rng.uniform(1.0, 2.0, n)
    gap = rng.choice([0.0, -1.0, 1.0], n) * 10.0 ** rng.uniform(-8, -3, n)
    sign = 1.0 if black else -1.0
    if measure == "sato":
        values = -sign * np.stack([x, x * gap, -y], 1)
    else:
        values = sign * np.stack([-x, x * (1 + gap), y], 1)
    q, _ = np.linalg.qr(rng.standard_normal((n, 3, 3)))
    m = (np.einsum("nij,nj,nkj->nik", q, values, q) * size).astype(np.float32)
    return np.triu(m) + np.swapaxes(np.triu(m, 1), 1, 2)


def eigen64(m, scale):
    """Descending eigenvalues and their vectors of scale * m, in float64."""
    w, v = np.linalg.eigh(m.astype(np.float64) * np.float64(np.float32(scale)))
    return w[:, ::-1], v[:, :, ::-1]


def by_magnitude(w):
    order = np.argsort(np.abs(w), axis=1, kind="stable")
    return np.take_along_axis(w, order, 1), order


def frangi64(w, black, alpha, beta, gamma):
    """Frangi et al. 1998, eq. (13), with |l1| <= |l2| <= |l3|."""
    (l1, l2, l3), _ = [x.T for x in by_magnitude(w)][0], None
    sign = 1.0 if black else -1.0
    with np.errstate(divide="ignore", invalid="ignore"):
        ra = np.abs(l2) / np.abs(l3)
        rb = np.abs(l1) / np.sqrt(np.abs(l2 * l3))
    s2 = l1 ** 2 + l2 ** 2 + l3 ** 2
    v = ((1 - np.exp(-ra ** 2 / (2 * alpha ** 2))) * np.exp(-rb ** 2 / (2 * beta ** 2))
         * (1 - np.exp(-s2 / (2 * gamma ** 2))))
    return np.where((sign * l2 > 0) & (sign * l3 > 0), v, 0.0), s2


def jerman64(w, black, tau, largest):
    """Jerman et al. 2016, eqs. (9)-(11), on ridge-signed l2, l3 (|l2| <= |l3|)."""
    (_, l2, l3) = by_magnitude(w)[0].T
    sign = 1.0 if black else -1.0
    t2, t3 = sign * l2, sign * l3
    floor = tau * largest
    rho = np.where(t3 > floor, t3, np.where(t3 > 0, floor, 0.0))
    with np.errstate(divide="ignore", invalid="ignore"):
        v = t2 ** 2 * (rho - t2) * (3.0 / (t2 + rho)) ** 3
    v = np.where(t2 >= rho / 2, 1.0, v)
    return np.where((t2 <= 0) | (rho <= 0), 0.0, v)


def sato64(w, black, alpha, g12, g23):
    """Sato et al. 1998, eq. (13) (the generalised form), l1 >= l2 >= l3 for
    bright lines."""
    e = -w[:, ::-1] if black else w
    e1, e2, e3 = e.T
    with np.errstate(divide="ignore", invalid="ignore"):
        base = np.abs(e3) * (e2 / e3) ** g23
        below = base * (1 + e1 / np.abs(e2)) ** g12
        above = base * (1 - alpha * e1 / np.abs(e2)) ** g12
    v = np.where(e1 <= 0, below, np.where(e1 < np.abs(e2) / alpha, above, 0.0))
    return np.where((e3 <= e2) & (e2 < 0), v, 0.0)


def run(m, measure, black, parameters, scale, outputs=1, sigma=1.0, first=True, previous=None):
    out = previous or [np.zeros((1, 1, len(m)), np.float32) for _ in range(outputs)]
    kernels().ridge_scale(fields_of(m), out, measure, black, parameters, scale, sigma, first)
    return out


@pytest.mark.parametrize("black", [True, False], ids=["black", "bright"])
def test_frangi_matches_the_papers_formula(rng, black):
    m = hessians(rng, 5000)
    scale, alpha, beta, gamma = 2.25, 0.5, 0.5, 3.0
    w, _ = eigen64(m, scale)
    ref, s2 = frangi64(w, black, alpha, beta, gamma)
    got = run(m, "frangi", black, (2 * alpha ** 2, 2 * beta ** 2, 2 * gamma ** 2), scale)[0]
    assert np.abs(got.reshape(-1) - ref).max() < 1e-6
    assert (ref > 0.01).sum() > 200  # the sought sign pattern is well represented
    largest = kernels().ridge_scale(fields_of(m), [], "frangi", black, (1, 1, 1), scale, 1.0,
                                    True, largest_only=True)
    assert largest == pytest.approx(s2.max(), rel=1e-9)


@pytest.mark.parametrize("n", [37, 64], ids=["partial-group", "whole-groups"])
def test_frangi_largest_s2_is_exact_over_the_finite_voxels(rng, n):
    """The first pass's largest S^2: the same double sums as NumPy's, exactly,
    over the voxels whose six values are finite (a huge finite one counts)."""
    m = hessians(rng, n)
    m[3, 0, 0], m[n - 1, 1, 2], m[n - 1, 2, 1], m[20, 2, 2] = np.inf, np.nan, np.nan, -np.inf
    m[7, 1, 1] = np.float32(3e38)
    scale = np.float32(2.25)
    fields = fields_of(m)
    a = [f.reshape(-1).astype(np.float64) * np.float64(scale) for f in fields]
    with np.errstate(invalid="ignore", over="ignore"):
        s2 = ((a[0] * a[0] + a[2] * a[2]) + a[5] * a[5]) + 2.0 * (
            (a[1] * a[1] + a[3] * a[3]) + a[4] * a[4])
    finite = np.all(np.isfinite(np.stack(a)), axis=0)
    largest = kernels().ridge_scale(fields, [], "frangi", True, (1, 1, 1), float(scale), 1.0,
                                    True, largest_only=True)
    assert largest == s2[finite].max() and largest > 1e70


@pytest.mark.parametrize("black", [True, False], ids=["black", "bright"])
@pytest.mark.parametrize("tau", [0.5, 0.75, 1.0])
def test_jerman_matches_the_papers_formula(rng, black, tau):
    m = hessians(rng, 5000)
    scale = 4.0
    w, _ = eigen64(m, scale)
    sign = 1.0 if black else -1.0
    t3 = sign * by_magnitude(w)[0][:, 2]
    largest = kernels().ridge_scale(fields_of(m), [], "jerman", black, (0, 0, 0), scale, 1.0,
                                    True, largest_only=True)
    assert largest == pytest.approx(t3.max(), rel=1e-9)
    ref = jerman64(w, black, tau, largest)
    got = run(m, "jerman", black, (tau * largest, 0, 0), scale)[0]
    assert np.abs(got.reshape(-1) - ref).max() < 1e-6
    assert ((ref > 0.01) & (ref < 0.99)).sum() > 100 and (ref == 1).sum() > 10


@pytest.mark.parametrize("black", [True, False], ids=["black", "bright"])
@pytest.mark.parametrize("alpha, g12, g23", [(0.25, 1.0, 1.0), (0.25, 0.5, 0.5), (0.5, 0.0, 2.0)])
def test_sato_matches_the_generalised_formula(rng, black, alpha, g12, g23):
    m = hessians(rng, 5000)
    scale = 1.0
    w, _ = eigen64(m, scale)
    ref = sato64(w, black, alpha, g12, g23)
    got = run(m, "sato", black, (alpha, g12, g23), scale)[0].reshape(-1)
    assert np.abs(got - ref).max() <= 1e-6 * max(1.0, np.abs(ref).max())
    assert (ref > 0).sum() > 200


def test_scales_fold_into_the_running_maximum_with_scale_and_direction(rng):
    m = hessians(rng, 3000)
    parameters = (0.5, 0.5, 2.0)
    out = run(m, "frangi", False, parameters, 1.0, outputs=5, sigma=1.0)
    first = [o.copy() for o in out]
    run(m, "frangi", False, parameters, 4.0, sigma=2.0, first=False, previous=out)
    again = [o.copy() for o in out]
    # The same scale again: ties keep the earlier scale's sigma.
    run(m, "frangi", False, parameters, 4.0, sigma=3.0, first=False, previous=out)
    assert all(same_bits(a, b) for a, b in zip(again, out))
    second = run(m, "frangi", False, parameters, 4.0, outputs=5, sigma=2.0)
    took = second[0] > first[0]
    assert took.any() and (~took).any()
    for a, b, c in zip(out, first, second):
        assert same_bits(a[~took], b[~took]) and same_bits(a[took], c[took])
    # The direction is l1's unit vector (float64 reference, 1e-3 rad where l1 is
    # well apart from l2).
    w, v = eigen64(m, 1.0)
    sorted_w, order = by_magnitude(w)
    l1_vector = v[np.arange(len(m)), :, order[:, 0]]
    apart = np.abs(sorted_w[:, 1] - sorted_w[:, 0]) > 1e-2 * np.abs(sorted_w[:, 2])
    d = np.stack([o.reshape(-1) for o in first[2:]], 1)
    cosine = np.abs((d * l1_vector).sum(1))
    assert (np.arccos(np.minimum(cosine[apart], 1)) < 1e-3).all()
    assert (first[1] == 1.0).all()


def tied_hessians():
    """float32 symmetric matrices whose eigenvalues tie exactly in magnitude:
    permutations of diag(-1, 1, 5) and kin, and the same ties with exact
    off-diagonal terms ([[0, 1], [1, 0]] has eigenvalues -1 and 1)."""
    diagonals = [(-1, 1, 5), (1, -1, 5), (5, -1, 1), (-1, 5, 1), (-5, 1, 5), (5, 1, -5),
                 (1, 1, -1), (-1, -1, 1), (2, -2, -2), (-3, 3, 3), (1, -1, 0.5), (4, -4, 0),
                 (1, 1, 5), (-1, 5, 5), (5, 5, 1), (3, 3, 3)]
    matrices = []
    for values in diagonals:
        for sign in (1.0, -1.0):
            matrices.append(np.diag(np.float32(sign) * np.array(values, np.float32)))
            swapped = np.diag(np.array([0.0, 0.0, values[2]], np.float32) * np.float32(sign))
            swapped[0, 1] = swapped[1, 0] = np.float32(sign * values[0])
            matrices.append(swapped)
    return np.array(matrices, np.float32)


def by_magnitude_on_ties(w):
    """l1, l2, l3 by the magnitudes of the float32-rounded values; on a tie, l1
    is the middle value B and l3 the lowest C (order B, A, C)."""
    magnitude = np.abs(w.astype(np.float32))
    rank = np.broadcast_to(np.array([1, 0, 2]), w.shape)  # A, B, C
    order = np.lexsort((rank, magnitude), axis=1)
    return np.take_along_axis(w, order, 1)


@pytest.mark.parametrize("measure", ["frangi", "jerman"])
@pytest.mark.parametrize("black", [True, False], ids=["black", "bright"])
@pytest.mark.parametrize("outputs", [1, 5], ids=["alone", "directions"])
def test_exact_ties_follow_the_documented_order(measure, black, outputs):
    """A magnitude tie is broken on the rounded values, as the exact path
    breaks it, not by the solver's last double bits: diag(-1, 1, 5) has l1 = 1,
    l2 = -1, so no dark ridge there."""
    m = tied_hessians()
    w, _ = eigen64(m, 1.0)
    ordered = by_magnitude_on_ties(w)
    sign = 1.0 if black else -1.0
    if measure == "frangi":
        ref, _ = frangi64(ordered, black, 0.5, 0.5, 3.0)
        parameters = (0.5, 0.5, 18.0)
    else:
        ref = jerman64(ordered, black, 0.5, 5.0)
        parameters = (2.5, 0.0, 0.0)
    got = run(m, measure, black, parameters, 1.0, outputs=outputs)[0].reshape(-1)
    sought = (sign * ordered[:, 1] > 0) & (sign * ordered[:, 2] > 0)
    assert ((got > 0) == sought).all()
    assert np.abs(got - ref).max() < 1e-6
    assert 0 < sought.sum() < len(m)


def near_zero_pairs(rng, n):
    """float32 symmetric matrices with one eigenvalue of 0.5 .. 2 (either sign)
    and two within 1e-7 of 0, in random orientations (rounding to float32
    moves the pair by about as much again)."""
    big = rng.uniform(0.5, 2.0, n) * rng.choice([-1.0, 1.0], n)
    values = np.stack([big, rng.uniform(-1e-7, 1e-7, n), rng.uniform(-1e-7, 1e-7, n)], 1)
    q, _ = np.linalg.qr(rng.standard_normal((n, 3, 3)))
    m = np.einsum("nij,nj,nkj->nik", q, values, q).astype(np.float32)
    return np.triu(m) + np.swapaxes(np.triu(m, 1), 1, 2)


@pytest.mark.parametrize("measure, parameters", [("sato", (0.25, 0.5, 0.5)),
                                                 ("sato", (0.25, 0.5, 0.3)),
                                                 ("sato", (0.25, 1.0, 1.0)),
                                                 ("frangi", (0.5, 0.5, 2.0)),
                                                 ("jerman", (0.5, 0.0, 0.0))])
@pytest.mark.parametrize("black", [True, False], ids=["black", "bright"])
def test_a_pair_near_zero_keeps_the_signs_of_the_float64_reference(rng, measure, parameters,
                                                                   black):
    """Two eigenvalues within about 1e-7 of 0: whether a voxel answers at all
    hangs on their signs, which the solver resolves (no voxel flips between 0
    and non-zero against float64)."""
    m = near_zero_pairs(rng, 4000)
    w, _ = eigen64(m, 1.0)
    if measure == "sato":
        ref = sato64(w, black, *parameters)
    elif measure == "frangi":
        ref, _ = frangi64(w, black, 0.5, 0.5, 1.0)
    else:
        ref = jerman64(w, black, 0.5, 1.0)
    got = run(m, measure, black, parameters, 1.0)[0].reshape(-1)
    assert ((got > 0) == (ref > 0)).all()
    assert 100 < (ref > 0).sum() < len(m) - 100


@pytest.mark.parametrize("measure", ["frangi", "jerman", "sato"])
@pytest.mark.parametrize("black", [True, False], ids=["black", "bright"])
@pytest.mark.parametrize("size", [1e-30, 1e-12, 1.0, 1e12, 1e30])
def test_voxels_set_aside_before_the_solver_have_no_response(rng, measure, black, size):
    """Without directions, a voxel is set aside when a float32 test of its
    values shows it can have no response: for Frangi and Jerman, a pair sum of
    its eigenvalues with the other sign than the ridges'; for Sato, two
    eigenvalues with the other sign. Half the voxels here sit at that edge
    (edge_hessians), at sizes inside and outside the range where the test
    takes products; half are of every sign pattern. Each response has the
    bits it has beside the directions, where every voxel is analysed."""
    n = 2000
    m = np.concatenate([edge_hessians(rng, n, black, size, measure),
                        hessians(rng, n) * np.float32(size)])
    parameters = {"frangi": (0.5, 0.5, 2 * size ** 2), "jerman": (0.5 * size, 0.0, 0.0),
                  "sato": (1e-9, 0.5, 0.5)}[measure]
    alone = run(m, measure, black, parameters, 1.0)[0]
    beside = run(m, measure, black, parameters, 1.0, outputs=5)[0]
    assert same_bits(alone, beside)
    assert 300 < (alone > 0).sum() < 2 * n - 300


def test_non_finite_hessians_give_nan_and_keep_it(rng):
    m = hessians(rng, 40)
    m[7, 0, 0] = np.nan
    m[9, 2, 1] = m[9, 1, 2] = np.inf
    out = run(m, "frangi", True, (0.5, 0.5, 2.0), 1.0)
    values = out[0].reshape(-1)
    assert np.isnan(values[[7, 9]]).all() and np.isfinite(np.delete(values, [7, 9])).all()


@pytest.mark.parametrize("measure, parameters", [("frangi", (0.5, 0.5, 3.0)),
                                                 ("jerman", (0.4, 0.0, 0.0))])
def test_a_long_call_has_the_bits_of_its_pieces(rng, measure, parameters):
    # A long call is analysed in pieces; every voxel's result, first scale and
    # fold, is still its own alone.
    m = hessians(rng, 10000)
    m[4100, 0, 1] = m[4100, 1, 0] = np.nan

    def two_scales(part):
        out = run(part, measure, True, parameters, 2.0)
        return run(part * np.float32(0.5), measure, True, parameters, 4.0, first=False,
                   previous=out)[0]
    pieces = [two_scales(m[a:b]) for a, b in ((0, 3000), (3000, 7001), (7001, 10000))]
    whole = two_scales(m)
    assert same_bits(whole, np.concatenate(pieces, axis=2))
    assert np.isnan(whole[0, 0, 4100]) and (whole > 0).sum() > 1000


def test_an_unknown_measure_is_refused():
    fields = [np.zeros((1, 1, 4), np.float32) for _ in range(6)]
    with pytest.raises(ValueError, match="ridge_scale: measure must be 'frangi', 'sato' or "
                                         "'jerman', got 'hessian'"):
        kernels().ridge_scale(fields, [np.zeros((1, 1, 4), np.float32)], "hessian", True,
                              (1, 1, 1), 1.0, 1.0, True)


# --- the same bits on every path -------------------------------------------

def run_case(case, reads):
    """One case in a target's process (see hessian_fields.field_runner)."""
    from volumeChunks import _kernels
    outputs = [np.zeros((1, 1, case["n"]), np.float32) for _ in range(case["outputs"])]
    for index, scale in enumerate((1.0, 4.0, 9.0)):
        _kernels.ridge_scale(reads, outputs, case["measure"], case["black"], case["parameters"],
                             scale, np.sqrt(scale), index == 0)
    return {case["id"]: np.stack([o.reshape(-1) for o in outputs])}


Case = collections.namedtuple("Case", "id n measure black parameters outputs")
CASES = [Case("frangi-bright-5", 5, "frangi", False, [0.5, 0.5, 8.0], 5),
         Case("frangi-black-1001", 1001, "frangi", True, [0.5, 0.5, 8.0], 1),
         Case("sato-bright-333", 333, "sato", False, [0.25, 0.5, 1.0], 5),
         Case("jerman-black-77", 77, "jerman", True, [2.0, 0.0, 0.0], 5),
         Case("jerman-bright-ceiling-91", 91, "jerman", False, [0.5, 1.0, 0.0], 5),
         Case("frangi-bright-edge-600", 600, "frangi", False, [0.5, 0.5, 8.0], 1),
         Case("sato-black-edge-600", 600, "sato", True, [0.25, 0.5, 1.0], 1),
         Case("sato-bright-near-zero-300", 300, "sato", False, [0.25, 0.5, 0.3], 5),
         Case("jerman-black-near-zero-300", 300, "jerman", True, [0.5, 0.0, 0.0], 1),
         Case("frangi-black-ties-64", 64, "frangi", True, [0.5, 0.5, 8.0], 1)]


@pytest.fixture(scope="module")
def run_target(tmp_path_factory):
    rng = np.random.default_rng(22)
    arrays = {}
    for c in CASES:
        if "edge" in c.id:
            m = edge_hessians(rng, c.n, c.black, measure=c.measure)
        elif "near-zero" in c.id:
            m = near_zero_pairs(rng, c.n)
        elif "ties" in c.id:
            m = tied_hessians()[np.arange(c.n) % len(tied_hessians())]
        else:
            m = hessians(rng, c.n)
        arrays[c.id] = with_nans(m, rng, 40)
    return field_runner(tmp_path_factory.mktemp("ridge_targets"), run_case, CASES, arrays)


@pytest.mark.parametrize("target", [target_param(*t) for t in TARGETS if t[0] != "sequential"])
def test_every_path_gives_the_sequential_bits(run_target, target):
    for c in CASES:
        assert same_bits(run_target(target)[c.id], run_target("sequential")[c.id]), c.id
